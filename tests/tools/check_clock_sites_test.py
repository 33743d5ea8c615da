#!/usr/bin/env python3
"""tools/check-clock-sites over a small tree of its own: it finds each way code picks the system
clock outside the platform layer, and nothing else."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "check-clock-sites")

# (what, the file, its text, the lines found in it)
CASES = [
    ("a default member", "src/submission/sweep.hpp",
     "struct SweepDeps {\n  std::shared_ptr<const platform::Clock> clock = platform::system_clock();\n};\n", [2]),
    ("a default argument over lines", "src/bell/hook.hpp",
     "BellHook(WorkerContext ctx,\n         std::shared_ptr<const platform::Clock> clock =\n"
     "             platform::system_clock ( ));\n", [3]),
    ("a fallback in a body", "src/transport/retry.cpp",
     "bool wait() {\n  const auto& on = clock ? *clock : *platform::system_clock();\n  return on.sleep();\n}\n", [2]),
    ("in the shell", "shell/headless/desktop.cpp", "auto c = pmf::platform::system_clock();\n", [1]),
    ("the context's clock, std::chrono's clocks, comments and texts", "src/notify/listener.cpp",
     "auto c = ctx->clock;\nauto t = std::chrono::system_clock::now();\n"
     "// not platform::system_clock() here\nconst char* s = \"system_clock()\";\n", []),
    ("the platform layer that makes it", "src/platform/clock.cpp",
     "std::shared_ptr<const Clock> system_clock() { return kSystem; }\n", []),
    ("the launcher, the harness and tests", "launcher/main.cpp", "run(argc, argv, platform::system_clock());\n", []),
]


def run(root):
    done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
    return done.returncode, done.stdout


class CheckClockSites(unittest.TestCase):
    def test_each_case(self):
        for what, rel, text, lines in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                for top in ("src", "shell"):
                    os.makedirs(os.path.join(root, top))
                os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
                with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
                    f.write(text)
                code, out = run(root)
                found = [int(line.split(":")[2]) for line in out.splitlines() if rel + ":" in line]
                self.assertEqual(found, lines, out)
                self.assertEqual(code, 1 if lines else 0, out)


if __name__ == "__main__":
    unittest.main()
