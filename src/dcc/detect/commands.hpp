#pragma once
// The page's detection commands, as typed bodies: the scan (dcc_detect),
// the cached list (dcc_detect_cached), a folder added by hand
// (dcc_browse_for_dcc) and the support windows (dcc_farm_support). Failures
// travel as exceptions (CmdError, or a context chain that becomes
// "internal").
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "dcc/auto_manage_report.hpp"
#include "dcc/host.hpp"
#include "state/dcc_store.hpp"
#include "util/json.hpp"

namespace pmf::api {
class ApiClient;
}
namespace pmf::context {
class AppContext;
}

namespace pmf::dcc::detect {

// What a scan does besides detecting, given by the plug-in install layer
// above this one: the deferred-install pass (installs applied) and the
// request for an automatic management run. Either may be empty.
using DeferredPass = std::function<std::uint64_t(const DccHost&, const state::DccStore&)>;
struct ScanFollowUps {
  DeferredPass deferred_pass;
  std::function<void(dcc::AutoManageTrigger)> request_auto_manage;
};

// Scans the machine and folds what it found into the cache: found rows
// upserted at the scan's time; with `count_unseen` the others are counted
// unseen (hidden at two), as the page's scan does (a scan that found nothing
// changes nothing). Answers the number found. Throws CmdError
// "dcc.scan-join" when the scan itself ends by a fault (the cache is as it
// was). Two refreshes never overlap: the second waits.
std::size_t refresh_detection_cache(const state::DccStore& store, const DccHost& host, bool count_unseen);

// Scans, folds the result into the cache, runs the deferred-install pass,
// answers every visible cached installation's view, then asks for an
// automatic management run (after_scan). Two scans never overlap: the
// second waits. `api`: the farm client, none before the sign-in work.
util::OrderedJson dcc_detect(const api::ApiClient* api, const state::DccStore& store, const DccHost& host,
                             const ScanFollowUps& follow_ups);

// The visible cached installations' views; scans and writes nothing.
util::OrderedJson dcc_detect_cached(context::AppContext& ctx, const DccHost& host);

// Stores the folder as a pinned row and answers its view. The folder's name
// carries the version; with `must_exist` true the folder must be there.
util::OrderedJson dcc_browse_for_dcc(context::AppContext& ctx, const DccHost& host, const std::string& dcc,
                                     const std::string& path, std::optional<bool> must_exist);

// The five support windows in kind order; never fails.
util::OrderedJson dcc_farm_support();

}  // namespace pmf::dcc::detect
