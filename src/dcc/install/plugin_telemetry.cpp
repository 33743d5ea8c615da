/*
 * Turns the installations of a scan into a sorted, capped list of rows and posts it to the farm
 * from a detached task. Each send carries the switch generation it started under; a switch raises
 * the generation and stops the sends registered in flight, which then end as cancelled. Sends take
 * turns on the last accepted snapshot through a ticket queue, and hold it across the request, so a
 * repeat is compared with a finished result. The switch, the queue, the in-flight list and that
 * snapshot share one mutex, which is not held during the request.
 */
#include "dcc/install/plugin_telemetry.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <shared_mutex>

#include "api/client.hpp"
#include "command/cmd_error.hpp"
#include "dcc/marker.hpp"
#include "log/log.hpp"
#include "state/app_settings.hpp"
#include "util/digest.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"

namespace pmf::dcc::install {

namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib::dcc::plugin_telemetry";
constexpr std::string_view kPath = "/desktop/plugin-states";

// Decides which of two rows for the same dcc and version is kept when both or neither carry a
// plug-in version; the higher rank wins.
int state_rank(detect::PluginState s) {
  switch (s) {
    case detect::PluginState::up_to_date:
      return 6;
    case detect::PluginState::update_available:
      return 5;
    case detect::PluginState::waiting_restart:
      return 4;
    case detect::PluginState::needs_repair:
      return 3;
    case detect::PluginState::not_installed:
      return 2;
    case detect::PluginState::unmanaged:
      return 1;
    case detect::PluginState::unsupported:
      return 0;
  }
  return 0;
}

// 1 to 16 characters, each one of `extra`, a-z or 0-9 (any other byte,
// upper case and non-ASCII included, refuses).
bool charset_ok(std::string_view s, std::string_view extra) {
  if (s.empty() || s.size() > 16) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || extra.find(c) != std::string_view::npos)) return false;
  return true;
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): a two-byte é counts as one.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// The token is copied out under the shared lock, so the lock is not held while the request runs.
std::optional<std::string> cached_access_token(const api::ApiClient& api) {
  std::shared_lock l(api.tokens().access_mu);
  return api.tokens().access_cache;
}

void log_outcome(const SnapshotOutcome& o) {
  using K = SnapshotOutcome::Kind;
  switch (o.kind) {
    case K::sent:
      log::info(kLogTarget, "plugin-state snapshot sent");
      break;
    case K::unchanged:
      log::debug(kLogTarget, "plugin-state snapshot unchanged — not re-sent");
      break;
    case K::signed_out:
      log::debug(kLogTarget, "plugin-state snapshot skipped — signed out");
      break;
    case K::cancelled:
      log::info(kLogTarget, "plugin-state snapshot cancelled — sharing was switched");
      break;
    case K::not_sent:
      log::info(kLogTarget, "plugin-state snapshot not sent", {log::display("error", o.reason)});
      break;
  }
}

SnapshotOutcome not_sent(std::string reason) { return {SnapshotOutcome::Kind::not_sent, std::move(reason)}; }
SnapshotOutcome cancelled() { return {SnapshotOutcome::Kind::cancelled, {}}; }

}  // namespace

// A send in flight: its stop source is triggered by any switch (and at
// once when the switch already moved past its generation).
class SendRegistration {
 public:
  SendRegistration(PluginTelemetry& t, std::uint64_t generation) : t_(t) {
    std::lock_guard l(t_.mu_);
    // The copy put in the list shares its stop state with source_, so a stop requested through
    // either one reaches the token.
    t_.inflight_.emplace_back(generation, source_);
    // Registering and comparing happen under one lock: a switch either finds this entry and stops
    // it, or has already raised the generation and is noticed here.
    if (t_.switch_.generation != generation) source_.request_stop();
  }
  ~SendRegistration() {
    std::lock_guard l(t_.mu_);
    auto& v = t_.inflight_;
    // Stop sources compare equal only when they share a stop state, so another send of the same
    // generation stays listed.
    v.erase(std::remove_if(v.begin(), v.end(), [&](const auto& e) { return e.second == source_; }), v.end());
  }
  std::stop_token token() const { return source_.get_token(); }

 private:
  PluginTelemetry& t_;
  std::stop_source source_;
};

