#!/usr/bin/env python3
"""tools/check-architecture over a small tree of its own: every folder needs its line in
ARCHITECTURE.md, a line that names no folder fails, a placeholder names every folder at its place, and
an area's line names in its "may include" exactly the allowances of tools/layers.txt."""
import os
import tempfile
import unittest

from findings import assert_findings

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "check-architecture")

FOLDERS = ["src/util/http", "src/notify", "src/bell", "shell", "tools/__pycache__", "tests/unit/a", "tests/unit/b", "ui/src/.cache"]
WHOLE = """# Architecture
- `src/`: the core.
- `src/util/`: helpers.
- `src/util/http/`: the client.
- `shell/`: shells.
- `tools/`: tools.
- `tests/`: tests.
- `tests/unit/`: areas.
- `tests/unit/<area>/`: one per area.
- `ui/src/`: the page.
- `src/notify/`: notifications; may include bell/ and realtime/.
- `src/bell/`: the bell; includes util/.
Text that names `src/gone/` in passing is no line of a folder.
"""

# (what, the page, the findings' words)
CASES = [
    ("every folder has its line", WHOLE, []),
    ("a folder without its line", WHOLE.replace("- `src/util/http/`: the client.\n", ""),
     ["src/util/http/ has no line"]),
    ("a line of a folder that is gone, and one twice", WHOLE + "- `src/gone/`: was here.\n- `shell/`: again.\n",
     ["ARCHITECTURE.md:14: `src/gone/` is no folder", "ARCHITECTURE.md:15: `shell/` has a line already"]),
    ("a placeholder that matches nothing, and the folders it no longer covers",
     WHOLE.replace("tests/unit/<area>/", "tests/units/<area>/"),
     ["ARCHITECTURE.md:9: `tests/units/<area>/` is no folder", "tests/unit/a/ has no line",
      "tests/unit/b/ has no line"]),
    ("an allowance left off its line", WHOLE.replace("may include bell/ and realtime/", "may include realtime/"),
     ["ARCHITECTURE.md:11: `src/notify/` leaves off bell/, which tools/layers.txt allows it (`allow notify -> bell`)"]),
    ("a line that says it may include what layers.txt does not allow",
     WHOLE.replace("the bell; includes util/.", "the bell; may include notify/."),
     ["ARCHITECTURE.md:12: `src/bell/` says it may include notify/, which tools/layers.txt does not allow"]),
]
LAYERS = "log\nutil\nnotify bell realtime\nallow notify -> bell\nallow notify -> realtime\n"


class CheckArchitecture(unittest.TestCase):
    def test_cases(self):
        for what, page, found in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                for folder in FOLDERS:
                    os.makedirs(os.path.join(root, folder))
                with open(os.path.join(root, "tools", "layers.txt"), "w") as f:
                    f.write(LAYERS)
                with open(os.path.join(root, "ARCHITECTURE.md"), "w") as f:
                    f.write(page)
                assert_findings(self, CHECK, root, found)


if __name__ == "__main__":
    unittest.main()
