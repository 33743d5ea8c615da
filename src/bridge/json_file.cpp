/*
 * Reads JSON files under limits on size and nesting, and replaces files in one step. Both readers
 * load the whole text first and share one parser template, differing only in whether member order
 * is kept. Reading reports each refusal as an empty optional, whereas writing throws.
 */
#include "bridge/json_file.hpp"

#include <unistd.h>

#include <atomic>

#include "platform/bounded_read.hpp"
#include "platform/owner_only_file.hpp"
#include "util/error.hpp"
#include "util/json_read.hpp"

namespace pmf::bridge {

namespace {

template <class J>
std::optional<J> parse_document_as(std::string_view text) {
  // nlohmann would skip a byte-order mark silently, so it has to be refused before parsing.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  // nlohmann has no nesting limit of its own.
  if (!util::json_nests_within(text, static_cast<std::size_t>(kMaxFileJsonDepth))) return std::nullopt;
  // With exceptions off, a syntax error comes back as a discarded value. The document "null" is
  // not discarded: it gives a filled optional holding a JSON null.
  J v = J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  auto read = platform::read_regular_file(path.string(), kMaxSidecarBytes);
  if (auto* text = std::get_if<std::string>(&read)) return std::move(*text);
  return std::nullopt;
}

}  // namespace

std::optional<util::Json> parse_json_document(std::string_view text) { return parse_document_as<util::Json>(text); }

std::optional<util::OrderedJson> parse_ordered_json_document(std::string_view text) {
  return parse_document_as<util::OrderedJson>(text);
}

std::optional<util::Json> read_json_file(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  return text ? parse_json_document(*text) : std::nullopt;
}

std::optional<util::OrderedJson> read_ordered_json_file(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  return text ? parse_ordered_json_document(*text) : std::nullopt;
}

void write_file_atomically(const std::filesystem::path& path, std::string_view text) {
  // Shared by all threads of the process; with the process id it keeps concurrent writers off each
  // other's temporary file, as in "a.json.tmp-812-0".
  static std::atomic<std::uint64_t> counter{0};
  std::filesystem::path tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  try {
    // The text is written out in full before the rename; the other order would expose a partial
    // document under the final name.
    platform::write_owner_only_file(tmp.string(), text, /*exclusive=*/true);
    platform::replace_file(tmp.string(), path.string());
  } catch (...) {
    ::unlink(tmp.c_str());
    // Runs inside the handler, while the exception is still current, and names the destination
    // rather than the temporary file.
    util::rethrow_with_context("write " + path.string());
  }
}

}  // namespace pmf::bridge
