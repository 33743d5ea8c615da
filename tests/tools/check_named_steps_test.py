#!/usr/bin/env python3
"""tools/check-named-steps over a small tree of its own: it finds a step written as a lambda of
more lines and a step file that is gone, and nothing else."""
import os
import subprocess
import sys
import tempfile
import unittest
from importlib.machinery import SourceFileLoader
from importlib.util import module_from_spec, spec_from_loader

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "check-named-steps")


def steps():
    spec = spec_from_loader("check_named_steps", SourceFileLoader("check_named_steps", CHECK))
    module = module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.STEPS


STEPS = steps()
FILE = "src/submission/pipeline.cpp"

# (what, the text of FILE, the lines found in it)
CASES = [
    ("steps by name, forwarders on one line",
     "SubmitResult Pipeline::drive() {\n  Steps steps{store, *this};\n"
     "  spawn([this, post](std::stop_token) { run_post(*post); });\n"
     "  auto got = entries.get_or_compute(\n      sid, [&] { return answer(sid); });\n  return got;\n}\n", []),
    ("a stage's steps as lambdas in one method",
     "void Pipeline::drive() {\n  PrepareDeps prepare{store,\n                      [&](const std::string& key) {\n"
     "                        return fetch_profile(pin(watched, key));\n                      },\n"
     "                      [&] { return current_key(watched); }};\n}\n", [3]),
    ("a body in a task", "void f() {\n  spawn([this, id](std::stop_token) {\n    run(id);\n    answer();\n  });\n}\n",
     [2]),
    ("a lambda returned, with its return type",
     "Sink sink() {\n  return [sid](const Event& e) -> std::optional<int> {\n    return e.n;\n  };\n}\n", [2]),
    ("a lambda inside a lambda", "void f() {\n  run([&] {\n    g([&] { return 1; });\n  });\n}\n", [2]),
    ("subscripts, bindings and attributes over lines",
     "[[nodiscard]] int f(std::map<int, int>& m, int* a) {\n  for (const auto& [k, v] : m) {\n    a[k] = v;\n  }\n"
     "  auto& [x, y] = pair;\n  return a[\n      0];\n}\n", []),
    ("lambdas in comments and texts",
     "// run([&] {\n//   g();\n// });\nconst char* s = \"[&] {\";\nconst char* r = R\"([&] {\n})\";\n", []),
]


def run(root):
    done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
    return done.returncode, done.stdout


def tree(root, text):
    for rel in STEPS:
        os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
        with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
            f.write(text if rel == FILE else "")


class CheckNamedSteps(unittest.TestCase):
    def test_each_case(self):
        for what, text, lines in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                tree(root, text)
                code, out = run(root)
                found = [int(line.split(":")[2]) for line in out.splitlines() if FILE + ":" in line]
                self.assertEqual(found, lines, out)
                self.assertEqual(code, 1 if lines else 0, out)

    def test_a_step_file_gone(self):
        with tempfile.TemporaryDirectory() as root:
            tree(root, "")
            os.remove(os.path.join(root, "src/submission/route.cpp"))
            code, out = run(root)
            self.assertEqual(code, 1)
            self.assertIn("src/submission/route.cpp: not there", out)


if __name__ == "__main__":
    unittest.main()