// Holds last_sent from its turn until destroyed; a stop while waiting
// leaves the queue without ever holding it.
class PluginTelemetry::LastSentLock {
 public:
  LastSentLock(PluginTelemetry& t, std::stop_token stop) : t_(t) {
    std::unique_lock l(t_.mu_);
    const std::uint64_t ticket = t_.next_ticket_++;
    t_.queue_.push_back(ticket);
    // The wait answers the predicate's last value, so a ticket that is already at the front is
    // held even when a stop was requested; send_steps therefore checks the stop again.
    held_ = t_.cv_.wait(l, stop, [&] { return t_.queue_.front() == ticket; });
    if (!held_) {
      // The ticket may stand in the middle of the queue. Left there, it would reach the front with
      // nobody to pop it, and every later send would wait behind it.
      t_.queue_.erase(std::find(t_.queue_.begin(), t_.queue_.end(), ticket));
      l.unlock();
      t_.cv_.notify_all();
    }
  }
  ~LastSentLock() {
    if (!held_) return;
    {
      std::lock_guard l(t_.mu_);
      t_.queue_.pop_front();
    }
    // Ticket waiters and wait_switched share this condition variable, so waking just one thread
    // could wake the wrong one.
    t_.cv_.notify_all();
  }
  bool held() const { return held_; }
  // Only while held.
  LastSnapshot read() const {
    std::lock_guard l(t_.mu_);
    return t_.last_sent_;
  }
  void write(const LastSnapshot& v) {
    std::lock_guard l(t_.mu_);
    t_.last_sent_ = v;
  }

 private:
  PluginTelemetry& t_;
  bool held_ = false;
};

ShareSwitch PluginTelemetry::share_switch() const {
  std::lock_guard l(mu_);
  return switch_;
}

void PluginTelemetry::switch_sharing(bool on) {
  {
    std::lock_guard l(mu_);
    ++switch_.generation;
    switch_.sharing = on ? SharingState::on : SharingState::off;
    // Stop callbacks run on this thread while mu_ is held, so a callback on these tokens must not
    // take mu_.
    for (auto& [gen, source] : inflight_) source.request_stop();
  }
  cv_.notify_all();
}

bool PluginTelemetry::wait_switched(std::uint64_t generation, std::stop_token stop) const {
  std::unique_lock l(mu_);
  return cv_.wait(l, stop, [&] { return switch_.generation != generation; });
}

PluginTelemetry::LastSnapshot PluginTelemetry::last_sent_copy() const {
  std::lock_guard l(mu_);
  return last_sent_;
}

std::string format_plugin_state_line(const detect::DccInstallationView& v) {
  return "plugin-state dcc=" + v.row.dcc + " ver=" + v.row.version +
         " state=" + std::string(detect::plugin_state_text(v.plugin.state)) +
         " plugin=" + v.plugin.installed_version.value_or("-") + " dir=" + v.plugin.plugin_dir.value_or("-");
}

CollectedPluginStates collect_plugin_states(const std::vector<detect::DccInstallationView>& views) {
  CollectedPluginStates out;
  for (const auto& v : views) {
    const std::string& dcc = v.row.dcc;
    const std::string& version = v.row.version;
    // For example, version "2024.1" passes, while "2024 SP1" is refused for its space and
    // capitals.
    if (!charset_ok(dcc, "") || !charset_ok(version, "._-")) {
      out.refused.emplace_back(dcc, version);
      continue;
    }
    PluginStateRow row{dcc, version, v.plugin.state, std::nullopt};
    // A version of 33 characters or more is dropped but its row stays, and is then treated as
    // having no version.
    if (v.plugin.installed_version && char_count(*v.plugin.installed_version) <= 32)
      row.plugin_version = v.plugin.installed_version;
    auto same = std::find_if(out.rows.begin(), out.rows.end(), [&](const PluginStateRow& r) {
      return r.dcc == row.dcc && r.dcc_version == row.dcc_version;
    });
    if (same == out.rows.end()) {
      out.rows.push_back(std::move(row));
      continue;
    }
    const bool kept_has = same->plugin_version.has_value(), new_has = row.plugin_version.has_value();
    // A known plug-in version outweighs the state: needs_repair with a version beats up_to_date
    // without one. Otherwise the rank decides, and on a tie the row met first stays.
    if (kept_has != new_has) {
      if (new_has) *same = std::move(row);
    } else if (state_rank(row.plugin_state) > state_rank(same->plugin_state)) {
      *same = std::move(row);
    }
  }
  // The sort comes before the cap, so what is cut depends on dcc and version and not on scan
  // order: of 35 rows the last 3 go. Rows whose versions compare equal keep the order met.
  std::stable_sort(out.rows.begin(), out.rows.end(), [](const PluginStateRow& a, const PluginStateRow& b) {
    if (a.dcc != b.dcc) return a.dcc < b.dcc;
    return compare_versions(a.dcc_version, b.dcc_version) < 0;
  });
  if (out.rows.size() > kMaxSnapshotRows) {
    out.dropped = out.rows.size() - kMaxSnapshotRows;
    out.rows.resize(kMaxSnapshotRows);
  }
  return out;
}

