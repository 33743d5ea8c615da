#pragma once
// The operating system's store of generic credentials, reached only by the
// keychain of the auth area. Every call blocks; run it on a blocking task.
//
// A credential is named by its target text and holds a blob of bytes and a
// user name. Failures throw pmf::util::Error with the backend's text; a missing
// credential is not a failure (read answers none, remove answers false).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pmf::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual std::optional<std::string> read(std::string_view target) = 0;
  // Creates or replaces the credential of that target.
  virtual void write(std::string_view target, std::string_view user, std::string_view blob) = 0;
  // True when a credential was removed, false when there was none.
  virtual bool remove(std::string_view target) = 0;
  // "secret-service", "file" or "memory", for the start-up log.
  virtual std::string_view backend_name() const = 0;
};

// Held in memory only: unit tests.
std::shared_ptr<CredentialStore> make_memory_credential_store();
// One file per credential in `folder` (created 0700), each file 0600 and
// replaced atomically (temporary file, fsync, rename).
std::shared_ptr<CredentialStore> make_file_credential_store(std::string folder);
// The Secret Service over D-Bus (libsecret); none when no service answers.
std::shared_ptr<CredentialStore> make_secret_service_credential_store();
// The Secret Service when one answers, else the file store in `file_folder`.
std::shared_ptr<CredentialStore> open_credential_store(const std::string& file_folder);

// Forwards every call to `inner`, except that while `refusing` answers true a
// write fails with `reason`, as a keyring does whose unlock or creation prompt
// the user dismissed. Reads and removals go through. Tests only.
std::shared_ptr<CredentialStore> make_refusing_credential_store(std::shared_ptr<CredentialStore> inner,
                                                                std::function<bool()> refusing, std::string reason);

// Tests of the whole application only: every store that open_credential_store
// answers from now on is passed through `wrap` (empty: no wrapping).
using CredentialStoreWrapper = std::function<std::shared_ptr<CredentialStore>(std::shared_ptr<CredentialStore>)>;
void wrap_opened_credential_stores(CredentialStoreWrapper wrap);

}  // namespace pmf::platform
