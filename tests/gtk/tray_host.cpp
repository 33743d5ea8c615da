// A StatusNotifier host for tests, where no desktop panel runs (Xvfb).
//   pmf-test-tray-host watch             owns org.kde.StatusNotifierWatcher on the
//                                        session bus; prints "ready", then
//                                        "item BUS PATH" for each registration
//   pmf-test-tray-host item BUS PATH     prints the item's properties, "Name=value"
//   pmf-test-tray-host menu BUS PATH     prints the menu below PATH, one line per
//                                        entry: id, type, toggle-type,
//                                        toggle-state, enabled, label (tab-separated)
//   pmf-test-tray-host click BUS PATH ID sends the menu entry ID a "clicked" event
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Neither method declares a result, so watcher_call can answer both with an empty reply. The
// properties are read-only, so the vtable in watch needs no setter.
const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Created in watch before the object is registered, since both callbacks use it without a null
// check. It owns its strings and frees them with g_free.
GPtrArray* g_items = nullptr;  // "BUS/PATH" texts

void watcher_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                  GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // Items name either their object path (the sender is the bus name) or a bus name.
    std::string name = service[0] == '/' ? sender : service;
    // A service of "/Tray" sent by ":1.42" gives name ":1.42" and path "/Tray"; a service of
    // "org.example.App" keeps that name and gets the default path "/StatusNotifierItem".
    std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
    g_ptr_array_add(g_items, g_strdup((name + path).c_str()));
    std::printf("item %s %s\n", name.c_str(), path.c_str());
    std::fflush(stdout);
    // The signal carries the same joined text as the list, such as ":1.42/Tray", so a listener can
    // match it with RegisteredStatusNotifierItems. The null destination broadcasts it.
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", (name + path).c_str()), nullptr);
  }
  // RegisterStatusNotifierHost has no branch of its own: it is acknowledged here and nothing is
  // stored.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// GDBus lets only properties declared in the XML through, so the last return answers
// ProtocolVersion. A property added to the XML needs its own branch, or it would be answered with
// an int32 whatever its type.
GVariant* watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                           gpointer) {
  if (std::strcmp(name, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (guint i = 0; i < g_items->len; ++i) g_variant_builder_add(&b, "s", g_ptr_array_index(g_items, i));
    return g_variant_builder_end(&b);
  }
  // Constantly true, because this process stands in for the panel: an item that asks whether a
  // host exists is told yes.
  if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  return g_variant_new_int32(0);
}

// Sets up the list, then the object, then the name, so that an item reacting to the name's
// appearance can register at once. It returns only on failure; normally the caller ends the
// process.
int watch(GDBusConnection* bus) {
  g_items = g_ptr_array_new_with_free_func(g_free);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {watcher_call, watcher_property, nullptr, {}};
  GError* err = nullptr;
  if (!g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr, nullptr,
                                         &err)) {
    std::fprintf(stderr, "cannot register the watcher: %s\n", err->message);
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Without the REPLACE flag a watcher already on the bus keeps the name. The lost handler then
  // runs, the loop quits and the result is 1 with no "ready" printed.
  g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection* c, const gchar*, gpointer) {
        g_dbus_connection_emit_signal(c, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierHostRegistered", nullptr, nullptr);
        std::puts("ready");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar*, gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); }, loop, nullptr);
  g_main_loop_run(loop);
  return 1;  // the name was lost
}

// Blocks for at most 10 s and returns a reference the caller owns. Any failure, including a reply
// of another type than reply_type, ends the process with code 1, so callers need no null check.
// Floating params are consumed by the call.
GVariant* call(GDBusConnection* bus, const char* dest, const char* path, const char* iface, const char* method,
               GVariant* params, const char* reply_type) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, dest, path, iface, method, params,
                                            reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            10000, nullptr, &err);
  if (!r) {
    std::fprintf(stderr, "%s.%s failed: %s\n", iface, method, err->message);
    std::exit(1);
  }
  return r;
}

// Strings and object paths come out bare, because g_variant_print would put quotes round them.
// Other types use its text form without type annotations: a boolean gives "true", an int32 of 1
// gives "1".
std::string text_of(GVariant* v) {
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
    return g_variant_get_string(v, nullptr);
  gchar* s = g_variant_print(v, FALSE);
  std::string out = s;
  g_free(s);
  return out;
}

