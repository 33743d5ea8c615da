/*
 * Builds the sentence for a failure code from a JSON catalogue. page_words picks the most specific
 * key that has a text, by detail and then by count, and fills the marks in it from the params. Its
 * lookups go through en_us, which reads the catalogue that texts() loads on first use and then
 * keeps.
 */
#include "page_words.hpp"

#include <fstream>

namespace pmf::harness {

namespace {

// The page's catalogue of this tree; none when it cannot be read (the
// harness then prints codes).
const util::Json& texts() {
  // A missing file or broken JSON parses to a discarded value, which is not an object, so lookups
  // then find nothing and do not throw.
  static const util::Json j = [] {
    std::ifstream in(PMF_PAGE_TEXTS_FILE);
    util::Json parsed = util::Json::parse(in, nullptr, false);
    return parsed.is_object() ? parsed : util::Json::object();
  }();
  return j;
}

std::optional<std::string> en_us(const std::string& key) {
  const auto& t = texts();
  auto it = t.find(key);
  if (it == t.end() || !it->contains("en-US")) return std::nullopt;
  return (*it)["en-US"].get<std::string>();
}

std::string scalar_text(const util::Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// A list param: its items by their texts under err.<code>.<param>.<item>
// where the page has one, comma-separated.
std::string list_text(const std::string& code, const std::string& param, const util::Json& items) {
  std::string out;
  for (const auto& item : items) {
    const std::string raw = scalar_text(item);
    // For code c, param p and items a and b, where only err.c.p.a has a text T, the result is "T,
    // b".
    out += (out.empty() ? "" : ", ") + en_us("err." + code + "." + param + "." + raw).value_or(raw);
  }
  return out;
}

}  // namespace

std::optional<std::string> page_words(const std::string& code, const util::Json& params) {
  std::string key = "err." + code;
  if (params.is_object() && params.contains("detail") && params["detail"].is_string()) {
    std::string detailed = key + "." + params["detail"].get<std::string>();
    // The detail counts only if a text exists for it, plain or as _other; otherwise the general
    // key of the code stays.
    if (en_us(detailed) || en_us(detailed + "_other")) key = detailed;
  }
  std::optional<std::string> text = en_us(key);
  if (params.is_object() && params.contains("count") && params["count"].is_number()) {
    const bool one = params["count"] == 1;
    // A count of 1 asks for the _one text, 0 or 2 for _other; where that is missing the plain text
    // stays.
    if (auto counted = en_us(key + (one ? "_one" : "_other"))) text = counted;
  }
  if (!text) return std::nullopt;
  if (!params.is_object()) return text;
  for (const auto& [name, value] : params.items()) {
    const std::string shown = value.is_array() ? list_text(code, name, value) : scalar_text(value);
    const std::string mark = "{" + name + "}";
    // The search resumes after the inserted text, so a value that contains its own mark is not
    // expanded again and the loop ends.
    for (std::size_t at = text->find(mark); at != std::string::npos; at = text->find(mark, at + shown.size()))
      text->replace(at, mark.size(), shown);
  }
  if (params.contains("count")) {
    const std::string n = scalar_text(params["count"]);
    for (std::size_t at = text->find("{n}"); at != std::string::npos; at = text->find("{n}", at + n.size()))
      text->replace(at, 3, n);
  }
  return text;
}

}  // namespace pmf::harness
