#pragma once
// Loopback servers for the HTTP client tests: plain and TLS (with a
// throwaway certificate authority made here), run on their own threads.
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace pmf::util::http::test {

namespace fs = std::filesystem;

// A CA and a server certificate for 127.0.0.1 / localhost, as PEM files.
struct TestPki {
  fs::path dir;
  fs::path ca_pem, server_pem, server_key;

  explicit TestPki(const fs::path& where) : dir(where) {
    ca_pem = dir / "ca.pem";
    server_pem = dir / "server.pem";
    server_key = dir / "server.key";
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* srv_key = EVP_EC_gen("P-256");
    if (!ca_key || !srv_key) throw std::runtime_error("key generation failed");
    X509* ca = make_cert(ca_key, nullptr, ca_key, "pmf test CA", true);
    X509* srv = make_cert(srv_key, ca, ca_key, "127.0.0.1", false);
    write_cert(ca_pem, ca);
    write_cert(server_pem, srv);
    std::FILE* f = std::fopen(server_key.c_str(), "wb");
    PEM_write_PrivateKey(f, srv_key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(ca);
    X509_free(srv);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(srv_key);
  }

 private:
  static void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("extension failed");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  static X509* make_cert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const char* cn, bool is_ca) {
    static long serial = 1;
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    if (is_ca) {
      add_ext(cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
      add_ext(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
      add_ext(cert, issuer, NID_subject_key_identifier, "hash");
    } else {
      add_ext(cert, issuer, NID_basic_constraints, "CA:FALSE");
      add_ext(cert, issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
      add_ext(cert, issuer, NID_ext_key_usage, "serverAuth");
      add_ext(cert, issuer, NID_authority_key_identifier, "keyid");
    }
    if (X509_sign(cert, issuer_key, EVP_sha256()) == 0) throw std::runtime_error("sign failed");
    return cert;
  }

  static void write_cert(const fs::path& p, X509* cert) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    PEM_write_X509(f, cert);
    std::fclose(f);
  }
};

// Runs a configured server on a free loopback port until destroyed.
template <class S>
class Running {
 public:
  template <class... A>
  explicit Running(A&&... args) : server_(std::forward<A>(args)...) {}

  // Takes a port without serving yet: servers whose handlers name each
  // other's ports bind both before either starts, so that every handler
  // thread starts after both ports are known.
  void bind() {
    if (port_ > 0) return;
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("bind failed");
  }
  void start() {
    bind();
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the accept loop runs would be lost and the join would hang.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Ends serving and waits for the handlers: what they use may go after.
  void stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  ~Running() { stop(); }

  S& server() { return server_; }
  int port() const { return port_; }
  std::string url(const std::string& path, const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  S server_;
  int port_ = 0;
  std::thread thread_;
};

// A gate that handlers wait on and the test opens (always opened at the end
// so no handler outlives its server).
class Gate {
 public:
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait_for(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace pmf::util::http::test
