#!/usr/bin/env python3
"""tools/check-catches over a small tree of its own: it finds each fault, and only those."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "check-catches")

RETHROW = "void f() {\n  try {\n    g();\n  } catch (...) {\n    throw command::into_command_error(std::current_exception());\n  }\n}\n"

# (what, path under the tree, text, the findings' "path:line" and reason word, or none)
CASES = [
    ("a pass-through rethrow", "src/render/a.cpp", RETHROW, [("src/render/a.cpp:4", "rethrows")]),
    ("the same, spelled with the helper", "src/render/b.cpp",
     "void f() {\n  try { g(); } catch (...) { throw caught_error(); }\n}\n", [("src/render/b.cpp:2", "rethrows")]),
    ("a rethrow of the command layer", "src/command/c.hpp", RETHROW, []),
    ("a rethrow of the app", "src/app/d.cpp", RETHROW, []),
    ("a conversion that does more than rethrow", "src/render/e.cpp",
     "void f() {\n  try { g(); } catch (...) {\n    log::warn(k, \"x\");\n"
     "    throw command::into_command_error(std::current_exception());\n  }\n}\n", []),
    ("an empty catch", "src/dcc/f.cpp", "void f() {\n  try { g(); } catch (...) {}\n}\n",
     [("src/dcc/f.cpp:2", "empty")]),
    ("an empty catch over lines", "src/dcc/g.cpp",
     "void f() {\n  try {\n    g();\n  } catch (const std::exception&) {\n  }\n}\n", [("src/dcc/g.cpp:4", "empty")]),
    ("an empty catch of the command layer", "src/command/h.cpp", "void f() {\n  try { g(); } catch (...) {}\n}\n",
     [("src/command/h.cpp:2", "empty")]),
    ("an empty catch that says why", "src/dcc/i.cpp",
     "void f() {\n  try { g(); } catch (...) {\n    // A hint only.\n  }\n  try { g(); } catch (...) { /* ok */ }\n}\n", []),
    ("a catch that answers", "src/dcc/j.cpp", "bool f() {\n  try { g(); } catch (...) { return false; }\n  return true;\n}\n", []),
    ("catches in texts and comments", "src/dcc/k.cpp",
     "// try { g(); } catch (...) {}\nconst char* s = \"catch (...) {}\";\nconst char* r = R\"(catch (...) {})\";\n", []),
    ("a header", "src/dcc/l.hpp", "inline void f() {\n  try { g(); } catch (...) {}\n}\n", [("src/dcc/l.hpp:2", "empty")]),
]


def run(root):
    done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
    return done.returncode, [line for line in done.stdout.splitlines() if not line.startswith("check-catches:")]


class CheckCatches(unittest.TestCase):
    def test_each_case_alone(self):
        for what, path, text, expected in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                os.makedirs(os.path.join(root, os.path.dirname(path)))
                with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                    f.write(text)
                code, lines = run(root)
                self.assertEqual(code, 1 if expected else 0, lines)
                self.assertEqual(len(lines), len(expected), lines)
                for line, (where, word) in zip(lines, expected):
                    self.assertTrue(line.startswith(where + ": "), line)
                    self.assertIn(word, line)

    def test_only_src_is_read(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "tests"))
            with open(os.path.join(root, "tests", "t.cpp"), "w", encoding="utf-8") as f:
                f.write(RETHROW)
            self.assertEqual(run(root), (0, []))


if __name__ == "__main__":
    unittest.main()
