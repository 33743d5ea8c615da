#!/usr/bin/env python3
"""tools/check-code-texts over a small tree of its own: it finds each code kept as text in a
record above the engines, and only those; its allow list only shrinks."""
import os
import unittest

from findings import assert_tree_findings

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "check-code-texts")

LAYERS = "util\ncommand\ntransport\ntransport/upload transport/download\nbridge submission\napp\nallow submission -> bridge\n"

# (what, path under the tree, text, allow file text, the findings' "path:line" or allow line words)
CASES = [
    ("a code put back as text", "src/submission/types.hpp",
     "struct SubmitAnswer {\n  std::string message;\n  std::optional<std::string> code;\n};\n", "",
     ["src/submission/types.hpp:3: `code`"]),
    ("each text form and name", "src/bridge/status.hpp",
     "struct S {\n  std::string reason;\n  std::optional<std::string> error_code = std::nullopt;\n"
     "  std::string_view last_code{};\n  mutable std::optional< std::string > run_reason;\n};\n", "",
     ["src/bridge/status.hpp:2: `reason`", "src/bridge/status.hpp:3: `error_code`",
      "src/bridge/status.hpp:4: `last_code`", "src/bridge/status.hpp:5: `run_reason`"]),
    ("a sub-folder above the engines", "src/submission/steps/a.hpp", "struct A { int x; };\nstd::string code;\n", "",
     ["src/submission/steps/a.hpp:2: `code`"]),
    ("codes held as codes, and other texts", "src/bridge/ok.hpp",
     "struct S {\n  std::optional<command::Code> code;\n  command::Code reason = Code::internal;\n"
     "  std::string text;\n  std::string codec;\n  std::string barcode_reader;\n};\n", "", []),
    ("parameters, comments and literals", "src/bridge/p.hpp",
     "void f(std::string code);\nvoid g(int a,\n       std::optional<std::string> code = std::nullopt);\n"
     "// std::string code;\nconst char* s = \"std::string code;\";\n", "", []),
    ("the engines and the ground", "src/transport/upload/outcome.hpp", "struct E { std::optional<std::string> code; };\n",
     "", []),
    ("a source file", "src/bridge/q.cpp", "struct L { std::string code; };\n", "", []),
    ("a field the list names", "src/bridge/r.hpp", "struct R { std::string reason; };\n",
     "src/bridge/r.hpp reason  # the farm's own words\n", []),
    ("a line of the list left over", "src/bridge/s.hpp", "struct R { std::optional<command::Code> reason; };\n",
     "src/bridge/s.hpp reason  # the farm's own words\n", ["code-texts.allow:1: src/bridge/s.hpp has no text field"]),
]


class CheckCodeTexts(unittest.TestCase):
    def test_cases(self):
        for what, path, text, allow, found in CASES:
            with self.subTest(what):
                assert_tree_findings(self, CHECK, {path: text, "tools/code-texts.allow": allow, "tools/layers.txt": LAYERS}, found)


if __name__ == "__main__":
    unittest.main()
