#!/usr/bin/env python3
"""tools/check-failures over a small tree of its own: a kind counts as raised only where code
outside the table makes a failure of it, by itself or through a classifier of the table."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "check-failures")

HEADER = "enum class Failure : std::uint8_t {\n  lost,  // a comment, and its comma,\n  busy,\n  cut,\n  gone,\n};\n"
TABLE = """constexpr std::array kRows = {FailureRow{lost, "a.lost"}, FailureRow{busy, "a.busy"}};
Failure storage_answer_failure(int status) {
  if (status == 503) return busy;
  return lost;
}
void raise_in_table() { throw TransferError(Failure::cut, "the table's own"); }
"""

# (what, {path: text}, the kinds reported raised nowhere)
CASES = [
    ("each raised its way", {
        "src/transport/upload/a.cpp": 'void f() {\n  throw TransferError(\n      Failure :: cut, "x");\n}\n',
        "src/transport/download/b.cpp": "Failure g(int s) {\n  keep_first_error(run, s ? Failure::gone : x);\n"
                                        "  return storage_answer_failure(s);\n}\n",
    }, []),
    ("a classifier's return, and a reason recorded", {
        "src/transport/download/c.cpp": "Failure of(E e) {\n  if (e) return Failure::gone;\n  return Failure::cut;\n}\n",
    }, ["lost", "busy"]),
    ("compared, logged, in comments and texts, or in the table", {
        "src/transport/download/d.cpp": "bool f(Failure x) { return x == Failure::cut || x != Failure::gone; }\n"
                                        "// throw TransferError(Failure::lost, \"\");\n"
                                        "const char* t = \"TransferError(Failure::busy)\";\n"
                                        "void g() { log(code_of(Failure::gone)); }\n",
    }, ["lost", "busy", "cut", "gone"]),
    ("a classifier named but not called", {
        "src/transport/download/e.cpp": "auto p = &x.storage_answer_failure;\n"
                                        "void f() { throw FetchError(Failure::cut, 1, \"m\"); }\n",
    }, ["lost", "busy", "gone"]),
]


def run(root):
    done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
    return done.returncode, done.stdout.splitlines()


class CheckFailures(unittest.TestCase):
    def test_cases(self):
        for what, files, nowhere in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                tree = {"src/transport/failure.hpp": HEADER, "src/transport/failure.cpp": TABLE, **files}
                for path, text in tree.items():
                    os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                    with open(os.path.join(root, path), "w") as f:
                        f.write(text)
                code, lines = run(root)
                self.assertEqual(code, 1 if nowhere else 0, lines)
                self.assertEqual([line.split("Failure::")[1].split(" ")[0] for line in lines], nowhere, lines)


if __name__ == "__main__":
    unittest.main()
