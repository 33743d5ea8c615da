#!/usr/bin/env python3
"""tools/check-format's number of formatters at once: bounded whatever the machine's CPUs."""
import importlib.machinery
import importlib.util
import os
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "check-format")


def load():
    loader = importlib.machinery.SourceFileLoader("check_format", TOOL)
    spec = importlib.util.spec_from_loader("check_format", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


# (what, environment, CPUs the machine reports, formatters at once)
CASES = [
    ("a large machine", {}, 64, 4),
    ("a small machine", {}, 2, 2),
    ("CPUs not known", {}, None, 1),
    ("a setting above the bound", {"PMF_FORMAT_JOBS": "8"}, 64, 8),
    ("a setting above the CPUs", {"PMF_FORMAT_JOBS": "8"}, 3, 3),
    ("a setting of one", {"PMF_FORMAT_JOBS": "1"}, 64, 1),
    ("a setting of none", {"PMF_FORMAT_JOBS": "0"}, 64, 4),
    ("a setting that is no number", {"PMF_FORMAT_JOBS": "all"}, 64, 4),
]


class CheckFormatJobs(unittest.TestCase):
    def test_cases(self):
        tool = load()
        for what, environ, cpus, want in CASES:
            with self.subTest(what):
                self.assertEqual(tool.jobs(environ, lambda: cpus), want)


if __name__ == "__main__":
    unittest.main()
