#pragma once
// The page's plug-in commands as typed bodies. Each checks "dcc" before
// "version", hands blocking work to a worker, and fails with a CmdError.
#include <cstdint>
#include <string>

#include "dcc/host.hpp"
#include "dcc/install/auto_manage.hpp"
#include "dcc/install/uninstall.hpp"
#include "util/json.hpp"

namespace pmf::context {
class AppContext;
}

namespace pmf::dcc::install {

// dcc_detect as the page calls it: the scan with this layer's deferred
// pass, then an after_scan request to the queue.
util::OrderedJson dcc_detect_for_page(context::AppContext& ctx, const AutoManageApp& app);

// "installed" or "deferred".
std::string dcc_install_plugin(context::AppContext& ctx, const DccHost& host, const std::string& dcc,
                               const std::string& version, bool confirm);
// Never confirms: outside the support window it always answers "dcc.needs-confirm".
std::string dcc_reinstall_plugin(context::AppContext& ctx, const DccHost& host, const std::string& dcc,
                                 const std::string& version);
// "Healthy", "Missing", "Corrupt" or "Outdated": the verdict before the repair.
std::string dcc_repair_plugin(context::AppContext& ctx, const DccHost& host, const std::string& dcc,
                              const std::string& version);
// The seven-key report; "dcc.running" while the DCC runs.
util::OrderedJson dcc_uninstall_plugin(context::AppContext& ctx, const DccHost& host, const std::string& dcc,
                                       const std::string& version);
util::OrderedJson write_uninstall_report(const UninstallReport& r);
// Interrupted installs settled plus deferred installs finished.
std::uint64_t dcc_install_resume_all(context::AppContext& ctx, const DccHost& host);
// Stores the flag of one installation; switching on marks every row of a
// shared plug-in folder's DCC and asks for a remanage run of this one.
void dcc_set_managed(context::AppContext& ctx, const AutoManageApp& app, const std::string& dcc,
                     const std::string& version, const std::string& install_path, bool managed);

// scope "full" (toggle_on) or "update_all": the reports of every run the
// call's dispatch made ([] while another run goes on).
util::OrderedJson dcc_auto_manage_run(const AutoManageApp& app, const std::string& scope);
bool dcc_auto_manage_running(const AutoManageApp& app);
void auto_manage_intro_ack(context::AppContext& ctx);

}  // namespace pmf::dcc::install
