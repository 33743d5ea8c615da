#pragma once
// The operating system's store of generic credentials, reached only by the
// keychain of the auth area. Every call blocks; run it on a blocking task.
//
// A credential is named by its target text and holds a blob of bytes and a
// user name. Failures throw pmf::Error with the backend's text; a missing
// credential is not a failure (read answers none, remove answers false).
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

}  // namespace pmf::platform
