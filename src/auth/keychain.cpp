#include "auth/keychain.hpp"

#include "log/log.hpp"
#include "platform/credential_store.hpp"
#include "util/error.hpp"

namespace pmf::auth {

namespace {

constexpr std::string_view kTarget = "pmf_desktop_lib::auth::keychain";

void secure_clear(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

}  // namespace

std::string to_utf16le(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  auto put = [&](unsigned u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    unsigned cp;
    std::size_t len;
    if (b < 0x80) cp = b, len = 1;
    else if ((b & 0xE0) == 0xC0) cp = b & 0x1F, len = 2;
    else if ((b & 0xF0) == 0xE0) cp = b & 0x0F, len = 3;
    else cp = b & 0x07, len = 4;
    if (i + len > s.size()) throw Error("token is not valid UTF-8");
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 | (cp >> 10));
      put(0xDC00 | (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

std::string from_utf16le(std::string_view blob) {
  if (blob.size() % 2) throw Error("stored credential has an odd length (not UTF-16)");
  std::string out;
  auto unit = [&](std::size_t i) {
    return static_cast<unsigned>(static_cast<unsigned char>(blob[i])) |
           (static_cast<unsigned>(static_cast<unsigned char>(blob[i + 1])) << 8);
  };
  for (std::size_t i = 0; i < blob.size(); i += 2) {
    unsigned u = unit(i);
    unsigned cp = u;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 2 >= blob.size()) throw Error("stored credential is not valid UTF-16");
      unsigned lo = unit(i + 2);
      if (lo < 0xDC00 || lo > 0xDFFF) throw Error("stored credential is not valid UTF-16");
      cp = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      throw Error("stored credential is not valid UTF-16");
    }
    if (cp < 0x80) out.push_back(static_cast<char>(cp));
    else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

KeychainStore::KeychainStore(std::shared_ptr<platform::CredentialStore> backend, KeychainNames names)
    : backend_(std::move(backend)), names_(std::move(names)) {}

namespace {
std::string target_of(const KeychainNames& n, const std::string& service) {
  std::string target = n.account + "." + service;
  if (n.account.size() > 513 || target.empty() || target.size() > 32767) {
    throw Error("open keychain entry " + service + "/" + n.account);
  }
  return target;
}
}  // namespace

std::optional<std::string> KeychainStore::read_token(const std::string& service) {
  std::string target = target_of(names_, service);
  try {
    auto blob = backend_->read(target);
    if (!blob) {
      log::debug(kTarget, "keychain read: None (NoEntry)", {log::text("service", service)});
      return std::nullopt;
    }
    std::string token = from_utf16le(*blob);
    secure_clear(*blob);
    log::debug(kTarget, "keychain read: Some",
               {log::text("service", service), log::num("bytes", static_cast<double>(token.size()))});
    return token;
  } catch (const std::exception& e) {
    log::warn(kTarget, "keychain read: Err", {log::text("service", service), log::display("error", error_chain_text(e))});
    rethrow_with_context("read token from keychain");
  }
}

void KeychainStore::write_token(const std::string& service, std::string_view token) {
  if (token.size() > kTokenBlobCap) {
    throw Error("JWT is " + std::to_string(token.size()) + " bytes, over the " + std::to_string(kTokenBlobCap) +
                "-byte Windows Credential Manager cap (Inv-7); keep claims lean");
  }
  std::string target = target_of(names_, service);
  try {
    std::string blob = to_utf16le(token);
    if (blob.size() > kTokenBlobCap) {
      secure_clear(blob);
      throw Error("credential blob of " + std::to_string(blob.size()) + " bytes is over the " +
                  std::to_string(kTokenBlobCap) + "-byte limit");
    }
    try {
      backend_->write(target, names_.account, blob);
    } catch (...) {
      secure_clear(blob);
      throw;
    }
    secure_clear(blob);
    log::debug(kTarget, "keychain write ok",
               {log::text("service", service), log::num("bytes", static_cast<double>(token.size()))});
  } catch (const std::exception& e) {
    log::warn(kTarget, "keychain write FAILED",
              {log::text("service", service), log::num("bytes", static_cast<double>(token.size())),
               log::display("error", error_chain_text(e))});
    rethrow_with_context("write token to keychain");
  }
}

void KeychainStore::delete_token(const std::string& service) {
  std::string target = target_of(names_, service);
  with_context("delete token from keychain", [&] { backend_->remove(target); });
}

void KeychainStore::write_access_token(std::string_view t) { write_token(names_.access_service, t); }
std::optional<std::string> KeychainStore::read_access_token() { return read_token(names_.access_service); }
void KeychainStore::delete_access_token() { delete_token(names_.access_service); }
void KeychainStore::write_refresh_token(std::string_view t) { write_token(names_.refresh_service, t); }
std::optional<std::string> KeychainStore::read_refresh_token() { return read_token(names_.refresh_service); }
void KeychainStore::delete_refresh_token() { delete_token(names_.refresh_service); }

void store_token_pair_blocking(TokenStore& store, std::string_view access, const std::optional<std::string>& refresh) {
  store.write_access_token(access);
  if (refresh) store.write_refresh_token(*refresh);
}

std::optional<std::string> delete_token_pair_blocking(TokenStore& store) {
  std::optional<std::string> first;
  try {
    store.delete_access_token();
  } catch (const std::exception& e) {
    first = error_chain_text(e);
  }
  try {
    store.delete_refresh_token();
  } catch (const std::exception& e) {
    if (!first) first = error_chain_text(e);
  }
  return first;
}

}  // namespace pmf::auth
