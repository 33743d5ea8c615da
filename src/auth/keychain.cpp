/*
 * Keeps the access and refresh tokens as two entries in the platform credential store, converting
 * between UTF-8 in memory and UTF-16LE in the store. The token-specific methods only choose a
 * service name; the read, write and delete primitives build the target, call the backend and add
 * context to what it throws. The pair functions at the end work on the token store interface, so
 * they do not depend on this backend.
 */
#include "auth/keychain.hpp"

#include "log/log.hpp"
#include "platform/credential_store.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace pmf::auth {

namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib::auth::keychain";

template <class Text>
void secure_clear(Text& s) {
  // Writes through a volatile pointer must be carried out, whereas the optimiser could drop plain
  // writes to a buffer that is about to be discarded. The wipe comes before clear() because the
  // loop needs the size.
  volatile auto* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

}  // namespace

// The token's copies in between are wiped: it is a secret.
std::string to_utf16le(std::string_view s) {
  // Refused before any copy is made, so this path has nothing to wipe.
  if (!util::is_valid_utf8(s)) throw util::Error("token is not valid UTF-8");
  std::u16string units = util::utf8_to_utf16(s);
  std::string out = util::utf16le_bytes(units);
  secure_clear(units);
  return out;
}

std::string from_utf16le(std::string_view blob) {
  if (blob.size() % 2) throw util::Error("stored credential has an odd length (not UTF-16)");
  std::u16string units = util::utf16le_units(blob);
  // The result is kept in a flag and not thrown at once, so that the units are wiped on the
  // invalid path too. The check has to come first because the lossy conversion would not report a
  // bad surrogate.
  const bool valid = util::is_valid_utf16(units);
  std::string out = valid ? util::utf16_to_utf8_lossy(units) : std::string();
  secure_clear(units);
  if (!valid) throw util::Error("stored credential is not valid UTF-16");
  return out;
}

// The backend must not be null: the primitives and backend() dereference it without a check.
KeychainStore::KeychainStore(std::shared_ptr<platform::CredentialStore> backend, KeychainNames names)
    : backend_(std::move(backend)), names_(std::move(names)) {}

namespace {
// Account "a" and service "s" give the target "a.s". Both token entries share the account, so the
// service alone keeps them apart.
std::string target_of(const KeychainNames& n, const std::string& service) {
  std::string target = n.account + "." + service;
  if (n.account.size() > 513 || target.empty() || target.size() > 32767) {
    throw util::Error("open keychain entry " + service + "/" + n.account);
  }
  return target;
}
}  // namespace

// A missing entry is a normal answer, nullopt; a backend failure or an undecodable blob throws.
// The target is built outside the try, so its error reaches the caller without the warning or the
// added context. The log lines carry the token's size, not its text.
std::optional<std::string> KeychainStore::read_token(const std::string& service) {
  std::string target = target_of(names_, service);
  try {
    auto blob = backend_->read(target);
    if (!blob) {
      log::debug(kLogTarget, "keychain read: None (NoEntry)", {log::text("service", service)});
      return std::nullopt;
    }
    std::string token = from_utf16le(*blob);
    secure_clear(*blob);
    log::debug(kLogTarget, "keychain read: Some",
               {log::text("service", service), log::num("bytes", static_cast<double>(token.size()))});
    return token;
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "keychain read: Err",
              {log::text("service", service), log::display("error", util::error_chain_text(e))});
    util::rethrow_with_context("read token from keychain");
  }
}

void KeychainStore::write_token(const std::string& service, std::string_view token) {
  if (token.size() > kTokenBlobCap) {
    throw util::Error("JWT is " + std::to_string(token.size()) + " bytes, over the " + std::to_string(kTokenBlobCap) +
                      "-byte Windows Credential Manager cap (Inv-7); keep claims lean");
  }
  std::string target = target_of(names_, service);
  try {
    // The encoded size is checked again because UTF-16 doubles ASCII: 1280 ASCII characters make
    // 2560 bytes and just fit, while 1281 make 2562 and are refused although they passed the first
    // check.
    std::string blob = to_utf16le(token);
    if (blob.size() > kTokenBlobCap) {
      secure_clear(blob);
      throw util::Error("credential blob of " + std::to_string(blob.size()) + " bytes is over the " +
                        std::to_string(kTokenBlobCap) + "-byte limit");
    }
    try {
      backend_->write(target, names_.account, blob);
    } catch (...) {
      // Wiped here as well, since a throwing backend skips the wipe below. The bare throw passes
      // the same exception to the outer handler, which logs it and adds context.
      secure_clear(blob);
      throw;
    }
    secure_clear(blob);
    log::debug(kLogTarget, "keychain write ok",
               {log::text("service", service), log::num("bytes", static_cast<double>(token.size()))});
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "keychain write FAILED",
              {log::text("service", service), log::num("bytes", static_cast<double>(token.size())),
               log::display("error", util::error_chain_text(e))});
    util::rethrow_with_context("write token to keychain");
  }
}

void KeychainStore::delete_token(const std::string& service) {
  std::string target = target_of(names_, service);
  util::with_context("delete token from keychain", [&] { backend_->remove(target); });
}

void KeychainStore::write_access_token(std::string_view t) { write_token(names_.access_service, t); }
std::optional<std::string> KeychainStore::read_access_token() { return read_token(names_.access_service); }
void KeychainStore::delete_access_token() { delete_token(names_.access_service); }
void KeychainStore::write_refresh_token(std::string_view t) { write_token(names_.refresh_service, t); }
std::optional<std::string> KeychainStore::read_refresh_token() { return read_token(names_.refresh_service); }
void KeychainStore::delete_refresh_token() { delete_token(names_.refresh_service); }

// Without a refresh token, the stored one is left as it was. The access token goes first, so if
// the refresh write throws, the new access token is already stored.
void store_token_pair_blocking(TokenStore& store, std::string_view access, const std::optional<std::string>& refresh) {
  store.write_access_token(access);
  if (refresh) store.write_refresh_token(*refresh);
}

std::optional<std::string> delete_token_pair_blocking(TokenStore& store) {
  std::optional<std::string> first;
  try {
    store.delete_access_token();
  } catch (const std::exception& e) {
    first = util::error_chain_text(e);
  }
  // Has its own try so that a failed access delete does not keep the refresh token from being
  // deleted.
  try {
    store.delete_refresh_token();
  } catch (const std::exception& e) {
    // Only the earliest failure is returned; when both deletes fail, the second text is dropped.
    if (!first) first = util::error_chain_text(e);
  }
  return first;
}

}  // namespace pmf::auth
