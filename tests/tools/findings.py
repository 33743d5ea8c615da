"""A house check run over a tree of a self-test's own, and its findings held to the words each
should hold, in order: the check fails when anything is found, and finds nothing else."""
import subprocess
import sys


def run(check, root):
    done = subprocess.run([sys.executable, check, root], capture_output=True, text=True)
    return done.returncode, done.stdout.splitlines()


def assert_findings(test, check, root, found):
    code, lines = run(check, root)
    test.assertEqual(code, 1 if found else 0, lines)
    test.assertEqual(len(lines), len(found), lines)
    for line, want in zip(lines, found):
        test.assertIn(want, line)