// The digest in send_steps is taken over this exact text, so a change in key order or format makes
// an otherwise unchanged snapshot count as new.
std::string serialize_plugin_snapshot(const std::string& install_id, const std::vector<PluginStateRow>& rows) {
  util::OrderedJson o;
  o["install_id"] = install_id;
  o["app_version"] = PMF_VERSION;
  o["os"] = "windows";
  util::OrderedJson states = util::OrderedJson::array();
  for (const auto& r : rows) {
    util::OrderedJson s;
    s["dcc"] = r.dcc;
    s["dcc_version"] = r.dcc_version;
    s["plugin_state"] = detect::plugin_state_text(r.plugin_state);
    s["plugin_version"] = r.plugin_version ? util::OrderedJson(*r.plugin_version) : util::OrderedJson(nullptr);
    states.push_back(std::move(s));
  }
  o["states"] = std::move(states);
  return o.dump();
}

bool sharing_enabled(const state::AppSettingsStore& settings, const PluginTelemetry& t, std::uint64_t generation) {
  const ShareSwitch s = t.share_switch();
  // A stale generation is refused before anything else, even if sharing is on again by now. The
  // store is read only while the switch is undecided.
  if (s.generation != generation) return false;
  if (s.sharing != SharingState::undecided) return s.sharing == SharingState::on;
  return settings.load_app_settings().share_plugin_status;
}

