#!/usr/bin/env python3
"""What every page story does first (tests/ui/e2e_env.mjs): on a node the page's packages
cannot use it ends at once with the reason; and it writes into a run folder of its own,
removed when it ends, while what a killed run left the next one removes."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
NODE = sys.argv[1] if len(sys.argv) > 1 else shutil.which("node")
ENV_MODULE = os.path.join(ROOT, "tests", "ui", "e2e_env.mjs")

# A story that makes a folder as the stories do, writes into it and says where, then waits
# for its end (stdin closed) or its kill.
STORY = """
import {{ writeFileSync }} from 'node:fs';
import {{ tempDir }} from '{module}';
const dir = tempDir('farm');
writeFileSync(dir + '/data', 'written');
console.log(dir);
if (process.argv.includes('wait')) process.stdin.on('data', () => {{}}).on('end', () => process.exit(0));
"""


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

    def test_a_story_leaves_nothing_and_what_a_killed_one_left_goes_with_the_next(self):
        with tempfile.TemporaryDirectory() as base:
            env = dict(os.environ, TMPDIR=base)
            story = STORY.format(module=ENV_MODULE)

            def start(mode):
                return subprocess.Popen([NODE, "--input-type=module", "-e", story, "--", mode], env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

            killed = start("wait")
            self.addCleanup(killed.kill)
            dir = killed.stdout.readline().strip()
            run_folder = os.path.dirname(dir)
            self.assertEqual(os.path.dirname(run_folder), base)
            self.assertEqual(os.path.basename(run_folder), f"pmf-run-{killed.pid}")

            ended = start("end")
            self.assertEqual(ended.wait(timeout=120), 0)
            self.assertEqual(os.listdir(base), [os.path.basename(run_folder)], "a running story's folder stays")

            killed.send_signal(signal.SIGKILL)
            killed.wait(timeout=120)
            self.assertTrue(os.path.exists(os.path.join(dir, "data")))
            ended = start("end")
            self.assertEqual(ended.wait(timeout=120), 0)
            self.assertEqual(os.listdir(base), [], "the next story leaves nothing behind")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
