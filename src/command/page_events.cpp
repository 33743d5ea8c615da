/*
 * Sends named events with a JSON payload to the pages and then to the native listeners. Every
 * overload ends in emit_text; those taking a HostLink first borrow the host through it, so the
 * host cannot finish closing the link in the middle of an event. The two factories at the end wrap
 * this path as callbacks that swallow every failure.
 */
#include "command/page_events.hpp"

#include <exception>

#include "command/host.hpp"
#include "command/ipc_protocol.hpp"
#include "util/error.hpp"

namespace pmf::command {

namespace {

bool event_name_ok(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void emit_text(Host& app, std::string_view event, const std::string& payload) {
  // Checked before anything is sent, so a bad name reaches neither the pages nor the listeners.
  if (!event_name_ok(event)) throw util::Error("invalid page event name " + std::string(event));
  app.broadcast_page_message(ipc::event_message(event, payload));
  app.notify_native_listeners(event, payload);
}

}  // namespace

void emit_page_event(Host& app, std::string_view event, const util::Json& payload) {
  emit_text(app, event, ipc::to_text(payload));
}
void emit_page_event(Host& app, std::string_view event, const util::OrderedJson& payload) {
  emit_text(app, event, ipc::to_text(payload));
}
void emit_page_event(HostLink& link, std::string_view event, const util::Json& payload) {
  // On a closed link the lambda does not run and the event is dropped silently, as the result of
  // with is ignored. An exception from the emit still reaches the caller.
  link.with([&](Host& app) { emit_page_event(app, event, payload); });
}
void emit_page_event(HostLink& link, std::string_view event, const util::OrderedJson& payload) {
  link.with([&](Host& app) { emit_page_event(app, event, payload); });
}

std::string_view transfers_event_name(const TransfersEvent& event) {
  return std::holds_alternative<TransfersChanged>(event) ? events::kTransfersChanged : events::kDownloadDestUnavailable;
}

util::OrderedJson transfers_event_payload(const TransfersEvent& event) {
  util::OrderedJson out = util::OrderedJson::object();
  if (auto* changed = std::get_if<TransfersChanged>(&event)) {
    // Set before the loop, so an empty change is sent as an empty array and not as a missing key.
    out["ids"] = util::OrderedJson::array();
    for (auto id : changed->ids) out["ids"].push_back(id);
  } else {
    const auto& d = std::get<DownloadDestUnavailable>(event);
    out["code"] = code_text(d.code);
    out["dest"] = d.dest;
    out["kind"] = d.kind;
  }
  return out;
}

TransfersSink make_transfers_sink(std::shared_ptr<HostLink> link) {
  // The callback shares ownership of the link, so it may be called after the host has ended and
  // then finds the link closed.
  return [link = std::move(link)](const TransfersEvent& event) {
    try {
      emit_page_event(*link, transfers_event_name(event), transfers_event_payload(event));
    } catch (...) {
      // The ledger does not wait for or hear about the page.
    }
  };
}

SubmissionStatusPublisher make_submission_status_publisher(std::shared_ptr<HostLink> link) {
  return [link = std::move(link)](const util::OrderedJson& status) {
    try {
      emit_page_event(*link, events::kPluginSubmission, status);
    } catch (...) {
      // No page to tell (the window is gone): nothing to do.
    }
  };
}

}  // namespace pmf::command
