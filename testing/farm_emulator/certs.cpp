/*
 * Makes a new certificate authority on each call, has it sign one server certificate for loopback
 * use, and writes both certificates and the server's key as PEM files. generate_certificates
 * drives the steps: a key, a bare certificate from new_cert, then issuer and extensions, and the
 * signature last because it covers all of them. The CA's key is not written out and is gone when
 * the call ends, so that CA can sign nothing more. Failures at the checked steps throw, and the
 * smart pointers free the OpenSSL objects on the way out.
 */
#include "certs.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

namespace farm_emu {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificate generation: ") + what);
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "EC key");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the keys behind "hash" and "keyid:always": the first is computed from
  // cert's public key, the second copied from issuer's key identifier. Both must be set before the
  // extension is added.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

CertPtr new_cert(EVP_PKEY* key, const char* common_name, long serial) {
  CertPtr cert(X509_new(), X509_free);
  check(cert != nullptr, "X509_new");
  // Versions count from 0, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starts an hour in the past, so a client whose clock runs slightly behind still accepts the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("pmf farm emulator"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

void write_pem(const std::string& path, bool secret, const std::function<int(FILE*)>& writer) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open output file");
  // The mode is narrowed while the file is still empty, before the key's bytes go in.
  if (secret) ::fchmod(fileno(f), 0600);
  int ok = writer(f);
  // fclose stands first so that the file is closed even when the writer failed; its result also
  // shows errors from flushing the last bytes.
  check(std::fclose(f) == 0 && ok == 1, "write PEM");
}

}  // namespace

CertFiles generate_certificates(const std::string& dir) {
  KeyPtr ca_key = new_key();
  CertPtr ca = new_cert(ca_key.get(), "pmf farm emulator throwaway CA", 1);
  // Issuer and subject are the same, which makes this a self-signed root.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // X509_sign returns the signature's length, hence > 0 and not == 1.
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign CA");

  KeyPtr key = new_key();
  CertPtr cert = new_cert(key.get(), "localhost", 2);
  // Must equal the CA's subject exactly, as clients find the issuer by this name.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  add_ext(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_ext(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_ext(cert.get(), ca.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  add_ext(cert.get(), ca.get(), NID_subject_key_identifier, "hash");
  add_ext(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "sign server certificate");

  CertFiles files{dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem"};
  write_pem(files.ca_file, false, [&](FILE* f) { return PEM_write_X509(f, ca.get()); });
  write_pem(files.cert_file, false, [&](FILE* f) { return PEM_write_X509(f, cert.get()); });
  write_pem(files.key_file, true,
            [&](FILE* f) { return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return files;
}

}  // namespace farm_emu
