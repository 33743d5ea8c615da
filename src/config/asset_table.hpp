#pragma once
// The embedded web asset table: references to constant data only (the build
// writes it, see tools/embed_assets). Immutable; lookups from many threads at
// once need no lock, each decompressing into its own buffer.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/phf.hpp"

namespace pmf::config {

using AssetBytes = std::span<const unsigned char>;  // one Brotli stream

enum class CspHashKind : std::uint8_t { script, style };

// One content-security-policy source such as "'sha256-<base64>'".
struct CspHash {
  CspHashKind kind = CspHashKind::script;
  std::string_view text;
};

using ScriptHashList = std::span<const CspHash>;
using PageHashMap = PhfMap<std::span<const CspHash>>;

struct AssetTable {
  PhfMap<AssetBytes> assets;     // URL path ("/assets/x.js") -> compressed bytes
  ScriptHashList script_hashes;  // sorted by text, repeats kept
  PageHashMap page_hashes;       // HTML path -> hashes of its inline scripts

  // The asset's uncompressed bytes; nothing when the key is absent or its
  // stream is cut short or malformed.
  std::optional<std::vector<unsigned char>> get(std::string_view key) const;

  // Every ScriptHashList record, then the page's own records (none when the
  // key is not an HTML asset of the table).
  std::vector<CspHash> csp_hashes(std::string_view key) const;
};

// Whole-stream Brotli decoding; nothing for a cut or malformed stream.
std::optional<std::vector<unsigned char>> brotli_decompress(AssetBytes compressed);

struct ResolvedAsset {
  std::string key;  // the key that was served, e.g. "/index.html"
  std::vector<unsigned char> bytes;
};

// Request path (the URL's path, without query or fragment; untrusted) of the
// page's origin to an asset: the key itself, then key
// ".html", key "/index.html", and last "/index.html". Nothing only when the
// index page itself cannot be produced.
std::optional<ResolvedAsset> resolve_request(const AssetTable& table, std::string_view request_path);

// The asset key a request path names (trailing "/" dropped, percent escapes
// decoded, invalid UTF-8 replaced, empty meaning "index.html").
std::string asset_key_for_path(std::string_view request_path);

// Adds the hash records and the nonces ("'nonce-<n>'") of the shell's own
// injected scripts to the policy's "script-src" directive.
std::string complete_csp(std::string_view policy, std::span<const CspHash> hashes,
                         std::span<const std::string> script_nonces);

// A served asset with the headers the shell sends with it.
struct ServedAsset {
  ResolvedAsset asset;
  std::string_view mime_type;
  std::optional<std::string> csp;  // only for HTML pages
};

std::optional<ServedAsset> serve_request(const AssetTable& table, std::string_view request_path,
                                         std::string_view policy, std::span<const std::string> script_nonces);

std::string_view mime_type_for(std::string_view key);

}  // namespace pmf::config
