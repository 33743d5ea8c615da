#!/usr/bin/env python3
"""tools/check-error-texts over a small tree of its own: it finds each fault, and only those."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "check-error-texts")
LOCALES = ["en-US", "vn", "ja", "de-DE", "es-ES", "fr-FR", "pt-PT", "it-IT", "ko", "tr-TR"]


def every(text):
    return {loc: text for loc in LOCALES}


# A sound tree: two codes sent, one with a detail and a list param, one named only for the tray.
SOURCE = ('void f() {\n  throw CmdError(Code::uploads_full, "x");\n  throw CmdError(Code::shell_moved, "y");\n'
          '  if (id == "lifecycle.open") {}\n  // "uploads.commented-out" is no code\n}\n')
CODES = {"codes": {"uploads.full": {"formerly": ["downloads.full"]},
                   "shell.moved": {"params": ["copy", "lost", "detail"], "details": ["all"], "items": {"lost": ["history"]}}},
         "not_codes": {"lifecycle.open": "a tray menu item"}}
TEXTS = {"err.fallback": every("Something."), "err.uploads.full": every("Full."), "err.shell.moved": every("At {copy}: {lost}."),
         "err.shell.moved.all": every("All at {copy}."), "err.shell.moved.lost.history": every("the history"),
         "nav.jobs": every("Jobs")}


def edit(codes=None, texts=None, source=SOURCE):
    c = json.loads(json.dumps(CODES))
    t = json.loads(json.dumps(TEXTS))
    if codes:
        codes(c)
    if texts:
        texts(t)
    return c, t, source


# (what, the tree, the findings)
CASES = [
    ("a sound tree", edit(), []),
    ("a code-shaped name in no list", edit(source=SOURCE + 'void g() { throw CmdError("uploads.new-one", ""); }\n'),
     ["src/a.cpp:7: uploads.new-one is not in src/command/error_codes.json"]),
    ("a code written as text", edit(source=SOURCE + 'void g() { throw CmdError("uploads.full", ""); }\n'),
     ['src/a.cpp:7: "uploads.full" is a code written as text: name it Code::uploads_full']),
    ("a code compared as text", edit(source=SOURCE + 'bool g(const E& e) { return e.code == "shell.moved"; }\n'),
     ['src/a.cpp:7: "shell.moved" is a code written as text: name it Code::shell_moved']),
    ("a former name read as text", edit(source=SOURCE + 'bool g(const R& r) { return r.reason == "downloads.full"; }\n'),
     ['src/a.cpp:7: "downloads.full" is a code written as text: name it Code::uploads_full']),
    ("a code that is also a menu item's id",
     edit(codes=lambda c: c.update({"also_not_codes": {"shell.moved": "a menu item"}}),
          source=SOURCE + 'bool g(std::string_view id) { return id == "shell.moved"; }\n'), []),
    ("a code with no text", edit(texts=lambda t: t.pop("err.uploads.full")), ["texts.json: no text err.uploads.full"]),
    ("a text missing in one locale", edit(texts=lambda t: t["err.uploads.full"].pop("ko")),
     ["texts.json: err.uploads.full has no ko text"]),
    ("a detail with no text", edit(texts=lambda t: t.pop("err.shell.moved.all")), ["texts.json: no text err.shell.moved.all"]),
    ("a list item with no text", edit(texts=lambda t: t.pop("err.shell.moved.lost.history")),
     ["texts.json: no text err.shell.moved.lost.history"]),
    ("a placeholder the code does not send", edit(texts=lambda t: t["err.uploads.full"].update({"ja": "{size}"})),
     ["texts.json: err.uploads.full (ja) uses {size}, which its code does not send"]),
    ("a text that names no code", edit(texts=lambda t: t.update({"err.uploads.gone": every("Gone.")})),
     ["texts.json: err.uploads.gone names no code the core sends"]),
    ("a listed code sent nowhere", edit(codes=lambda c: c["codes"].update({"uploads.old": {}}),
                                        texts=lambda t: t.update({"err.uploads.old": every("Old.")})),
     ["error_codes.json: uploads.old is sent nowhere in src/ (mark it \"from\": \"farm\" if the farm sends it)"]),
    ("a code the farm sends", edit(codes=lambda c: c["codes"].update({"common.farm-only": {"from": "farm"}}),
                                   texts=lambda t: t.update({"err.common.farm-only": every("Farm.")})), []),
    ("count forms of a text", edit(codes=lambda c: c["codes"]["uploads.full"].update({"params": ["count"]}),
                                   texts=lambda t: (t.pop("err.uploads.full"),
                                                    t.update({"err.uploads.full_one": every("One."),
                                                              "err.uploads.full_other": every("{n} of them.")}))), []),
]


def run(tree):
    codes, texts, source = tree
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "src", "command"))
        os.makedirs(os.path.join(root, "ui", "src", "i18n"))
        for path, text in [(("src", "command", "error_codes.json"), json.dumps(codes)),
                           (("ui", "src", "i18n", "texts.json"), json.dumps(texts)), (("src", "a.cpp"), source)]:
            with open(os.path.join(root, *path), "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return done.returncode, done.stdout.splitlines()


class CheckErrorTexts(unittest.TestCase):
    def test_cases(self):
        for what, tree, findings in CASES:
            with self.subTest(what):
                code, lines = run(tree)
                self.assertEqual(lines, findings)
                self.assertEqual(code, 1 if findings else 0)


if __name__ == "__main__":
    unittest.main()