std::string get_or_create_install_id(const state::AppSettingsStore& settings) {
  if (auto id = settings.get_app_setting("install_id")) return *id;
  unsigned char b[16];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on until all 16 are filled.
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw util::Error(std::string("getrandom: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  // Sets the version and variant bits of a version-4 UUID: 0xAB in byte 6 becomes 0x4B, and 0xFF
  // in byte 8 becomes 0xBF.
  b[6] = static_cast<unsigned char>(0x40 | (b[6] & 0x0F));
  b[8] = static_cast<unsigned char>(0x80 | (b[8] & 0x3F));
  const std::string hex = util::hex_lower(b, sizeof b);
  // The 32 hex digits are cut into groups of 8, 4, 4, 4 and 12.
  const std::string id = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
                         "-" + hex.substr(20);
  util::with_context("insert install_id", [&] { settings.insert_app_setting_if_absent("install_id", id); });
  // Another caller may have inserted its id first, in which case ours was not stored. Reading back
  // makes both answer the same id.
  auto stored = settings.get_app_setting("install_id");
  if (!stored) throw util::Error("install_id missing right after insert");
  return *stored;
}

namespace {

SnapshotOutcome send_steps(const std::vector<PluginStateRow>& rows, const api::ApiClient& api,
                           const state::AppSettingsStore& settings, PluginTelemetry& t, std::uint64_t generation,
                           std::stop_token stop) {
  // The switch is looked at first at every step: a switch cancels.
  try {
    if (stop.stop_requested() || !sharing_enabled(settings, t, generation)) return cancelled();
  } catch (const std::exception& e) {
    return not_sent("settings: " + util::error_chain_text(e));
  }
  // Checked before the installation id is made, so a signed-out run does not create one.
  const auto account = api.cached_account_key();
  if (!account) return {SnapshotOutcome::Kind::signed_out, {}};
  std::string id;
  try {
    id = get_or_create_install_id(settings);
  } catch (const std::exception& e) {
    return not_sent("install_id: " + util::error_chain_text(e));
  }
  std::string body;
  try {
    body = serialize_plugin_snapshot(id, rows);
  } catch (const std::exception& e) {
    return not_sent(std::string("serialize: ") + e.what());
  }
  // The digest covers the account, a zero byte, the generation as 8 bytes with the lowest first
  // (258 gives 02 01 and six zeros) and the body. A different account or any switch thus makes the
  // same rows count as new.
  std::string material = *account;
  material.push_back('\0');
  for (int i = 0; i < 8; ++i) material.push_back(static_cast<char>((generation >> (8 * i)) & 0xFF));
  material += body;
  const util::Sha256 digest = util::sha256(material);

  if (stop.stop_requested()) return cancelled();
  // Held until this function returns, the request included. Of two identical sends at once, the
  // second waits and then finds the first one's digest; if the first failed, it sends itself.
  PluginTelemetry::LastSentLock lock(t, stop);
  if (!lock.held() || stop.stop_requested()) return cancelled();
  PluginTelemetry::LastSnapshot last = lock.read();
  if (last.sent_at && std::equal(last.digest.begin(), last.digest.end(), digest.begin())) {
    const auto now = t.monotonic();
    // The same digest is held back at 86,399 seconds and sent again at 86,400. A clock reading
    // before sent_at also counts as recent.
    if (now < *last.sent_at || now - *last.sent_at < kSnapshotDedupe) return {SnapshotOutcome::Kind::unchanged, {}};
  }
  // Looked up after the comparison, so an unchanged snapshot is reported as such even without a
  // token.
  const auto token = cached_access_token(api);
  if (!token)
    return not_sent(
        command::CmdError(command::Code::auth_no_token, "no cached access token — plugin-state snapshot not sent")
            .text());
  util::http::Request req;
  req.method = "POST";
  req.url = api.base_url() + std::string(kPath);
  req.headers.push_back(util::http::secret_header("Authorization", "Bearer " + *token));
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = std::move(body);
  req.timeout = t.request_timeout;
  req.stop = stop;
  util::http::Response resp;
  try {
    resp = api.http().send(req);
  } catch (const std::exception& e) {
    // A stopped request may surface as an exception; it is reported as cancelled, not as a send
    // failure.
    if (stop.stop_requested()) return cancelled();
    return not_sent("POST " + std::string(kPath) + ": " + util::error_chain_text(e));
  }
  // The farm may already have taken this snapshot, but it is not recorded, so it will not hold
  // back a later send.
  if (stop.stop_requested()) return cancelled();
  try {
    api::check_response_status(resp);
  } catch (const std::exception& e) {
    return not_sent(util::error_chain_text(e));
  }
  // Recorded only after the status check passed; a failed send leaves the earlier snapshot in
  // place and the next run tries again.
  std::copy(digest.begin(), digest.end(), last.digest.begin());
  last.sent_at = t.monotonic();
  lock.write(last);
  return {SnapshotOutcome::Kind::sent, {}};
}

}  // namespace

SnapshotOutcome send_plugin_state_snapshot(const std::vector<PluginStateRow>& rows, const api::ApiClient& api,
                                           const state::AppSettingsStore& settings, PluginTelemetry& t,
                                           std::uint64_t generation) {
  SnapshotOutcome o;
  {
    // The inner scope ends the registration before the outcome is told, so a switch made from
    // on_outcome no longer touches this send.
    SendRegistration reg(t, generation);
    o = send_steps(rows, api, settings, t, generation, reg.token());
  }
  log_outcome(o);
  if (t.on_outcome) {
    try {
      t.on_outcome(o);
    } catch (...) {
      // An observer's failure; the outcome is logged above.
    }
  }
  return o;
}

void start_plugin_state_snapshot(const std::shared_ptr<PluginTelemetry>& telemetry,
                                 const std::shared_ptr<api::ApiClient>& api, const state::AppSettingsStore& settings,
                                 const std::vector<detect::DccInstallationView>& views) {
  for (const auto& v : views) log::info(kLogTarget, format_plugin_state_line(v));
  if (!telemetry || !api) return;
  // Read before the settings and carried into the task: a switch at any moment after this makes
  // the generation stale, and the send is cancelled.
  const std::uint64_t generation = telemetry->share_switch().generation;
  try {
    if (!sharing_enabled(settings, *telemetry, generation)) {
      log::debug(kLogTarget, "plugin-state snapshot not sent — sharing is turned off");
      return;
    }
  } catch (const std::exception& e) {
    log::info(kLogTarget, "plugin-state snapshot not sent — settings unreadable",
              {log::display("error", util::error_chain_text(e))});
    return;
  }
  CollectedPluginStates c = collect_plugin_states(views);
  // The flag is set only when something was refused, so the warning appears once per telemetry
  // object, at the first such run.
  if (!c.refused.empty() && !telemetry->refused_rows_warned.exchange(true)) {
    std::string list;
    for (const auto& [d, ver] : c.refused) list += (list.empty() ? "" : ", ") + ("(" + d + ", " + ver + ")");
    log::warn(kLogTarget,
              "plugin-state rows the server would refuse (dcc / version charset) — left out of the snapshot",
              {log::display("rejected", list)});
  }
  if (c.dropped > 0 && !telemetry->row_cap_warned.exchange(true))
    log::warn(
        kLogTarget,
        "plugin-state snapshot has more DCC versions than the server accepts — sending the first 32 (by DCC, version)",
        {log::num("kept", std::uint64_t{kMaxSnapshotRows}), log::num("dropped", c.dropped)});
  // The task owns its rows and copies of the settings store and both shared pointers, so it can
  // outlive this call. An empty row list is sent too, as an empty states array.
  util::Runtime::shared().spawn([rows = std::move(c.rows), api, settings, telemetry, generation] {
    (void)send_plugin_state_snapshot(rows, *api, settings, *telemetry, generation);
  });
}

}  // namespace pmf::dcc::install
