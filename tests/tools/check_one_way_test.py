#!/usr/bin/env python3
"""tools/check-one-way over a small tree of its own: it finds each fault, and only those."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "check-one-way")

# (what, path under the tree, text, the findings' "path:line" and a word of the reason)
CASES = [
    ("the file's log target", "src/a/a.cpp", 'constexpr std::string_view kLogTarget = "pmf_desktop_lib::a";\n', []),
    ("a second target beside it", "src/a/b.hpp",
     'inline constexpr const char* kDriverLogTarget = "pmf_desktop_lib::a::driver";\n', []),
    ("a log target of another name", "src/a/c.cpp",
     'namespace {\nconstexpr std::string_view kTarget = "pmf_desktop_lib::a";\n}\n', [("src/a/c.cpp:2", "kTarget")]),
    ("each other name", "shell/d.hpp",
     'inline constexpr const char* kCmdTarget = "pmf_desktop::shell";\nconstexpr auto kLog = "pmf_desktop_lib::d";\n'
     'constexpr const char* kDriverTarget = "pmf_desktop_lib::e";\n',
     [("shell/d.hpp:1", "kCmdTarget"), ("shell/d.hpp:2", "kLog"), ("shell/d.hpp:3", "kDriverTarget")]),
    ("a constant of another kind", "src/a/e.hpp", 'inline constexpr std::string_view kTarget = "linux";\n', []),
    ("a target named in a comment", "src/a/f.cpp", '// kTarget = "pmf_desktop_lib::x" was its name\n', []),
    ("a quiet wrapper", "src/a/g.cpp",
     "void remove_quietly(const Path& p) { ::unlink(p.c_str()); }\nvoid f() { remove_quietly(p); }\n",
     [("src/a/g.cpp:1", "best_effort"), ("src/a/g.cpp:2", "best_effort")]),
    ("a quiet word in a comment or a text", "src/a/h.cpp", '// not abort_quietly\nlog(k, "abort_quietly");\n', []),
    ("best effort", "src/a/i.cpp", "void f() { util::best_effort([&] { g(); }); }\n", []),
    ("a silenced parameter", "src/a/j.cpp", "int f(int offset, int n) {\n  (void)offset;\n  return n;\n}\n",
     [("src/a/j.cpp:2", "remove it")]),
    ("a parameter one platform does not read", "src/a/k.cpp",
     "int f(int env) {\n#ifdef _WIN32\n  (void)env;\n  return 0;\n#else\n  return env;\n#endif\n}\n", []),
    ("a cast in a macro", "shell/l.cpp", "#define SKIP(w) \\\n  (void)w;         \\\n  return\n", []),
    ("a silenced parameter after a branch", "src/a/m.cpp",
     "#if A\nint g();\n#endif\nint f(int x) {\n  (void)x;\n  return 0;\n}\n", [("src/a/m.cpp:5", "remove it")]),
]


class CheckOneWay(unittest.TestCase):
    def test_cases(self):
        for what, rel, text, want in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path))
                with open(path, "w") as f:
                    f.write(text)
                run = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
                lines = run.stdout.splitlines()
                self.assertEqual(run.returncode, 1 if want else 0, run.stdout)
                self.assertEqual(len(lines), len(want), run.stdout)
                for line, (where, word) in zip(lines, want):
                    self.assertTrue(line.startswith(where + ":"), line)
                    self.assertIn(word, line)


if __name__ == "__main__":
    unittest.main()
