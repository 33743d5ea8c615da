// Credentials in the Secret Service (GNOME Keyring, KWallet) over D-Bus.
#include <libsecret/secret.h>

#include <cstdlib>

#include "platform/credential_store.hpp"
#include "util/digest.hpp"
#include "util/error.hpp"

namespace pmf::platform {

namespace {

// Store, lookup and clear must all use this one schema: the service finds entries by its name and
// attributes, so changing either leaves existing entries unfound. The entry with a null name ends
// the attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = {"com.plovermantic.desktop.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Takes over err: the message is copied first, then the error is freed. A null err is allowed, for
// a call that failed without giving a reason.
[[noreturn]] void fail(std::string_view what, GError* err) {
  std::string text = std::string(what) + ": " + (err && err->message ? err->message : "unknown Secret Service error");
  if (err) g_error_free(err);
  throw util::Error(text);
}

// The service stores text; a blob goes in as base64.
std::optional<std::string> from_base64(std::string_view text) {
  gsize len = 0;
  // GLib wants a terminated string, which a string_view does not promise.
  std::string copy(text);
  guchar* raw = g_base64_decode(copy.c_str(), &len);
  if (!raw) return std::nullopt;
  // The length comes from the decoder, not from a terminator, so zero bytes in the blob survive.
  std::string out(reinterpret_cast<char*>(raw), len);
  g_free(raw);
  return out;
}

class SecretStore final : public CredentialStore {
 public:
  std::optional<std::string> read(std::string_view target) override {
    GError* err = nullptr;
    std::string t(target);
    // Matches on the target alone, whatever user the entry was stored with. The last nullptr ends
    // the attribute list and must stay.
    gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "target", t.c_str(), nullptr);
    if (err) fail("Secret Service lookup", err);
    // Null without an error means that there is no such entry.
    if (!pw) return std::nullopt;
    std::string text(pw);
    // The returned text is ours to free, and it needs libsecret's own function, which also clears
    // the memory.
    secret_password_free(pw);
    auto blob = from_base64(text);
    if (!blob) throw util::Error("Secret Service entry is not base64");
    return blob;
  }

  void write(std::string_view target, std::string_view user, std::string_view blob) override {
    GError* err = nullptr;
    std::string t(target), u(user);
    // Base64 lets binary blobs through an interface that takes terminated text: "abc" is stored as
    // "YWJj".
    std::string text = util::base64_encode(blob);
    std::string label = "Plover Mantic desktop " + t;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr,
                                             &err, "target", t.c_str(), "user", u.c_str(), nullptr);
    // The base64 copy of the token goes before returning.
    std::fill(text.begin(), text.end(), '\0');
    // Checked after the fill, because fail throws and would otherwise skip it.
    if (!ok || err) fail("Secret Service store", err);
  }

  bool remove(std::string_view target) override {
    GError* err = nullptr;
    std::string t(target);
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &err, "target", t.c_str(), nullptr);
    if (err) fail("Secret Service clear", err);
    return removed;
  }

  std::string_view backend_name() const override { return "secret-service"; }
};

}  // namespace

// Answers null, not an exception, when the service cannot be used; open_credential_store then
// falls back to files. A store is returned only after a lookup has gone through.
std::shared_ptr<CredentialStore> make_secret_service_credential_store() {
  // Without a session bus GDBus would try to autolaunch one; there is no
  // Secret Service to find that way.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) return nullptr;
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  // The return here also means err is still null when the probe reuses it, as GLib requires.
  if (err || !service) {
    if (err) g_error_free(err);
    return nullptr;
  }
  // A bus without the service: the first real call would fail. Probe it.
  gchar* probe = secret_password_lookup_sync(schema(), nullptr, &err, "target", "pmf-probe", nullptr);
  // SecretStore keeps no service object, since its calls do not pass one, so our reference can go.
  g_object_unref(service);
  if (probe) secret_password_free(probe);
  // Only the error decides. A null probe without one is the normal answer of a working service
  // that has no such entry.
  if (err) {
    g_error_free(err);
    return nullptr;
  }
  return std::make_shared<SecretStore>();
}

}  // namespace pmf::platform
