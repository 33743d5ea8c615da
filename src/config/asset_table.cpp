/*
 * Answers page requests from the compressed assets held in memory. serve_request is the outer
 * step: resolve_request turns the path into a key and tries its fallbacks through AssetTable::get,
 * which decompresses the bytes anew on each call. The MIME type then follows from the key that was
 * found, and HTML pages also get a completed security policy. A damaged stream looks the same as
 * an absent key, so it too leads on to the next fallback.
 */
#include "config/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "log/log.hpp"
#include "util/percent.hpp"
#include "util/utf8.hpp"

namespace pmf::config {
namespace {

// Size of both the input slices and the output window on the stack.
constexpr std::size_t kPiece = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test guards the subtraction, which would wrap for a suffix longer than the text and
  // make substr throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

void debug_fallback(std::string_view key, std::string_view what) {
  std::string line = "Asset `";
  line.append(key).append("` not found; fallback to ").append(what);
  log::debug("pmf_desktop_lib::config::assets", line);
}

}  // namespace

// The outer loop feeds input slices and the inner one drains the output each slice yields. Only
// the decoder's success result returns data, so empty input gives nothing.
std::optional<std::vector<unsigned char>> brotli_decompress(AssetBytes compressed) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;
  std::vector<unsigned char> out;
  out.reserve(compressed.size());
  unsigned char window[kPiece];
  std::size_t pos = 0;
  while (pos < compressed.size()) {
    const std::size_t piece = std::min(kPiece, compressed.size() - pos);
    std::size_t avail_in = piece;
    const std::uint8_t* next_in = compressed.data() + pos;
    for (;;) {
      // The window is reused on each pass, after its bytes were appended to out. When the decoder
      // needs more output room, none of the tests below match and the loop simply runs again.
      std::size_t avail_out = sizeof window;
      std::uint8_t* next_out = window;
      const BrotliDecoderResult r =
          BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.insert(out.end(), window, next_out);
      if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
      if (r == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
      if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) break;
    }
    pos += piece - avail_in;
  }
  return std::nullopt;  // the input ended before the stream did
}

std::optional<std::vector<unsigned char>> AssetTable::get(std::string_view key) const {
  const AssetBytes* bytes = assets.find(key);
  if (!bytes) return std::nullopt;
  return brotli_decompress(*bytes);
}

std::vector<CspHash> AssetTable::csp_hashes(std::string_view key) const {
  std::vector<CspHash> out(script_hashes.begin(), script_hashes.end());
  if (const auto* own = page_hashes.find(key)) out.insert(out.end(), own->begin(), own->end());
  return out;
}

// Examples: "/docs/a%20b/" gives "/docs/a b", and "/" gives "/index.html". Empty and "." segments
// vanish, while ".." stays as ordinary text, because the key is only compared with table keys.
std::string asset_key_for_path(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Decoding comes before the split, so an escaped slash parts segments like a plain one.
  std::string decoded = util::utf8_lossy(util::percent_decode(path));
  std::string_view rest = decoded;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) rest = "index.html";

  std::string key;
  std::size_t start = 0;
  // start may equal the size after a trailing slash; substr then yields an empty part and the loop
  // ends.
  while (start <= rest.size()) {
    std::size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view part = rest.substr(start, end - start);
    if (!part.empty() && part != ".") key.append("/").append(part);
    start = end + 1;
  }
  // Reached when the path held nothing but slashes and dots, as in "/./".
  if (key.empty()) key.push_back('/');
  return key;
}

// For "/settings" the order is "/settings", "/settings.html", "/settings/index.html",
// "/index.html". The returned key names the entry that was found, not the one requested.
std::optional<ResolvedAsset> resolve_request(const AssetTable& table, std::string_view request_path) {
  std::string key = asset_key_for_path(request_path);
  if (auto bytes = table.get(key)) return ResolvedAsset{std::move(key), std::move(*bytes)};

  debug_fallback(key, key + ".html");
  std::string html = key + ".html";
  if (auto bytes = table.get(html)) return ResolvedAsset{std::move(html), std::move(*bytes)};

  debug_fallback(key, key + "/index.html");
  std::string index = key + "/index.html";
  if (auto bytes = table.get(index)) return ResolvedAsset{std::move(index), std::move(*bytes)};

  debug_fallback(key, "index.html");
  if (auto bytes = table.get("/index.html")) return ResolvedAsset{"/index.html", std::move(*bytes)};
  return std::nullopt;
}

// With the nonce "n", "default-src 'self'; script-src 'self'" becomes "default-src 'self';
// script-src 'self' 'nonce-n'". Directives are trimmed and rejoined with "; ", and empty ones are
// dropped.
std::string complete_csp(std::string_view policy, std::span<const CspHash> hashes,
                         std::span<const std::string> script_nonces) {
  std::string extra;
  for (const CspHash& h : hashes) extra.append(" ").append(h.text);
  for (const std::string& n : script_nonces) extra.append(" 'nonce-").append(n).append("'");

  std::string out;
  bool found = false;
  std::size_t start = 0;
  while (start < policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view d = policy.substr(start, end - start);
    while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
    while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
    start = end + 1;
    if (d.empty()) continue;
    if (!out.empty()) out.append("; ");
    out.append(d);
    const std::string_view name = d.substr(0, d.find(' '));
    // Only the first script-src is extended, since browsers ignore later repeats of a directive.
    if (name == "script-src" && !found) {
      out.append(extra);
      found = true;
    }
  }
  if (!found) {
    if (!out.empty()) out.append("; ");
    out.append("script-src").append(extra);
  }
  return out;
}

std::optional<ServedAsset> serve_request(const AssetTable& table, std::string_view request_path,
                                         std::string_view policy, std::span<const std::string> script_nonces) {
  auto asset = resolve_request(table, request_path);
  if (!asset) return std::nullopt;
  // Taken from the resolved key, so a missing script answered by the index page is sent as HTML.
  // It must precede the move below, which empties asset; the view itself points to a static
  // literal.
  const std::string_view mime = mime_type_for(asset->key);
  ServedAsset served{std::move(*asset), mime, std::nullopt};
  if (ends_with(served.asset.key, ".html")) {
    served.csp = complete_csp(policy, table.csp_hashes(served.asset.key), script_nonces);
  }
  return served;
}

std::string_view mime_type_for(std::string_view key) {
  static constexpr struct {
    std::string_view ext, type;
  } kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".webp", "image/webp"},       {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},         {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},        {".ttf", "font/ttf"},
      {".wasm", "application/wasm"}, {".txt", "text/plain"},
  };
  // Each extension includes its dot, so ".mjs" cannot match ".js" and the table's order is free.
  // The comparison is case-sensitive.
  for (const auto& t : kTypes) {
    if (ends_with(key, t.ext)) return t.type;
  }
  return "application/octet-stream";
}

}  // namespace pmf::config
