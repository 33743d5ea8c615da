// A credential store that refuses writes on demand, in front of a real one.
#include "platform/credential_store.hpp"
#include "util/error.hpp"

namespace pmf::platform {

namespace {

// Wraps another store and shares its ownership; the predicate is asked again at each write, so a
// test can switch refusal on and off while the store is in use.
class RefusingStore final : public CredentialStore {
 public:
  RefusingStore(std::shared_ptr<CredentialStore> inner, std::function<bool()> refusing, std::string reason)
      : inner_(std::move(inner)), refusing_(std::move(refusing)), reason_(std::move(reason)) {}

  std::optional<std::string> read(std::string_view target) override { return inner_->read(target); }
  void write(std::string_view target, std::string_view user, std::string_view blob) override {
    // An empty predicate means no refusal; without the first test, calling it would throw
    // std::bad_function_call. The throw comes before the inner write, so a refused write leaves
    // the credential stored earlier unchanged.
    if (refusing_ && refusing_()) throw util::Error(reason_);
    inner_->write(target, user, blob);
  }
  bool remove(std::string_view target) override { return inner_->remove(target); }
  // Answers the wrapped store's name, so the wrapper does not show in the log.
  std::string_view backend_name() const override { return inner_->backend_name(); }

 private:
  std::shared_ptr<CredentialStore> inner_;
  std::function<bool()> refusing_;
  std::string reason_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_refusing_credential_store(std::shared_ptr<CredentialStore> inner,
                                                                std::function<bool()> refusing, std::string reason) {
  return std::make_shared<RefusingStore>(std::move(inner), std::move(refusing), std::move(reason));
}

}  // namespace pmf::platform
