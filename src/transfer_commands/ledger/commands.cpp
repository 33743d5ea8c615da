/*
 * Serves the recorded transfers history as JSON and hands marks on its rows back to the recorder.
 * The reading calls need the recorder's store first, then an owner from transfers_owner_id, and
 * they query by that owner. When either is missing the list calls answer an empty array, while
 * transfer_keys throws. The listing lays the recorder's live figures over the stored rows before
 * view_of shapes them. The marking calls only send a message, and answer null even when the
 * recorder is not recording.
 */
#include "transfer_commands/ledger/commands.hpp"

#include <cmath>

#include "api/client.hpp"
#include "auth/claims.hpp"
#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "transfers/recorder.hpp"
#include "transfers/store.hpp"

namespace pmf::transfer_commands::ledger {

using namespace transfers;

namespace {

// Both the limit when the filter names none and the ceiling on one it does name.
constexpr std::uint32_t kMaxRows = 200;

// "+12" / "-3" / "42"; anything else, or an overflow, is no number.
std::optional<std::int64_t> parse_owner_number(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  // Stops empty text and a lone sign, neither of which has a digit to read.
  if (i >= s.size()) return std::nullopt;
  std::uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (v > static_cast<std::uint64_t>(INT64_MAX) + (neg ? 1u : 0u)) return std::nullopt;
  }
  // INT64_MIN is returned by itself: its magnitude, 9223372036854775808, is one more than a signed
  // 64-bit value can hold, so it cannot be cast first and negated after.
  if (neg) return v == static_cast<std::uint64_t>(INT64_MAX) + 1u ? INT64_MIN : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

command::CmdError bad_filter(const std::string& reason) {
  return command::CmdError(command::Code::invalid_args,
                           "invalid args `filter` for command `transfers_list`: " + reason);
}

// A field set to null reads the same as one left out, so {"limit": null} gets the default limit.
// The pointer leads into `filter` and is good only as long as that is.
const util::Json* member(const util::Json& filter, const char* name) {
  if (!filter.is_object()) return nullptr;
  auto it = filter.find(name);
  if (it == filter.end() || it->is_null()) return nullptr;
  return &*it;
}

// An absent value becomes an explicit null, so the field itself stays in the answer.
util::OrderedJson opt_json(const std::optional<std::string>& v) {
  return v ? util::OrderedJson(*v) : util::OrderedJson(nullptr);
}
util::OrderedJson opt_json(const std::optional<std::int64_t>& v) {
  return v ? util::OrderedJson(*v) : util::OrderedJson(nullptr);
}

util::OrderedJson view_of(const TransferRow& r) {
  util::OrderedJson o;
  o["id"] = r.id;
  o["kind"] = r.kind;
  o["engineId"] = opt_json(r.engine_id);
  o["backendJobId"] = opt_json(r.backend_job_id);
  o["label"] = opt_json(r.label);
  o["prefix"] = opt_json(r.prefix);
  o["dest"] = opt_json(r.dest);
  o["bytesTotal"] = r.bytes_total;
  o["bytesDone"] = r.bytes_done;
  o["filesTotal"] = r.files_total;
  o["filesDone"] = r.files_done;
  o["filesFailed"] = r.files_failed;
  o["state"] = state::transfer_state_text(r.state);
  o["paused"] = r.paused;
  // A row an earlier version stored may name its reason by a former code.
  o["reasonCode"] =
      r.reason_code ? util::OrderedJson(command::current_code_text(*r.reason_code)) : util::OrderedJson(nullptr);
  // The values the reason's words need; left out when it has none.
  if (r.reason_params) {
    // Parsed without exceptions: text that is not JSON gives a discarded value, which is no
    // object, so the field is left out and the rest of the row still goes out.
    auto params = util::OrderedJson::parse(*r.reason_params, nullptr, false);
    if (params.is_object()) o["reasonParams"] = std::move(params);
  }
  o["startedAt"] = r.started_at;
  o["updatedAt"] = opt_json(r.updated_at);
  o["finishedAt"] = opt_json(r.finished_at);
  if (r.live) {
    util::OrderedJson l;
    // JSON has no form for infinity or NaN, so a rate that is not finite goes out as null. The
    // remaining time below does the same, and also when it is negative.
    l["bytesPerSec"] =
        std::isfinite(r.live->bytes_per_sec) ? util::OrderedJson(r.live->bytes_per_sec) : util::OrderedJson(nullptr);
    l["etaSeconds"] = std::isfinite(r.live->eta_seconds) && r.live->eta_seconds >= 0
                          ? util::OrderedJson(r.live->eta_seconds)
                          : util::OrderedJson(nullptr);
    l["currentFile"] = r.live->current_file;
    l["lastProgressAt"] = r.live->last_progress_at;
    l["waiting"] = r.live->waiting;
    l["waitingStorage"] = r.live->waiting_storage;
    o["live"] = std::move(l);
  } else {
    o["live"] = nullptr;
  }
  o["target"] = opt_json(r.target);
  o["guideSeen"] = r.guide_seen;
  return o;
}

// Every refusal of transfer_keys carries this one code; only the message tells the cases apart.
command::CmdError keys_unavailable(std::string message) {
  return command::CmdError(command::Code::transfers_keys_unavailable, std::move(message));
}

}  // namespace

// Gives the recorder's session owner only while the API client has a current account that does not
// contradict it. A key starting with "sub:" must carry the same number as the owner; a key of
// another form has no number to compare, and the owner is taken as it is.
std::optional<std::string> transfers_owner_id(const TransfersRecorder& recorder, const api::ApiClient* api) {
  auto owner = recorder.session_owner();
  if (!owner) return std::nullopt;
  if (!api) return std::nullopt;
  auto key = api::current_account_key(*api);
  if (!key) return std::nullopt;
  if (key->rfind("sub:", 0) != 0) return owner;
  auto n = parse_owner_number(*owner);
  // Compared in the number's plain decimal form, so owner "+12" matches "sub:12", while an owner
  // that is not a number matches no such key.
  if (!n || key->substr(4) != std::to_string(*n)) return std::nullopt;
  return owner;
}

// Turns the recorder's events into the command layer's own types. The sink moves into the handler,
// which keeps it alive for later events; a destination the event lacks is passed on as empty text.
void install_transfers_sink(const TransfersRecorder& recorder, command::TransfersSink sink) {
  recorder.set_event_sink([sink = std::move(sink)](const RecorderEvent& e) {
    if (auto* c = std::get_if<ChangedIds>(&e)) {
      sink(command::TransfersChanged{c->ids});
    } else if (auto* d = std::get_if<DestUnavailable>(&e)) {
      sink(command::DownloadDestUnavailable{d->code, d->dest.value_or(""), d->kind});
    }
  });
}

// The whole filter is checked before the store or the owner is looked at, so a malformed one
// throws even when the answer would have been an empty list.
util::OrderedJson transfers_list(context::AppContext& ctx, const util::Json& filter) {
  if (!filter.is_object()) throw bad_filter("expected a JSON object");
  std::vector<std::string> kinds;
  if (auto* k = member(filter, "kinds")) {
    if (!k->is_array()) throw bad_filter("`kinds` must be a list of texts");
    for (const auto& v : *k) {
      if (!v.is_string()) throw bad_filter("`kinds` must be a list of texts");
      kinds.push_back(v.get<std::string>());
    }
  }
  std::optional<bool> active;
  if (auto* a = member(filter, "active")) {
    if (!a->is_boolean()) throw bad_filter("`active` must be a boolean");
    active = a->get<bool>();
  }
  std::optional<std::int64_t> since;
  if (auto* s = member(filter, "since")) {
    // An unsigned value above INT64_MAX, such as 9223372036854775808, is refused here because the
    // signed read below would turn it into a negative number.
    if (!s->is_number_integer() || (s->is_number_unsigned() && s->get<std::uint64_t>() > INT64_MAX))
      throw bad_filter("`since` must be a signed 64-bit integer");
    since = s->get<std::int64_t>();
  }
  std::uint32_t limit = kMaxRows;
  if (auto* l = member(filter, "limit")) {
    if (!l->is_number_integer() || (l->is_number_integer() && !l->is_number_unsigned() && l->get<std::int64_t>() < 0) ||
        l->get<std::uint64_t>() > UINT32_MAX)
      throw bad_filter("`limit` must be an unsigned 32-bit integer");
    // A larger limit is lowered, not refused: 500 becomes 200, while 50 stays 50.
    limit = std::min<std::uint32_t>(l->get<std::uint32_t>(), kMaxRows);
  }
  // Kinds of the right JSON type but an unknown name get their own error code, apart from the one
  // for a malformed filter.
  for (const auto& k : kinds)
    if (!transfer_kind_from_str(k))
      throw command::CmdError(command::Code::transfers_invalid_kind, "unknown transfer kind " + util::Json(k).dump());

  auto& rec = ctx.transfers_recorder;
  if (!rec.store()) return util::OrderedJson::array();
  auto owner = transfers_owner_id(ctx.transfers_recorder, ctx.api.get());
  if (!owner) return util::OrderedJson::array();

  std::vector<TransferRow> rows = rec.store()->list_transfers(*owner, {std::move(kinds), active, since, limit});
  auto live = rec.live();
  util::OrderedJson out = util::OrderedJson::array();
  for (auto& r : rows) {
    // A row with live figures shows those in place of the stored counts; its failed count and
    // state still come from the store.
    if (auto it = live.find(r.id); it != live.end()) {
      r.bytes_done = it->second.bytes_done;
      r.bytes_total = it->second.bytes_total;
      r.files_done = it->second.files_done;
      r.files_total = it->second.files_total;
      r.live = it->second;
    }
    out.push_back(view_of(r));
  }
  return out;
}

// Tells what a transfer was asked to fetch: a list of keys, or the whole folder. A row that fits
// neither answer throws, so the caller is not given a guess.
util::OrderedJson transfer_keys(context::AppContext& ctx, std::int64_t id) {
  auto& rec = ctx.transfers_recorder;
  if (!rec.store()) throw keys_unavailable("the transfers history is unavailable");
  auto owner = transfers_owner_id(ctx.transfers_recorder, ctx.api.get());
  if (!owner) throw keys_unavailable("signed out");
  auto row = rec.store()->select_transfer_entries(id, *owner);
  if (!row) throw keys_unavailable("no such transfer of this account");
  const std::string& kind = row->first;
  // none: no keys; empty optional inside: unreadable
  bool unreadable = false;
  std::optional<std::vector<std::string>> keys;
  if (row->second) {
    // Text that does not parse marks the row unreadable, but a valid document without a "keys"
    // member leaves `keys` unset, the same as a row with no text.
    util::Json doc = util::Json::parse(*row->second, nullptr, false);
    if (doc.is_discarded()) {
      unreadable = true;
    } else if (doc.is_object() && doc.contains("keys")) {
      const util::Json& k = doc["keys"];
      if (!k.is_array()) {
        unreadable = true;
      } else {
        keys.emplace();
        for (const auto& v : k) {
          if (!v.is_string()) {
            unreadable = true;
            break;
          }
          keys->push_back(v.get<std::string>());
        }
      }
    }
  }
  if (!unreadable && keys && !keys->empty() && (kind == "keys" || kind == "folder")) {
    util::OrderedJson o;
    o["kind"] = "keys";
    o["keys"] = *keys;
    return o;
  }
  // Only an unset list means the whole. An empty one, {"keys": []}, fails both tests and throws,
  // as does a "keys" row with no list at all.
  if (!unreadable && !keys && (kind == "folder" || kind == "output" || kind == "autodl")) {
    util::OrderedJson o;
    o["kind"] = "whole";
    return o;
  }
  throw keys_unavailable("a " + kind + " row whose asked keys cannot be read");
}

// All or nothing: one malformed entry empties the whole answer. [{"key": "a"}, {"key": 5}] gives
// [], not the first entry alone; a missing or null reason is allowed and goes out as null.
util::OrderedJson transfer_omitted(context::AppContext& ctx, std::int64_t id) {
  auto& rec = ctx.transfers_recorder;
  if (!rec.store()) return util::OrderedJson::array();
  auto owner = transfers_owner_id(ctx.transfers_recorder, ctx.api.get());
  if (!owner) return util::OrderedJson::array();
  auto text = rec.store()->select_upload_entries(id, *owner);
  if (!text) return util::OrderedJson::array();
  util::Json doc = util::Json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return util::OrderedJson::array();
  util::OrderedJson out = util::OrderedJson::array();
  auto it = doc.find("omitted");
  if (it == doc.end()) return out;
  if (!it->is_array()) return util::OrderedJson::array();
  for (const auto& v : *it) {
    if (!v.is_object() || !v.contains("key") || !v["key"].is_string()) return util::OrderedJson::array();
    util::OrderedJson o;
    o["key"] = v["key"].get<std::string>();
    auto r = v.find("reason");
    if (r != v.end() && !r->is_null() && !r->is_string()) return util::OrderedJson::array();
    o["reason"] = (r != v.end() && r->is_string())
                      ? util::OrderedJson(command::current_code_text(r->get_ref<const std::string&>()))
                      : util::OrderedJson(nullptr);
    out.push_back(std::move(o));
  }
  return out;
}

util::OrderedJson transfer_guide_seen(context::AppContext& ctx, std::int64_t id) {
  if (ctx.transfers_recorder.is_recording()) ctx.transfers_recorder.send(msg::GuideSeen{id});
  return nullptr;
}

util::OrderedJson transfer_set_target(context::AppContext& ctx, const std::string& engine_id,
                                      const std::string& target) {
  // White space is trimmed first and slashes after, so " /a/b/ " becomes "a/b". The view points
  // into `target`, and the text is copied only when it is sent.
  std::string_view t = target;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && ws(t.front())) t.remove_prefix(1);
  while (!t.empty() && ws(t.back())) t.remove_suffix(1);
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  // The length is counted in bytes, after trimming.
  bool ok = t.size() <= 1024 && t.find('\0') == std::string_view::npos && t.find('\\') == std::string_view::npos;
  // A target that trims to nothing, such as "/", skips the walk over its parts and is sent as
  // empty text.
  if (ok && !t.empty()) {
    std::size_t start = 0;
    for (;;) {
      auto end = t.find('/', start);
      auto part = t.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      // An empty part comes from a doubled slash, as in "a//b". "a/../b" is refused at its second
      // part, while a name such as "..a" passes, since whole parts are compared.
      if (part.empty() || part == "." || part == "..") {
        ok = false;
        break;
      }
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  // Thrown before the recorder is asked, so a bad target is reported even when nothing is being
  // recorded.
  if (!ok) throw command::CmdError(command::Code::transfers_bad_target, "target: not a folder of the space");
  if (ctx.transfers_recorder.is_recording()) ctx.transfers_recorder.send(msg::Target{engine_id, std::string(t)});
  return nullptr;
}

}  // namespace pmf::transfer_commands::ledger
