#!/usr/bin/env python3
"""tools/long-functions --allow over a small tree of its own: a long body fails unless its file
names it, and a line of the file that names no long body fails too."""
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "long-functions")


def body(name, lines):
    return "int %s() {\n%s  return 0;\n}\n" % (name, "  f();\n" * (lines - 3))


# (what, {path: text}, allow file text, exit code, words every finding line holds)
CASES = [
    ("short bodies only", {"src/a.cpp": body("a", 80)}, "", 0, []),
    ("a long body nobody allowed", {"src/a.cpp": body("a", 81)}, "", 1, ["src/a.cpp:1: a is 81 lines"]),
    ("a long body the file names", {"src/t.cpp": body("table", 120)}, "src/t.cpp table  # data\n", 0, []),
    ("the same name in another file", {"src/u.cpp": body("table", 120)}, "src/t.cpp table  # data\n", 1,
     ["src/u.cpp:1: table is 120 lines", "table in src/t.cpp is not over the limit"]),
    ("a line left after the split", {"src/t.cpp": body("table", 40)}, "src/t.cpp table  # data\n", 1,
     ["table in src/t.cpp is not over the limit"]),
    ("a line that says no why", {"src/t.cpp": body("table", 120)}, "src/t.cpp table\n", 1, ["want `path name"]),
]


class LongFunctions(unittest.TestCase):
    def test_cases(self):
        for what, files, allow, code, words in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                for path, text in files.items():
                    os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                    with open(os.path.join(root, path), "w") as f:
                        f.write(text)
                os.makedirs(os.path.join(root, "tools"))
                allow_path = os.path.join(root, "tools", "long-functions.allow")
                with open(allow_path, "w") as f:
                    f.write(allow)
                done = subprocess.run([sys.executable, TOOL, "--over", "80", "--allow", allow_path, "src"],
                                      cwd=root, capture_output=True, text=True)
                out = done.stdout + done.stderr
                self.assertEqual(done.returncode, code, out)
                for w in words:
                    self.assertIn(w, out)


if __name__ == "__main__":
    unittest.main()
