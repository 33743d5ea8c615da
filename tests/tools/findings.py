"""A house check run over a tree of a self-test's own, and its findings held to the words each
should hold, in order: the check fails when anything is found, and finds nothing else."""
import os
import subprocess
import sys
import tempfile


def run(check, root):
    done = subprocess.run([sys.executable, check, root], capture_output=True, text=True)
    return done.returncode, done.stdout.splitlines()


def assert_findings(test, check, root, found):
    code, lines = run(check, root)
    test.assertEqual(code, 1 if found else 0, lines)
    test.assertEqual(len(lines), len(found), lines)
    for line, want in zip(lines, found):
        test.assertIn(want, line)


def assert_tree_findings(test, check, files, found):
    """The check over a tree of just `files` ({path under the tree: text})."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        assert_findings(test, check, root, found)
