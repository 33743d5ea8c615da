#!/usr/bin/env python3
"""tools/check-context-takers over a small tree of its own: it finds each way a helper takes the
whole context, and a name the allow list keeps after its function stopped taking it, and nothing
else."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "check-context-takers")

TABLE = ("constexpr auto kList = static_cast<Json (*)(context::AppContext&)>(&bell::bell_list);\n"
         "auto t = {row<&upload_cmd::upload_cancel>(\"upload_cancel\", ctx, text(\"jobId\")), row<kList>(\"l\", ctx)};\n")
ALLOW = "# why\nstart_bell  # a service\n"

# (what, the file, its text, the findings: lines of the file, or the allow list's stale names);
# the allow list names start_bell in the cases of the file that declares it, else nothing.
CASES = [
    ("a reference, over lines", "src/transfer_commands/upload/upload_control.cpp",
     "bool run_paused(const context::AppContext& ctx,\n                const std::string& id) {\n  return true;\n}\n",
     [1]),
    ("a shared pointer and a pointer", "src/lifecycle/tray.hpp",
     "void refresh(std::shared_ptr<context::AppContext> ctx);\nint count(int n, AppContext* c);\n", [1, 2]),
    ("a callable that takes it", "src/dcc/install/auto_manage.hpp",
     "struct App {\n  std::function<Report(const App&, context::AppContext&)> run;\n};\n", [2]),
    ("a constructor", "src/notify/listener.hpp", "struct Listener {\n  explicit Listener(AppContext& ctx);\n};\n", [2]),
    ("command bodies the table binds, one picked by a cast", "src/transfer_commands/upload/upload_control.cpp",
     "void upload_cancel(context::AppContext& ctx, const std::string& id) {}\n"
     "Json bell_list(context::AppContext& ctx) { return {}; }\n", []),
    ("the context's builders and the routing", "src/context/app_context.cpp",
     "std::string next_job_id(AppContext& ctx) { return {}; }\n", []),
    ("members, locals, casts, calls, comments and texts", "src/lifecycle/quit.cpp",
     "struct Release {\n  context::AppContext& ctx;\n};\nauto c = app.get<context::AppContext>(\"AppContext\");\n"
     "tasks.spawn([ctx](std::stop_token) {\n  context::AppContext& c = *ctx;\n});\n"
     "auto& r = static_cast<AppContext&>(x);\n// void f(AppContext& ctx);\nconst char* s = \"g(AppContext& c)\";\n",
     []),
    ("a name the list allows", "src/bell/hook.hpp", "void start_bell(std::shared_ptr<context::AppContext> ctx);\n",
     []),
    ("a name the list keeps that takes it nowhere", "src/bell/hook.hpp",
     "void start_bell(const state::BellStore& bell);\n", ["start_bell"]),
]


def run(root):
    done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
    return done.returncode, done.stdout


def tree(root, rel, text):
    allow = ALLOW if rel == "src/bell/hook.hpp" else "# why\n"
    for path, body in (("src/app/command_table.cpp", TABLE), ("tools/context-takers.allow", allow), (rel, text)):
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "w", encoding="utf-8") as f:
            f.write(body)


def findings(out, rel):
    lines = [int(line.split(":")[2]) for line in out.splitlines() if rel + ":" in line]
    stale = [line.split(": ")[2].split()[0] for line in out.splitlines() if "context-takers.allow:" in line]
    return lines + stale


class CheckContextTakers(unittest.TestCase):
    def test_each_case(self):
        for what, rel, text, found in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                tree(root, rel, text)
                code, out = run(root)
                self.assertEqual(findings(out, rel), found, out)
                self.assertEqual(code, 1 if found else 0, out)


if __name__ == "__main__":
    unittest.main()