int item(GDBusConnection* bus, const char* dest, const char* path) {
  GVariant* r = call(bus, dest, path, "org.freedesktop.DBus.Properties", "GetAll",
                     g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})");
  GVariant* dict = g_variant_get_child_value(r, 0);
  GVariantIter it;
  g_variant_iter_init(&it, dict);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The key is borrowed from the dictionary, but each value is a new reference, hence the unref in
  // the loop body.
  while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
    // Pixmaps are long and not texts.
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE("a(iiay)"))) std::printf("%s=%s\n", key, text_of(value).c_str());
    g_variant_unref(value);
  }
  return 0;
}

// A menu may leave out properties that have their default value, so a missing one is normal and
// the caller supplies the text to print. The null type in the lookup accepts a value of any type,
// which text_of then turns into text.
std::string prop(GVariant* props, const char* name, const char* fallback) {
  GVariant* v = g_variant_lookup_value(props, name, nullptr);
  if (!v) return fallback;
  std::string s = text_of(v);
  g_variant_unref(v);
  return s;
}

// Walks the tree depth first, a parent before its children, and prints no depth. With entries 1
// and 2 below the root and 3 inside 2, the lines come as 1, 2, 3.
void print_entries(GVariant* node) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  // Id 0 is the menu's root, a container and not an entry, so only its children show.
  if (id != 0) {
    std::printf("%d\t%s\t%s\t%s\t%s\t%s\n", id, prop(props, "type", "standard").c_str(),
                prop(props, "toggle-type", "").c_str(), prop(props, "toggle-state", "").c_str(),
                prop(props, "enabled", "true").c_str(), prop(props, "label", "").c_str());
  }
  GVariantIter it;
  g_variant_iter_init(&it, children);
  GVariant* child = nullptr;
  // The children are an array of variants; "v" unwraps each one to the (ia{sv}av) node that the
  // recursion unpacks.
  while (g_variant_iter_next(&it, "v", &child)) {
    print_entries(child);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

int menu(GDBusConnection* bus, const char* dest, const char* path) {
  const gchar* none[] = {nullptr};
  // Parent 0 asks from the root, depth -1 for the whole tree, and the empty name list for all
  // properties. Child 0 of the reply is the layout's revision number, child 1 the root node.
  GVariant* r = call(bus, dest, path, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, none),
                     "(u(ia{sv}av))");
  GVariant* layout = g_variant_get_child_value(r, 1);
  print_entries(layout);
  return 0;
}

// Makes the D-Bus call itself instead of through call(), which would exit on the error that counts
// as success below.
int click(GDBusConnection* bus, const char* dest, const char* path, const char* id) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(
      bus, dest, path, "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", static_cast<gint32>(std::atoi(id)), "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  if (r) {
    g_variant_unref(r);
    return 0;
  }
  // An item that ends the application may end it before the reply goes
  // out: the bus then answers for it that the recipient left. The click
  // was delivered; the caller checks what it did.
  if (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) && std::strstr(err->message, "disconnected")) {
    std::fprintf(stderr, "click %s: the application left the bus before replying\n", id);
    return 0;
  }
  std::fprintf(stderr, "com.canonical.dbusmenu.Event failed: %s\n", err->message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", err->message);
    return 1;
  }
  const std::string sub = argc > 1 ? argv[1] : "";
  // argc counts the program's name too, so "item BUS PATH" makes 4. A wrong number of arguments
  // falls through to the usage text and code 2, apart from the 1 of a failed call.
  if (sub == "watch" && argc == 2) return watch(bus);
  if (sub == "item" && argc == 4) return item(bus, argv[2], argv[3]);
  if (sub == "menu" && argc == 4) return menu(bus, argv[2], argv[3]);
  if (sub == "click" && argc == 5) return click(bus, argv[2], argv[3], argv[4]);
  std::fputs("usage: pmf-test-tray-host watch | item BUS PATH | menu BUS PATH | click BUS PATH ID\n", stderr);
  return 2;
}
