/*
 * Sends the application's events to the page and to native listeners, and reads the signed-in
 * user's number out of an account key. Both emit overloads turn their payload into text and share
 * one path that checks the name, broadcasts to the page and then notifies the native listeners.
 * The sink and the status publisher hold the App by reference, so it must outlive them, and they
 * swallow exceptions so that a failed emit does not reach the code that reported the event.
 */
#include "app/page_events.hpp"

#include <charconv>
#include <exception>

#include "app/app.hpp"
#include "app/ipc_protocol.hpp"
#include "platform/desktop.hpp"
#include "util/error.hpp"

namespace pmf::app {

namespace {

bool event_name_ok(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The name is checked first, so a bad one throws before the page or a native listener has received
// anything. The same payload text goes to both.
void emit_text(App& app, std::string_view event, const std::string& payload) {
  if (!event_name_ok(event)) throw Error("invalid page event name " + std::string(event));
  app.desktop().broadcast_page_message(ipc::event_message(event, payload));
  app.notify_native_listeners(event, payload);
}

}  // namespace

void emit_page_event(App& app, std::string_view event, const Json& payload) {
  emit_text(app, event, ipc::to_text(payload));
}
void emit_page_event(App& app, std::string_view event, const OrderedJson& payload) {
  emit_text(app, event, ipc::to_text(payload));
}

std::string_view transfers_event_name(const TransfersEvent& event) {
  return std::holds_alternative<TransfersChanged>(event) ? events::kTransfersChanged
                                                          : events::kDownloadDestUnavailable;
}

// The "ids" key is present even when no transfer is listed, as an empty array.
OrderedJson transfers_event_payload(const TransfersEvent& event) {
  OrderedJson out = OrderedJson::object();
  if (auto* changed = std::get_if<TransfersChanged>(&event)) {
    out["ids"] = OrderedJson::array();
    for (auto id : changed->ids) out["ids"].push_back(id);
  } else {
    const auto& d = std::get<DownloadDestUnavailable>(event);
    out["code"] = d.code;
    out["dest"] = d.dest;
    out["kind"] = d.kind;
  }
  return out;
}

TransfersSink make_transfers_sink(App& app) {
  return [&app](const TransfersEvent& event) {
    try {
      emit_page_event(app, transfers_event_name(event), transfers_event_payload(event));
    } catch (...) {
      // The ledger does not wait for or hear about the page.
    }
  };
}

SubmissionStatusPublisher make_submission_status_publisher(App& app) {
  return [&app](const OrderedJson& status) {
    try {
      emit_page_event(app, events::kPluginSubmission, status);
    } catch (...) {
    }
  };
}

// There is no user when the source is unset, when it yields no key, or when the key does not
// parse.
SignedInUserProvider make_signed_in_user_provider(AccountKeySource account_key) {
  return [source = std::move(account_key)]() -> std::optional<std::int64_t> {
    if (!source) return std::nullopt;
    auto key = source();
    if (!key) return std::nullopt;
    return parse_sub_user_id(*key);
  };
}

// Accepts "sub:" followed by an optional sign and decimal digits: "sub:42" gives 42 and "sub:-7"
// gives -7, while "sub:", "sub:-" and "sub:1a" give no value.
std::optional<std::int64_t> parse_sub_user_id(std::string_view key) {
  constexpr std::string_view prefix = "sub:";
  if (!key.starts_with(prefix)) return std::nullopt;
  std::string_view rest = key.substr(prefix.size());
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::nullopt;
  for (char c : rest)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse with the sign so that INT64_MIN fits.
  std::string text = negative ? "-" + std::string(rest) : std::string(rest);
  std::int64_t v = 0;
  // from_chars understands a leading minus but not a plus, which is why the plus was dropped
  // above. A number beyond 64 bits is reported through ec and gives no value instead of wrapping.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace pmf::app
