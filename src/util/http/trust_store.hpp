#pragma once
// The roots every TLS connection of the built clients verifies against: the
// system's (libcurl's own bundle and folder) plus the certificates of
// PMF_EXTRA_CA_FILE (the local farm's own certificate authority). Built once
// and handed to each connection: letting libcurl load the bundle itself
// parses every certificate again per connection, and OpenSSL serialises that
// parsing on global locks.
#include <memory>
#include <string>

struct x509_store_st;

namespace pmf::util::http {

class TrustStore {
 public:
  // The store for the current PMF_EXTRA_CA_FILE, shared by every client
  // built while the variable keeps its value. A file that cannot be read or
  // holds no certificate is logged and ignored: its hosts then fail
  // verification, which is the safe outcome.
  static std::shared_ptr<const TrustStore> for_env();

  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // Not owned by the caller: a context takes its own reference.
  x509_store_st* store() const { return store_; }

 private:
  TrustStore() = default;
  x509_store_st* store_ = nullptr;
};

}  // namespace pmf::util::http
