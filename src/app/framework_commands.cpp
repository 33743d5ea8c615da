/*
 * Runs the plug-in commands that the page has been permitted to call. A call's name is cut into a
 * plug-in part and a command part, and the pair picks a window operation from a table, the open
 * chooser or the updater's handler; a pair that matches none of them gets an error answer. Window
 * operations are answered before run_framework_command returns, while the chooser is answered from
 * a callback handed to the desktop.
 */
#include "app/framework_commands.hpp"

#include <exception>
#include <map>

#include "app/app.hpp"
#include "platform/desktop.hpp"
#include "updater/updater_commands.hpp"

namespace pmf::app {

namespace {

using platform::Desktop;
using WindowOp = util::Json (*)(Desktop&, const std::string&);

// Built on first use and shared by later calls. The transparent comparator lets the lookup take a
// string_view without making a string. An operation with nothing to report returns a null value,
// which becomes the successful answer.
const std::map<std::string, WindowOp, std::less<>>& window_ops() {
  static const std::map<std::string, WindowOp, std::less<>> ops = {
      {"start_dragging",
       [](Desktop& d, const std::string& l) {
         d.start_dragging(l);
         return util::Json();
       }},
      {"minimize",
       [](Desktop& d, const std::string& l) {
         d.minimize_window(l);
         return util::Json();
       }},
      {"maximize",
       [](Desktop& d, const std::string& l) {
         d.maximize_window(l);
         return util::Json();
       }},
      {"unmaximize",
       [](Desktop& d, const std::string& l) {
         d.unmaximize_window(l);
         return util::Json();
       }},
      {"toggle_maximize",
       [](Desktop& d, const std::string& l) {
         d.toggle_maximize_window(l);
         return util::Json();
       }},
      {"internal_toggle_maximize",
       [](Desktop& d, const std::string& l) {
         d.toggle_maximize_window(l);
         return util::Json();
       }},
      {"is_maximized", [](Desktop& d, const std::string& l) { return util::Json(d.is_window_maximized(l)); }},
      {"close",
       [](Desktop& d, const std::string& l) {
         d.close_window(l);
         return util::Json();
       }},
      {"hide",
       [](Desktop& d, const std::string& l) {
         d.hide_window(l);
         return util::Json();
       }},
      {"show",
       [](Desktop& d, const std::string& l) {
         d.show_window(l);
         return util::Json();
       }},
      {"set_focus",
       [](Desktop& d, const std::string& l) {
         d.focus_window(l);
         return util::Json();
       }},
      {"unminimize",
       [](Desktop& d, const std::string& l) {
         d.unminimize_window(l);
         return util::Json();
       }},
  };
  return ops;
}

// Only a JSON true counts: a missing key, the number 1 or the text "true" all read as false.
bool flag(const util::Json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

// Options that are absent or of the wrong type do not fail the call; the chooser then keeps the
// defaults of OpenDialog for them.
void open_dialog(App& app, command::CommandCall& call) {
  const util::Json* options = nullptr;
  if (auto o = call.args.find("options"); o != call.args.end() && o->is_object()) options = &*o;
  platform::OpenDialog d;
  if (options) {
    d.directory = flag(*options, "directory");
    d.multiple = flag(*options, "multiple");
    if (auto t = options->find("title"); t != options->end() && t->is_string()) d.title = t->get<std::string>();
  }
  d.parent_label = call.window_label;
  // The callback may run after this function has returned, so it holds its own copies of the
  // answer function and of the multiple flag instead of a reference to the call.
  auto answer = call.answer;
  try {
    app.desktop().show_open_dialog(d, [answer, multiple = d.multiple](std::optional<std::vector<std::string>> got) {
      answer({true, open_dialog_answer(got, multiple)});
    });
  } catch (const std::exception& e) {
    call.answer({false, util::Json(std::string(e.what()))});
  }
}

}  // namespace

// A missing value and an empty list both become null, so front() is reached only with at least one
// path. One chosen path "/a" reads as "/a", but with multiple set it reads as ["/a"].
util::Json open_dialog_answer(const std::optional<std::vector<std::string>>& chosen, bool multiple) {
  if (!chosen || chosen->empty()) return util::Json();
  if (multiple) return util::Json(*chosen);
  return util::Json(chosen->front());
}

// The name must begin with "plugin:": the 7 below is the length of that prefix, and substr throws
// for a shorter name.
void run_framework_command(App& app, command::CommandCall& call) {
  std::string_view name = call.name;
  auto bar = name.find('|');
  // For "plugin:window|close" the bar is at index 13, so the plug-in is the 13 - 7 = 6 characters
  // "window" and the command is "close". Without a bar the whole rest is the plug-in and the
  // command stays empty.
  std::string_view plugin = name.substr(7, bar == std::string_view::npos ? std::string_view::npos : bar - 7);
  std::string_view command = bar == std::string_view::npos ? std::string_view{} : name.substr(bar + 1);
  if (plugin == "window") {
    const auto& ops = window_ops();
    // A window command missing from the table falls through to the error answer at the end.
    if (auto it = ops.find(command); it != ops.end()) {
      std::string label = call.window_label;
      if (auto l = call.args.find("label"); l != call.args.end() && l->is_string()) label = l->get<std::string>();
      try {
        call.answer({true, it->second(app.desktop(), label)});
      } catch (const std::exception& e) {
        call.answer({false, util::Json(std::string(e.what()))});
      }
      return;
    }
  }
  if (plugin == "dialog" && command == "open") {
    open_dialog(app, call);
    return;
  }
  if (plugin == "updater") {
    updater::run_updater_command(app, call, command);
    return;
  }
  call.answer({false, util::Json("Command " + std::string(name) + " is not supported on this platform")});
}

}  // namespace pmf::app
