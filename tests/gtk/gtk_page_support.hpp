// What the tests of the real window share: waiting on a condition, running a
// call on the GTK main thread, and running a script in the window's page.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/desktop.hpp"

namespace pmf::test {

template <class F>
bool wait_until(std::chrono::milliseconds limit, F f) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return f();
}

// The value of `f` run on the main thread; throws when the loop does not run it in time.
template <class F>
auto on_main(platform::Desktop& d, F f) -> decltype(f()) {
  auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
  auto result = task->get_future();
  d.run_on_main_thread([task] { (*task)(); });
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    throw std::runtime_error("the main loop did not run the call");
  }
  return result.get();
}

// The top-level window that holds the page's web view, or null. Main thread only.
inline GtkWidget* main_toplevel() {
  GtkWidget* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    if (!GTK_IS_BIN(l->data)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (child && WEBKIT_IS_WEB_VIEW(child)) found = GTK_WIDGET(l->data);
  }
  g_list_free(tops);
  return found;
}

// Runs a script in the page, as a user's action there would, and hands its
// result as text to `done` on the main thread. Main thread only.
inline void run_in_page(const std::string& script, std::function<void(std::string)> done) {
  GtkWidget* top = main_toplevel();
  if (!top) return done("no web view");
  auto* cb = new std::function<void(std::string)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(top))), script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer p) {
        std::unique_ptr<std::function<void(std::string)>> done(static_cast<std::function<void(std::string)>*>(p));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
        std::string text = err ? std::string("script failed: ") + err->message : "";
        if (err) g_error_free(err);
        if (v) {
          gchar* t = jsc_value_to_string(v);
          text = t ? t : "";
          g_free(t);
          g_object_unref(v);
        }
        (*done)(std::move(text));
      },
      cb);
}

// The same from any other thread: waits for the script's result.
inline std::string page(platform::Desktop& d, const std::string& script) {
  auto answer = std::make_shared<std::promise<std::string>>();
  auto result = answer->get_future();
  d.run_on_main_thread(
      [script, answer] { run_in_page(script, [answer](std::string t) { answer->set_value(std::move(t)); }); });
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    throw std::runtime_error("the page did not run: " + script);
  }
  return result.get();
}

struct PageFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Polls a page condition (a script answering true) until it holds.
inline void wait_page(platform::Desktop& d, const std::string& condition, std::chrono::milliseconds limit,
                      const std::string& what) {
  std::string last;
  if (!wait_until(limit, [&] { return (last = page(d, condition)) == "true"; })) {
    const std::string shown = page(d, "document.body ? document.body.innerText.slice(0, 600) : ''");
    throw PageFailure(what + " (last answer: " + last + "; the page shows: " + shown + ")");
  }
}

// Saves what the page shows now, as the web view renders it (the X window's
// own pixels may lag a repaint behind). Waits for the web view to hand it over.
inline void save_page(platform::Desktop& d, const std::filesystem::path& file) {
  auto saved = std::make_shared<std::promise<std::string>>();
  auto result = saved->get_future();
  d.run_on_main_thread([file, saved] {
    GtkWidget* top = main_toplevel();
    if (!top) return saved->set_value("no web view");
    struct Ask {
      std::filesystem::path file;
      std::shared_ptr<std::promise<std::string>> saved;
    };
    webkit_web_view_get_snapshot(
        WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(top))), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
        nullptr,
        [](GObject* source, GAsyncResult* res, gpointer p) {
          std::unique_ptr<Ask> ask(static_cast<Ask*>(p));
          GError* err = nullptr;
          cairo_surface_t* shot = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &err);
          if (!shot) {
            ask->saved->set_value(std::string("no snapshot: ") + (err ? err->message : "?"));
            if (err) g_error_free(err);
            return;
          }
          const bool ok = cairo_surface_write_to_png(shot, ask->file.c_str()) == CAIRO_STATUS_SUCCESS;
          cairo_surface_destroy(shot);
          ask->saved->set_value(ok ? "" : "could not write " + ask->file.string());
        },
        new Ask{file, saved});
  });
  if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    throw PageFailure("no snapshot of the page");
  if (auto problem = result.get(); !problem.empty()) throw PageFailure(problem);
}

// A JavaScript string literal of plain text.
inline std::string js(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Sets a React-controlled input the way typing does.
inline std::string fill(const std::string& selector, const std::string& value) {
  return "(() => { const el = document.querySelector(" + js(selector) +
         ");"
         "  if (!el) return false;"
         "  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, " +
         js(value) +
         ");"
         "  el.dispatchEvent(new Event('input', { bubbles: true })); return true; })()";
}

// Clicks the first element of `selector` whose text is `text`; answers whether there was one.
inline std::string click_text(const std::string& selector, const std::string& text) {
  return "(() => { const el = [...document.querySelectorAll(" + js(selector) +
         ")]"
         "  .find((e) => e.textContent.trim() === " +
         js(text) +
         ");"
         "  if (!el) return false; el.click(); return true; })()";
}

}  // namespace pmf::test
