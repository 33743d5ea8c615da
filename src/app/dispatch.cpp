#include "app/dispatch.hpp"

#include <memory>
#include <variant>

#include "app/app.hpp"
#include "app/command_table.hpp"
#include "app/framework_commands.hpp"
#include "app/page_permissions.hpp"
#include "command/cmd_error.hpp"
#include "command/ipc_protocol.hpp"
#include "platform/desktop.hpp"

namespace pmf::app {

namespace {

// Decode, run, answer: the whole life of one registered call.
void run_call(App& app, const command::CommandSpec& spec, command::CommandCall& call) {
  const bool unavailable = spec.body == nullptr;
  std::variant<command::Args, command::ArgError> decoded;
  try {
    decoded = command::decode_args(spec.name, spec.args, call.args, call.bytes_payload, call.make_channel, app,
                                   /*resolve_managed=*/!unavailable);
  } catch (...) {
    // A decoder or channel factory that fails otherwise than with
    // ArgumentRefused: a fault of ours, not of the page's value.
    call.answer({false, command::into_command_error(std::current_exception()).to_json()});
    return;
  }
  if (auto* err = std::get_if<command::ArgError>(&decoded)) {
    call.answer({false, util::Json(command::invalid_args_text(spec.name, *err))});
    return;
  }
  if (unavailable) {
    call.answer(
        {false,
         command::CmdError(command::Code::internal, std::string(spec.name) + " is not available yet").to_json()});
    return;
  }
  command::CommandContext cx{app, call.window_label};
  command::CommandAnswer answer;
  try {
    answer = {true, spec.body(cx, std::get<command::Args>(decoded))};
  } catch (...) {
    answer = {false, command::failure_answer(std::current_exception()).to_json()};
  }
  call.answer(std::move(answer));
}

}  // namespace

bool invoke_handler(App& app, command::CommandCall call) {
  const command::CommandSpec* spec = find_command(call.name);
  if (spec == nullptr) return false;
  if (spec->synchronous) {
    run_call(app, *spec, call);
    return true;
  }
  auto owned = std::make_shared<command::CommandCall>(std::move(call));
  // A task of the application: the body borrows it until it returns.
  app.spawn([&app, spec, owned](std::stop_token) { run_call(app, *spec, *owned); });
  return true;
}

void handle_call(App& app, command::CommandCall call) {
  if (is_framework_command(call.name)) {
    if (!acl_allows(call.name, PageCaller{call.window_label, call.window_label, call.local_origin})) {
      call.answer({false, util::Json(acl_refusal_text(call.name))});
      return;
    }
    run_framework_command(app, call);
    return;
  }
  std::string name = call.name;
  auto answer = call.answer;
  // The application's commands reach files, accounts and links: only the
  // application's own page in the main window may call them.
  if (find_command(name) != nullptr && (!call.local_origin || call.window_label != "main")) {
    answer({false, util::Json(acl_refusal_text(name))});
    return;
  }
  // Before the context exists the page's calls wait (a start that asks the
  // user to free space or close another copy goes on after the answer).
  if (find_command(name) != nullptr && app.hold_call(call)) return;
  if (!invoke_handler(app, std::move(call))) answer({false, util::Json("Command " + name + " not found")});
}

bool page_message_is_heavy(const platform::PageMessage& message) {
  // A call's text this long takes the main loop a few milliseconds to read.
  constexpr std::size_t kHeavyBytes = 64 * 1024;
  return message.text.size() > kHeavyBytes ||
         std::string_view(message.text).substr(0, 48).find("\"piece\"") != std::string_view::npos;
}

void handle_page_message(App& app, const platform::PageMessage& message) {
  platform::Desktop& desktop = app.desktop();
  std::string label = message.window_label;
  // A reloaded page is another page: the pieces of the one before are not its.
  auto parsed = app.call_pieces().take(label + "#" + std::to_string(desktop.page_load(label)), message.text);
  if (std::holds_alternative<std::monostate>(parsed)) return;
  if (auto* bad = std::get_if<command::ipc::BadCallMessage>(&parsed)) {
    // Without an id there is nobody to answer; the page's own bug.
    if (bad->id)
      desktop.deliver_page_message(label, command::ipc::answer_message(*bad->id, false, command::ipc::rejection(*bad)));
    return;
  }
  auto& msg = std::get<command::ipc::CallMessage>(parsed);
  command::CommandCall call;
  call.name = std::move(msg.cmd);
  call.args = std::move(msg.args);
  call.window_label = label;
  call.local_origin = message.local_origin;
  call.make_channel = [&desktop, label](std::uint64_t n) {
    // Bound to the page load that made the call: a reloaded page has other handlers.
    return command::ipc::make_channel(n, [&desktop, label, load = desktop.page_load(label)](std::string text) {
      if (load == 0 || desktop.page_load(label) != load) return false;
      desktop.deliver_page_message(label, std::move(text));
      return true;
    });
  };
  call.answer = [&desktop, label, id = msg.id](command::CommandAnswer a) {
    desktop.deliver_page_message(label, command::ipc::answer_message(id, a.ok, a.value));
  };
  handle_call(app, std::move(call));
}

}  // namespace pmf::app
