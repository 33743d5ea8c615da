#!/usr/bin/env python3
"""tools/check-failures over a small tree of its own: a kind counts as raised in an engine only
where that engine's code makes a failure of it, by itself or through a classifier of the table;
and over a copy of this repository whose upload answers storage's refusals with plain errors."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
CHECK = os.path.join(REPO, "tools", "check-failures")

HEADER = "enum class Failure : std::uint8_t {\n  lost,  // a comment, and its comma,\n  busy,\n  cut,\n  gone,\n};\n"
TABLE = """constexpr std::array kRows = {FailureRow{lost, "a.lost"}, FailureRow{busy, "a.busy"}};
Failure storage_answer_failure(int status) {
  if (status == 503) return busy;
  return lost;
}
void raise_in_table() { throw TransferError(Failure::cut, "the table's own"); }
"""
EACH_ONCE = "lost download\nbusy download\ncut upload\ngone download\n"

# (what, {path: text}, tools/failures.engines, the faults as "kind engine", or a line's words)
CASES = [
    ("each raised its way", {
        "src/transport/upload/a.cpp": 'void f() {\n  throw TransferError(\n      Failure :: cut, "x");\n}\n',
        "src/transport/download/b.cpp": "Failure g(int s) {\n  keep_first_error(run, s ? Failure::gone : x);\n"
                                        "  return storage_answer_failure(s);\n}\n",
    }, EACH_ONCE, []),
    ("a classifier's return, and a reason recorded", {
        "src/transport/download/c.cpp": "Failure of(E e) {\n  if (e) return Failure::gone;\n  return Failure::cut;\n}\n",
    }, "lost download\nbusy download\ncut download\ngone download\n", ["lost download", "busy download"]),
    ("compared, logged, in comments and texts, or in the table", {
        "src/transport/download/d.cpp": "bool f(Failure x) { return x == Failure::cut || x != Failure::gone; }\n"
                                        "// throw TransferError(Failure::lost, \"\");\n"
                                        "const char* t = \"TransferError(Failure::busy)\";\n"
                                        "void g() { log(code_of(Failure::gone)); }\n",
        "src/transport/upload/u.cpp": "int x;\n",
    }, EACH_ONCE, ["lost download", "busy download", "cut upload", "gone download"]),
    ("a classifier named but not called", {
        "src/transport/download/e.cpp": "auto p = &x.storage_answer_failure;\n"
                                        "void f() { throw FetchError(Failure::cut, 1, \"m\"); }\n",
        "src/transport/upload/u.cpp": "int x;\n",
    }, "lost download\nbusy download\ncut download\ngone download\n",
        ["lost download", "busy download", "gone download"]),
    # The upload's storage answers made plain errors again: the download still raises the kinds.
    ("raised by one engine only, where both should", {
        "src/transport/upload/a.cpp": 'void f(int s) {\n  throw util::Error("PUT " + status_text(s));\n'
                                      '  throw TransferError(Failure::cut, "x");\n  throw TransferError(Failure::gone, "y");\n}\n',
        "src/transport/download/b.cpp": "void g(int s) {\n  throw TransferError(storage_answer_failure(s), \"x\");\n"
                                        "  throw TransferError(Failure::gone, \"y\");\n}\n",
    }, "lost upload download\nbusy upload download\ncut upload\ngone upload download\n",
        ["lost upload", "busy upload"]),
    ("the engines' shared root raises for both; code outside the engines for neither", {
        "src/transport/shared.cpp": 'void f() { throw TransferError(Failure::gone, "x"); }\n',
        "src/transfer_commands/t.cpp": 'void f(int s) { throw TransferError(storage_answer_failure(s), "x"); }\n',
        "src/transport/upload/a.cpp": 'void f() { throw TransferError(Failure::cut, "x"); }\n',
        "src/transport/download/b.cpp": "int x;\n",
    }, "lost download\nbusy download\ncut upload\ngone upload download\n", ["lost download", "busy download"]),
    ("an engine that raises a kind its line does not name", {
        "src/transport/upload/a.cpp": 'void f(int s) { throw TransferError(Failure::cut, "x"); throw '
                                      'TransferError(Failure::gone, "y"); }\n',
        "src/transport/download/b.cpp": 'void g(int s) { throw TransferError(storage_answer_failure(s), "x"); '
                                        'throw TransferError(Failure::gone, "y"); }\n',
    }, EACH_ONCE, ["gone upload"]),
    ("a kind without its line, a line without its kind, an engine that is no folder", {
        "src/transport/upload/a.cpp": 'void f() { throw TransferError(Failure::cut, "x"); }\n',
        "src/transport/download/b.cpp": "Failure g(int s) {\n  keep_first_error(run, s ? Failure::gone : x);\n"
                                        "  return storage_answer_failure(s);\n}\n",
    }, "lost download\nbusy download\ncut uplaod\nvanished download\n",
        ["failures.engines:4: want", "failures.engines:5: no Failure::vanished", "cut has no line",
         "gone has no line"]),
]


def run(root):
    done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
    return done.returncode, done.stdout.splitlines()


def found(line):
    """A fault about a kind in an engine as "kind engine", else the line itself."""
    m = re.search(r"Failure::(\w+) is raised (?:nowhere )?in the (\w+) engine", line)
    return "%s %s" % m.groups() if m else line


class CheckFailures(unittest.TestCase):
    def test_cases(self):
        for what, files, engines, faults in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                tree = {"src/transport/failure.hpp": HEADER, "src/transport/failure.cpp": TABLE,
                        "tools/failures.engines": "# engines\n" + engines, **files}
                for path, text in tree.items():
                    os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                    with open(os.path.join(root, path), "w") as f:
                        f.write(text)
                code, lines = run(root)
                self.assertEqual(code, 1 if faults else 0, lines)
                self.assertEqual(len(lines), len(faults), lines)
                for line, want in zip(lines, faults):
                    self.assertIn(want, found(line), lines)

    def test_upload_storage_answers_as_plain_errors(self):
        # This repository's engines pass; with the upload's throws of storage's answers made plain
        # errors again, the three kinds they raise are missed in the upload alone.
        with tempfile.TemporaryDirectory() as root:
            for part in ("src/transport", "tools"):
                shutil.copytree(os.path.join(REPO, part), os.path.join(root, part))
            self.assertEqual(run(root), (0, []))
            made_plain = 0
            upload = os.path.join(root, "src", "transport", "upload")
            for name in sorted(os.listdir(upload)):
                with open(os.path.join(upload, name), encoding="utf-8") as f:
                    text = f.read()
                text, n = re.subn(r"TransferError\((?:storage_answer_failure\([^()]*\)|Failure::storage_error),\s*",
                                  "util::Error(", text)
                made_plain += n
                with open(os.path.join(upload, name), "w", encoding="utf-8") as f:
                    f.write(text)
            self.assertGreater(made_plain, 0, "no throw of storage's answer left in the upload to make plain")
            code, lines = run(root)
            self.assertEqual(code, 1, lines)
            self.assertEqual(sorted(map(found, lines)), ["refused upload", "storage_busy upload", "storage_error upload"],
                             lines)


if __name__ == "__main__":
    unittest.main()
