#pragma once
// minisign signatures of update packages: Ed25519 over the BLAKE2b-512
// digest of the file (the prehashed "ED" form), with the trusted comment
// signed as well. Key and signature texts are untrusted input until verified.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pmf::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// From the two-line public-key text (a comment line, then the key line), or
// from the base64 of that text as the configuration holds it. Throws
// pmf::util::Error naming what is wrong.
PublicKey parse_public_key(std::string_view text_or_base64);

// True only when `signature` (the four-line .sig text, or its base64) is a
// prehashed signature by `key` of `data` whose trusted comment verifies too.
// The legacy unhashed form, another key, a damaged text: false.
bool verify_minisign(std::string_view data, std::string_view signature, const PublicKey& key);

}  // namespace pmf::updater
