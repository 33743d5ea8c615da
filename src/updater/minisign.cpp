/*
 * Reads minisign key and signature texts and verifies data against them with libsodium. Both kinds
 * of text take the same path: plain text or its base64, split into lines, then binary fields of
 * fixed length. A bad key throws, while a malformed or wrong signature returns false. Acceptance
 * takes two Ed25519 checks under the same key, one over the digest of the data and one over the
 * signature together with its trusted comment.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

#include "util/error.hpp"

namespace pmf::updater {

namespace {

// The static runs sodium_init once, even with several threads arriving together. It returns 1 when
// the library was already initialised, hence the test for >= 0.
void ensure_sodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw util::Error("libsodium could not be initialised");
}

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  // libsodium's buffers must not be null, and an empty vector's may be.
  if (text.empty()) return std::vector<std::uint8_t>{};
  // Decoding never gives more bytes than there are characters, so this size suffices: 56
  // characters become 42 bytes.
  std::vector<std::uint8_t> out(text.size());
  std::size_t len = 0;
  // With no ignored characters and no end pointer, libsodium refuses text that it cannot consume
  // whole, so even a trailing newline fails.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// The lines are views into the text, which must outlive them. "a\r\nb\n" gives "a" and "b", with
// no empty line at the end.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Plain text when it already has the comment line, else decoded base64.
std::optional<std::string> as_text(std::string_view in) {
  if (in.starts_with("untrusted comment:")) return std::string(in);
  auto bytes = from_base64(in);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

PublicKey parse_public_key(std::string_view text_or_base64) {
  ensure_sodium();
  auto text = as_text(text_or_base64);
  if (!text) throw util::Error("update key: not base64");
  auto lines = lines_of(*text);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
    throw util::Error("update key: not a minisign public key");
  auto raw = from_base64(lines[1]);
  // The 42 bytes are the two letters "Ed", 8 bytes of key id and 32 bytes of key, which explains
  // the offsets 2 and 10 below.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    throw util::Error("update key: not an Ed25519 key");
  PublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

bool verify_minisign(std::string_view data, std::string_view signature, const PublicKey& key) {
  ensure_sodium();
  auto text = as_text(signature);
  if (!text) return false;
  auto lines = lines_of(*text);
  // Four lines are needed: a comment, the signature, the trusted comment and the signature that
  // covers that comment.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:")) return false;
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!lines[2].starts_with(kTrusted)) return false;
  auto sig = from_base64(lines[1]);
  auto global = from_base64(lines[3]);
  // The 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the second signature is the
  // bare 64.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return false;
  // Only the prehashed form: a whole package is never signed byte by byte.
  if ((*sig)[0] != 'E' || (*sig)[1] != 'D') return false;
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) return false;
  // The maximum length is 64 bytes, which makes this BLAKE2b-512; another length would give a
  // different digest, and no signature would match.
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                     0);
  if (crypto_sign_verify_detached(sig->data() + 10, digest, sizeof digest, key.key.data()) != 0) return false;
  std::string_view comment = lines[2].substr(kTrusted.size());
  // The second signature covers the 64 signature bytes without their 10-byte header, followed by
  // the comment without its prefix. Including either would make valid files fail.
  std::vector<std::uint8_t> signed_comment(sig->begin() + 10, sig->end());
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  return crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key.key.data()) == 0;
}

}  // namespace pmf::updater
