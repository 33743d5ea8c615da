/*
 * Serves short interface texts from a JSON catalogue compiled into the program and chooses which
 * locale to show them in. The lookups share one parsed copy, built on first use and never changed
 * afterwards; the count and format variants fetch a text through catalogue_lookup and then fill in
 * its placeholders. Locale choice is separate: machine_locale reads the environment, and
 * supported_languages weighs such a tag against a stored one.
 */
#include "i18n/catalogue.hpp"

#include <cstdlib>
#include <map>
#include <mutex>

#include "util/json.hpp"

namespace pmf::i18n {

namespace {

constexpr std::string_view kCatalogueText =
#include "i18n/tray_json.inc"
    ;

using Catalogue = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

// The map sorts its keys for lookup, so the separate list is what preserves the file's order.
struct Parsed {
  Catalogue map;
  std::vector<CatalogueKey> keys;
};

// A function-local static is initialised once even when several threads arrive together, and the
// reference stays valid until the program exits.
const Parsed& parsed() {
  static const Parsed p = [] {
    Parsed out;
    try {
      auto j = util::OrderedJson::parse(kCatalogueText);
      for (const auto& [key, texts] : j.items()) {
        CatalogueKey k{key, {}};
        for (const auto& [locale, text] : texts.items()) {
          // A value that is not a string throws here and ends in the same abort as malformed JSON.
          out.map[key][locale] = text.get<std::string>();
          k.locales.push_back(locale);
        }
        out.keys.push_back(std::move(k));
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fatal: the compiled-in tray catalogue must be valid JSON: %s\n", e.what());
      std::abort();
    }
    return out;
  }();
  return p;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> supported_locale(std::string_view tag) {
  if (tag == "vn") return std::string("vi");
  for (auto l : kSupportedLocales)
    if (l == tag) return std::string(l);
  return std::nullopt;
}

std::string_view catalogue_column(std::string_view locale) { return locale == "vi" ? "vn" : locale; }

std::string catalogue_lookup(std::string_view key, std::string_view locale) {
  const auto& map = parsed().map;
  auto k = map.find(key);
  // An unknown key comes back as its own text, so callers always have something to show.
  if (k == map.end()) return std::string(key);
  if (auto t = k->second.find(catalogue_column(locale)); t != k->second.end()) return t->second;
  if (auto t = k->second.find("en-US"); t != k->second.end()) return t->second;
  return std::string(key);
}

std::string catalogue_lookup_count(std::string_view key, std::string_view locale, std::uint64_t n) {
  std::string text = catalogue_lookup(key, locale);
  const std::string digits = std::to_string(n);
  // The search resumes behind the inserted digits; the 3 below is the length of "{n}".
  for (std::size_t at = text.find("{n}"); at != std::string::npos; at = text.find("{n}", at + digits.size()))
    text.replace(at, 3, digits);
  return text;
}

std::string catalogue_format(std::string_view key, std::string_view locale,
                             const std::vector<std::pair<std::string_view, std::string>>& values) {
  std::string text = catalogue_lookup(key, locale);
  for (const auto& [name, value] : values) {
    const std::string mark = "{" + std::string(name) + "}";
    // Resuming behind the value keeps a value that contains its own mark from being replaced
    // endlessly.
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
      text.replace(at, mark.size(), value);
  }
  return text;
}

std::vector<CatalogueKey> catalogue_keys() { return parsed().keys; }

std::string supported_languages(const std::optional<std::string>& machine_language,
                                const std::optional<std::string>& stored_tag) {
  if (stored_tag) {
    // A stored tag that is not supported falls through to the machine's language instead of
    // failing.
    if (auto m = supported_locale(trim(*stored_tag))) return *m;
  }
  if (!machine_language) return "en-US";
  std::string_view lang = trim(*machine_language);
  // Cuts region, encoding and modifier: "de_AT.UTF-8" becomes "de", which the table maps to
  // "de-DE". A tag with no separator stays whole.
  lang = lang.substr(0, lang.find_first_of("-_.@"));
  if (lang.size() != 2) return "en-US";  // the empty subtag included
  std::string two;
  // Lowers ASCII letters by hand, so the result does not depend on the C locale.
  for (char c : lang) two.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  static const std::map<std::string, std::string, std::less<>> by_language = {
      {"vi", "vi"},    {"ja", "ja"},    {"de", "de-DE"}, {"es", "es-ES"}, {"fr", "fr-FR"},
      {"pt", "pt-PT"}, {"it", "it-IT"}, {"ko", "ko"},    {"tr", "tr-TR"}};
  auto it = by_language.find(two);
  return it == by_language.end() ? "en-US" : it->second;
}

std::optional<std::string> machine_locale() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v == nullptr) continue;
    std::string_view value(v);
    // "fr:de" yields "fr". A leading colon yields an empty entry, which the next check skips in
    // favour of the next variable.
    if (std::string_view(name) == "LANGUAGE") value = value.substr(0, value.find(':'));
    if (value.empty() || value == "C" || value == "POSIX" || value.starts_with("C.")) continue;
    // Copied because the buffer getenv returns can change when the environment does.
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace pmf::i18n
