#!/usr/bin/env python3
"""tools/gen-catalogue: a state or a code added to the JSON reaches both the C++ and the page's side."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
GEN = os.path.join(ROOT, "tools", "gen-catalogue")
JSON = os.path.join(ROOT, "src", "command", "error_codes.json")


def generate(edit):
    data = json.load(open(JSON, encoding="utf-8"))
    edit(data)
    with tempfile.TemporaryDirectory(prefix="pmf-gen-catalogue-") as d:
        return generate_in(d, data)


def generate_in(d, data):
    src = os.path.join(d, "codes.json")
    json.dump(data, open(src, "w", encoding="utf-8"))
    run = subprocess.run([sys.executable, GEN, "--json", src, "--cpp", d, "--ts", os.path.join(d, "c.ts")],
                         capture_output=True, text=True)
    out = {}
    if run.returncode == 0:
        for name in ("command/codes.hpp", "command/codes.cpp", "state/catalogue_states.hpp", "c.ts"):
            out[name] = open(os.path.join(d, name), encoding="utf-8").read()
    return run, out


class GenCatalogue(unittest.TestCase):
    def test_a_new_job_state_reaches_both_sides(self):
        def add(data):
            data["states"]["job"]["values"].append("archived")
            data["states"]["job"]["terminal"].append("archived")
        run, out = generate(add)
        self.assertEqual(run.returncode, 0, run.stderr)
        states = out["state/catalogue_states.hpp"]
        self.assertIn("cancelled, deleted, archived };", states)
        self.assertIn("s == JobState::archived; }", states)
        self.assertIn("'deleted', 'archived'] as const;", out["c.ts"])
        self.assertIn("'deleted', 'archived'];", out["c.ts"])

    def test_a_new_code_and_its_groups_reach_both_sides(self):
        def add(data):
            data["codes"]["uploads.new-one"] = {"groups": ["farm_away"], "formerly": ["downloads.old-one"]}
        run, out = generate(add)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("  uploads_new_one,", out["command/codes.hpp"])
        self.assertIn('{"downloads.old-one", Code::uploads_new_one},', out["command/codes.cpp"])
        self.assertIn("'uploads.new-one'", out["c.ts"].split("farm_away:")[1].split("\n")[0])
        self.assertIn("'downloads.old-one': 'uploads.new-one',", out["c.ts"])

    def test_refuses_what_would_not_compile_or_mislead(self):
        cases = [
            ("two codes, one enumerator", lambda d: d["codes"].update({"auth.no_token": {}}), "same enumerator"),
            ("a group nobody declared", lambda d: d["codes"]["internal"].update({"groups": ["nowhere"]}), "group nowhere"),
            ("a former name that is a code", lambda d: d["codes"]["internal"].update({"formerly": ["api.busy"]}),
             "is a code of its own"),
            ("a subset outside the values", lambda d: d["states"]["job"]["terminal"].append("gone"), "not one of its values"),
        ]
        for what, edit, says in cases:
            with self.subTest(what):
                run, _ = generate(edit)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn(says, run.stderr)


if __name__ == "__main__":
    unittest.main()
