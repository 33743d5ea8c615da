#pragma once
// Dispatch of the page's command calls: the application's own commands
// through the command table, the framework's plug-in commands through the
// page permission set, and the web view transport that carries both.
#include "command/command_spec.hpp"

namespace pmf::platform {
struct PageMessage;
}

namespace pmf::app {

class App;

// The application's dispatcher: false (and no answer) for an unregistered
// name; otherwise true, and the call is answered once. Synchronous commands
// answer before this returns; the others from a task on Runtime::shared().
bool invoke_handler(App& app, command::CommandCall call);

// What the framework does with one call: "plugin:" names go through the
// permission check to the framework's own commands, everything else to
// invoke_handler; an unregistered name is rejected with
// "Command {name} not found".
void handle_call(App& app, command::CommandCall call);

// The web view transport: one untrusted message posted by a page. Answers,
// channel messages go back to that window through the desktop.
void handle_page_message(App& app, const platform::PageMessage& message);
// Whether a page message is read on a task instead of the main loop: a large
// one, or a piece of a large call, whose last piece reads the whole call.
bool page_message_is_heavy(const platform::PageMessage& message);

}  // namespace pmf::app
