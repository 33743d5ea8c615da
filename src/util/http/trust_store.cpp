#include "util/http/extra_roots.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>

#include "log/log.hpp"

namespace pmf::http {
namespace {
constexpr std::string_view kTarget = "pmf_desktop_lib::http";
}

std::shared_ptr<const ExtraRoots> ExtraRoots::from_env() {
  const char* path = std::getenv("PMF_EXTRA_CA_FILE");
  if (path == nullptr || *path == '\0') return nullptr;
  std::shared_ptr<ExtraRoots> roots(new ExtraRoots());
  if (std::FILE* f = std::fopen(path, "rb")) {
    while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
      roots->certs_.push_back(cert);
    }
    ERR_clear_error();  // the read that ends the loop leaves "no start line"
    std::fclose(f);
  }
  if (roots->certs_.empty()) {
    log::warn(kTarget, "PMF_EXTRA_CA_FILE holds no readable certificate; ignored",
              {log::display("path", path)});
    return nullptr;
  }
  log::debug(kTarget, "extra CA roots loaded",
             {log::display("path", path), log::num("certificates", roots->certs_.size())});
  return roots;
}

ExtraRoots::~ExtraRoots() {
  for (X509* c : certs_) X509_free(c);
}

void ExtraRoots::add_to(X509_STORE* store) const {
  for (X509* c : certs_) X509_STORE_add_cert(store, c);  // a duplicate is no error
  ERR_clear_error();
}

}  // namespace pmf::http
