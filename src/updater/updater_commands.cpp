/*
 * Runs one updater command as a task on the shared runtime and answers its call from there. The
 * commands build on each other through one process-wide session guarded by a mutex: check records
 * the offer, download stores the verified bytes, install unpacks those and restarts into the new
 * executable. An exception thrown in the command steps becomes a failed answer.
 */
#include "updater/updater_commands.hpp"

#include <unistd.h>

#include <exception>
#include <mutex>

#include "command/cmd_error.hpp"
#include "config/app_config.hpp"
#include "updater/updater.hpp"
#include "util/error.hpp"
#include "util/http/client.hpp"
#include "util/runtime.hpp"

namespace pmf::updater {

namespace {

struct Session {
  std::mutex mu;
  std::optional<UpdateInfo> offered;   // the last check's answer
  std::optional<std::string> package;  // downloaded and verified
};

Session& session() {
  static Session s;
  return s;
}

const util::http::Client& client() {
  static const util::http::Client c = util::http::build_shared_http_client();
  return c;
}

std::filesystem::path own_executable() { return std::filesystem::read_symlink("/proc/self/exe"); }

}  // namespace

void run_updater_command(command::Host&, command::CommandCall& call, std::string_view command) {
  // The task may run after this function has returned, so it owns the call and a copy of the
  // command's text.
  auto owned = std::make_shared<command::CommandCall>(std::move(call));
  std::string cmd(command);
  util::Runtime::shared().spawn([owned, cmd] {
    auto& s = session();
    auto settings = config::updater_settings();
    // The API host of this run (the local farm's when PMF_API_HOST names it).
    settings.endpoints = {config::api_base() + "/updates/{{target}}/{{arch}}?current_version={{current_version}}"};
    std::string version = config::app_config().version;
    try {
      if (cmd == "check") {
        auto u = check_update(client(), settings, version);
        std::lock_guard l(s.mu);
        s.offered = u;
        // Drops bytes fetched for an earlier offer, so an install after this check needs a new
        // download.
        s.package.reset();
        if (!u) return owned->answer({true, util::Json(nullptr)});
        owned->answer(
            {true,
             util::Json{{"currentVersion", version}, {"version", u->version}, {"date", u->date}, {"body", u->body}}});
        return;
      }
      std::optional<UpdateInfo> offered;
      {
        // Copied out so that the lock is not held through the download.
        std::lock_guard l(s.mu);
        offered = s.offered;
      }
      if (!offered) throw util::Error("no update was offered: check first");
      if (cmd == "download" || cmd == "download_and_install") {
        std::string bytes = download_verified(client(), settings, *offered);
        std::lock_guard l(s.mu);
        s.package = std::move(bytes);
      }
      if (cmd == "install" || cmd == "download_and_install") {
        std::string bytes;
        {
          std::lock_guard l(s.mu);
          if (!s.package) throw util::Error("no verified package: download first");
          bytes = *s.package;
        }
        // Read before the install: once the running file is replaced, Linux reports this link with
        // " (deleted)" appended.
        auto exe = own_executable();
        install_package(bytes, exe.parent_path());
        // Answered first, as restart_into ends this process.
        owned->answer({true, util::Json(nullptr)});
        restart_into(exe);
      }
      // Install commands never get here; with an offer present, download and unknown names do.
      if (cmd != "download") throw util::Error("unknown updater command " + cmd);
      owned->answer({true, util::Json(nullptr)});
    } catch (...) {
      owned->answer({false, command::failure_answer(std::current_exception()).to_json()});
    }
  });
}

}  // namespace pmf::updater
