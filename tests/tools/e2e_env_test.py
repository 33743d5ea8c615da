#!/usr/bin/env python3
"""What every page story does first (tests/ui/e2e_env.mjs): on a node the page's packages
cannot use it ends at once with the reason."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
NODE = sys.argv[1] if len(sys.argv) > 1 else shutil.which("node")
ENV_MODULE = os.path.join(ROOT, "tests", "ui", "e2e_env.mjs")

class E2eEnv(unittest.TestCase):
    def test_a_node_the_packages_cannot_use_ends_the_story_at_once(self):
        with tempfile.TemporaryDirectory() as work:
            for rel in ("tests/ui/e2e_env.mjs", "tools/node_need.cjs"):
                os.makedirs(os.path.dirname(os.path.join(work, rel)), exist_ok=True)
                shutil.copy2(os.path.join(ROOT, rel), os.path.join(work, rel))
            os.makedirs(os.path.join(work, "ui"))
            with open(os.path.join(work, "ui", "package-lock.json"), "w") as f:
                json.dump({"name": "ui", "lockfileVersion": 3, "packages": {
                    "node_modules/vite": {"engines": {"node": ">=99.1.0"}}}}, f)
            run = subprocess.run([NODE, "--input-type=module", "-e",
                                  f"import '{work}/tests/ui/e2e_env.mjs'; console.log('went on');"],
                                 capture_output=True, text=True, timeout=120)
            self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
            self.assertNotIn("went on", run.stdout)
            self.assertIn("cannot run the page's packages, which need Node >=99.1.0 (vite)", run.stderr)

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
