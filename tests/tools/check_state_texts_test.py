#!/usr/bin/env python3
"""tools/check-state-texts over a small tree of its own: it finds each state compared as text
outside its store, and only those; its allow list only shrinks."""
import os
import unittest

from findings import assert_tree_findings

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "check-state-texts")

# (what, path under the tree, text, allow file text, the findings' "path:line" or allow line words)
CASES = [
    ("a member compared", "src/dcc/a.cpp", 'bool f(const Row& r) {\n  return r.state == "done";\n}\n', "",
     ["src/dcc/a.cpp:2"]),
    ("through a pointer, the text first", "src/dcc/b.cpp", 'bool f(const Row* r) {\n  return "done" != r->state;\n}\n',
     "", ["src/dcc/b.cpp:2"]),
    ("a variable and a call", "src/render/c.cpp",
     'bool f(std::string_view row_state) {\n  return row_state == "x" || g.state() != "y";\n}\n', "",
     ["src/render/c.cpp:2", "src/render/c.cpp:2"]),
    ("the store maps its texts", "src/state/d.cpp", 'bool f(std::string_view state) { return state == "x"; }\n', "", []),
    ("an enum compared", "src/dcc/e.cpp", "bool f(const Row& r) { return r.state == State::done; }\n", "", []),
    ("texts and comments", "src/dcc/f.cpp",
     '// r.state == "done"\nconst char* s = "r.state == \\"done\\"";\nbool g(Row r) { return r.stated == "ok"; }\n', "", []),
    ("a status and its text", "src/lifecycle/i.cpp",
     'bool f(const Row& r) {\n  return r.status == "InRendering" ||\n    "x" != job.status.text || r.job_status() == "y";\n}\n',
     "", ["src/lifecycle/i.cpp:2", "src/lifecycle/i.cpp:3", "src/lifecycle/i.cpp:3"]),
    # The form the farm's status took before it was parsed once: sorted by the words in its text.
    ("a status's text searched for a word", "src/render/j.cpp",
     'bool f(const Job& job) {\n  return job.status.text.find("fail") != std::string::npos ||\n'
     '    job->status.starts_with("Fail") || row_state().contains(u8"done") || s.state -> rfind ( "x" ) == 0;\n}\n',
     "", ["src/render/j.cpp:2", "src/render/j.cpp:3", "src/render/j.cpp:3", "src/render/j.cpp:3"]),
    ("a word searched in another text, or a state searched for a name", "src/render/k.cpp",
     'bool f(const Json& body, std::string_view status, std::string_view word) {\n'
     '  return body.find("status") != body.end() || status.find(word) == 0 || status.text.size() > 2 ||\n'
     '    stated.find("x") == 0;\n}\n', "", []),
    ("a file the list names", "src/dcc/g.cpp", 'bool f(const Row& r) { return r.state == "done"; }\n',
     "src/dcc/g.cpp  # still text\n", []),
    ("a line of the list left over", "src/dcc/h.cpp", "int x;\n", "src/dcc/h.cpp  # still text\n",
     ["state-texts.allow:1: src/dcc/h.cpp compares no state as text"]),
]


class CheckStateTexts(unittest.TestCase):
    def test_cases(self):
        for what, path, text, allow, found in CASES:
            with self.subTest(what):
                assert_tree_findings(self, CHECK, {path: text, "tools/state-texts.allow": allow}, found)


if __name__ == "__main__":
    unittest.main()
