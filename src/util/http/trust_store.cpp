#include "util/http/trust_store.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace pmf::util::http {
namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib::http";

struct CertList {
  std::vector<X509*> certs;
  CertList() = default;
  CertList(const CertList&) = delete;
  CertList& operator=(const CertList&) = delete;
  ~CertList() {
    for (X509* c : certs) X509_free(c);
  }
};

void read_pem_file(const char* path, CertList& out) {
  if (std::FILE* f = std::fopen(path, "rb")) {
    while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) out.certs.push_back(cert);
    ERR_clear_error();  // the read that ends the loop leaves "no start line"
    std::fclose(f);
  }
}

struct SystemRoots {
  CertList bundle;
  std::string folder;
};

// libcurl's compiled-in bundle and folder, parsed once per process.
const SystemRoots& system_roots() {
  static const SystemRoots* roots = [] {
    auto* r = new SystemRoots();
    CURL* e = curl_easy_init();
    char* file = nullptr;
    char* folder = nullptr;
    if (e) {
      curl_easy_getinfo(e, CURLINFO_CAINFO, &file);
      curl_easy_getinfo(e, CURLINFO_CAPATH, &folder);
      if (file && *file) read_pem_file(file, r->bundle);
      if (folder) r->folder = folder;
      curl_easy_cleanup(e);
    }
    log::debug(kLogTarget, "system CA roots loaded", {log::num("certificates", r->bundle.certs.size())});
    return r;
  }();
  return *roots;
}

}  // namespace

std::shared_ptr<const TrustStore> TrustStore::for_env() {
  const char* env = std::getenv("PMF_EXTRA_CA_FILE");
  std::string path = env ? env : "";
  // A file written anew under the same name is read again.
  std::string key = path;
  if (struct stat st{}; !path.empty() && ::stat(path.c_str(), &st) == 0) {
    key += '\n' + std::to_string(st.st_size) + '\n' + std::to_string(st.st_mtim.tv_sec) + '.' +
           std::to_string(st.st_mtim.tv_nsec);
  }
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const TrustStore>> built;
  std::lock_guard lk(mu);
  auto& slot = built[key];
  if (!slot) {
    auto fresh = std::shared_ptr<TrustStore>(new TrustStore());
    fresh->store_ = X509_STORE_new();
    if (fresh->store_ == nullptr) return nullptr;
    // As libcurl sets up a store of its own: an intermediate in the store
    // may end a chain.
    X509_STORE_set_flags(fresh->store_, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
    const SystemRoots& sys = system_roots();
    for (X509* c : sys.bundle.certs) X509_STORE_add_cert(fresh->store_, c);
    // The folder is searched per lookup (hashed names), never parsed whole.
    if (!sys.folder.empty()) X509_STORE_load_path(fresh->store_, sys.folder.c_str());
    if (!path.empty()) {
      CertList extra;
      read_pem_file(path.c_str(), extra);
      if (extra.certs.empty()) {
        log::warn(kLogTarget, "PMF_EXTRA_CA_FILE holds no readable certificate; ignored", {log::display("path", path)});
      } else {
        log::debug(kLogTarget, "extra CA roots loaded",
                   {log::display("path", path), log::num("certificates", extra.certs.size())});
      }
      for (X509* c : extra.certs) X509_STORE_add_cert(fresh->store_, c);  // a duplicate is no error
    }
    ERR_clear_error();
    slot = std::move(fresh);
  }
  return slot;
}

TrustStore::~TrustStore() {
  if (store_) X509_STORE_free(store_);
}

}  // namespace pmf::util::http
