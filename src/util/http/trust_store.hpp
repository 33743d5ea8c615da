#pragma once
// The certificates of PMF_EXTRA_CA_FILE, trusted in addition to the system
// roots (the local farm's own certificate authority).
#include <memory>
#include <string>
#include <vector>

struct x509_st;
struct x509_store_st;

namespace pmf::http {

class ExtraRoots {
 public:
  // None when the variable is unset or empty. A file that cannot be read or
  // holds no certificate is logged and ignored: its hosts then fail
  // verification, which is the safe outcome.
  static std::shared_ptr<const ExtraRoots> from_env();

  ~ExtraRoots();
  ExtraRoots(const ExtraRoots&) = delete;
  ExtraRoots& operator=(const ExtraRoots&) = delete;

  // Adds every certificate to `store`, which keeps what it already trusts.
  void add_to(x509_store_st* store) const;
  std::size_t size() const { return certs_.size(); }

 private:
  ExtraRoots() = default;
  std::vector<x509_st*> certs_;
};

}  // namespace pmf::http
