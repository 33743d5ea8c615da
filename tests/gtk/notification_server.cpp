// A notification server for tests: owns org.freedesktop.Notifications on the
// session bus and writes each Notify call as one JSON line to a file.
// Usage: pmf-test-notification-server RECORD_FILE [--refuse]
// Prints "ready" on standard output once the name is owned. With --refuse
// every Notify is answered with a D-Bus error.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

// GDBus checks incoming calls against this XML before on_call runs: an undeclared method or
// arguments of another type get an error reply from the library. That is why on_call unpacks
// without checks, and why the argument types here and its format string must change together.
const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// Reaches on_call as the registration's user data, so it has to outlive the main loop. Ids start
// at 1 because 0 is no valid notification id in the protocol.
struct Server {
  std::string record;
  bool refuse = false;
  guint32 next_id = 1;
};

// Each path answers the invocation exactly once; the return functions take it over, so it must not
// be touched afterwards.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer p) {
  auto* s = static_cast<Server*>(p);
  if (std::strcmp(method, "Notify") == 0) {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    GVariant* actions = nullptr;
    GVariant* hints = nullptr;
    // "&s" lends pointers into params, which need no freeing, while "@" hands out new references,
    // which are released below once the actions are counted.
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
    // The protocol lists actions as key and label in turn, so a notification with one button is
    // recorded with "actions" 2.
    nlohmann::json line = {{"app_name", app},    {"replaces_id", replaces},
                           {"app_icon", icon},   {"summary", summary},
                           {"body", body},       {"actions", g_variant_n_children(actions)},
                           {"timeout", timeout}, {"refused", s->refuse}};
    g_variant_unref(actions);
    g_variant_unref(hints);
    // The temporary stream closes at the end of this statement, so the line is in the file before
    // the reply goes out. Refused calls are recorded too.
    std::ofstream(s->record, std::ios::app) << line.dump() << "\n";
    if (s->refuse) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Notifications.Error.Refused",
                                                 "notifications are switched off");
      return;
    }
    // Only accepted calls use up an id: the first gets 1, the next 2.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", s->next_id++));
  } else if (std::strcmp(method, "GetCapabilities") == 0) {
    const gchar* caps[] = {"body", "body-markup", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (std::strcmp(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "pmf-test", "pmf", "1", "1.2"));
  } else {
    // CloseNotification ends here; a null value sends the empty reply that its declaration asks
    // for.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: pmf-test-notification-server RECORD_FILE [--refuse]\n", stderr);
    return 2;
  }
  static Server server;
  server.record = argv[1];
  // The switch counts only as the argument right after the record file.
  server.refuse = argc > 2 && std::strcmp(argv[2], "--refuse") == 0;
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", err->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  // The object is registered before the name is requested, so a client that sees the name owned
  // finds the methods in place.
  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, &server,
                                    nullptr, &err);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // REPLACE takes the name from an owner that allows it. Otherwise the lost handler runs, the loop
  // ends and the program exits without having printed "ready".
  g_bus_own_name_on_connection(
      bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_REPLACE,
      [](GDBusConnection*, const gchar*, gpointer) {
        // Standard output to a pipe is buffered in blocks; without the flush a waiting parent
        // process would not see the line while the loop runs.
        std::puts("ready");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar*, gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); }, loop, nullptr);
  g_main_loop_run(loop);
  return 0;
}
