#include "i18n/page_texts.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <set>

#include "i18n/catalogue.hpp"

namespace pmf::i18n {

namespace {

// An array, not a view: a constant expression would count its length by
// stepping through all of it.
constexpr char kCatalogueText[] =
#include "i18n/page_texts_json.inc"
    ;

using Texts = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

const Texts& texts() {
  static const Texts t = [] {
    Texts out;
    try {
      const util::Json j = util::Json::parse(std::string_view(kCatalogueText, sizeof kCatalogueText - 1));
      for (const auto& [key, by_locale] : j.items())
        for (const auto& [locale, text] : by_locale.items()) out[key][locale] = text.get<std::string>();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fatal: the compiled-in page catalogue is invalid: %s\n", e.what());
      std::abort();
    }
    return out;
  }();
  return t;
}

const std::string* text_in(std::string_view key, std::string_view locale) {
  const auto& all = texts();
  auto k = all.find(key);
  if (k == all.end()) return nullptr;
  auto t = k->second.find(catalogue_column(locale));
  return t == k->second.end() ? nullptr : &t->second;
}

// The count's form as the language's plural rules name it ("one" or "other").
std::string_view count_form(std::string_view locale, double count) {
  if (locale == "ja" || locale == "ko" || locale == "vi") return "other";
  const bool whole = std::floor(count) == count;
  if (locale == "fr-FR") return whole && (count == 0 || count == 1) ? "one" : "other";
  return whole && count == 1 ? "one" : "other";
}

// The key's text: its count form in the locale, else the form en-US uses,
// else the plain key in either.
const std::string* lookup(std::string_view key, std::string_view locale, const util::Json& params) {
  auto count = params.find("count");
  if (count != params.end() && count->is_number()) {
    const double n = count->get<double>();
    const std::string stem(key);
    if (auto t = text_in(stem + "_" + std::string(count_form(locale, n)), locale)) return t;
    if (auto t = text_in(stem + "_" + std::string(count_form("en-US", n)), "en-US")) return t;
  }
  if (auto t = text_in(key, locale)) return t;
  return text_in(key, "en-US");
}

bool comma_decimal(std::string_view locale) { return !(locale == "en-US" || locale == "ja" || locale == "ko"); }

// Digits grouped by thousands the locale's way (Spanish and Portuguese group
// only from five digits on).
std::string grouped(std::uint64_t n, std::string_view locale) {
  std::string digits = std::to_string(n);
  if (digits.size() <= 3 || ((locale == "es-ES" || locale == "pt-PT") && digits.size() <= 4)) return digits;
  std::string mark = ",";
  if (locale == "fr-FR")
    mark = "\u202F";
  else if (locale == "pt-PT")
    mark = "\u00A0";
  else if (comma_decimal(locale))
    mark = ".";
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += mark;
    out += digits[i];
  }
  return out;
}

// Placeholders that name a thing by its number, written as the farm numbers
// it (never grouped).
const std::set<std::string, std::less<>> kNumberNames = {"id", "job", "year", "frame", "start", "end", "status"};

std::string value_text(std::string_view name, const util::Json& v, std::string_view locale) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    const auto n = v.get<std::uint64_t>();
    return kNumberNames.count(name) ? std::to_string(n) : grouped(n, locale);
  }
  return v.dump();
}

// Each placeholder of the text filled once, as the page's i18next does: a
// value's own braces (a file named "tex_{n}.png", the farm's words) stay as
// they came. {n} is the count unless the params name an n.
std::string fill(std::string_view text, const util::Json& params, std::string_view locale) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t close = text.find('}', text.find('{', at));
    if (close == std::string_view::npos) break;
    const std::size_t open = text.rfind('{', close);
    const std::string name(text.substr(open + 1, close - open - 1));
    out.append(text.substr(at, open - at));
    auto value = params.find(name);
    if (value == params.end() && name == "n") {
      auto count = params.find("count");
      if (count != params.end() && count->is_number()) value = count;
    }
    if (value != params.end())
      out += value_text(name, *value, locale);
    else
      out.append(text.substr(open, close - open + 1));
    at = close + 1;
  }
  out.append(text.substr(at));
  return out;
}

// The list param's items by their own texts, comma-separated.
std::string list_text(std::string_view code, const std::string& param, const util::Json& items,
                      std::string_view locale) {
  std::string out;
  for (const auto& item : items) {
    const std::string raw = item.is_string() ? item.get<std::string>() : item.dump();
    const std::string key = "err." + std::string(code) + "." + param + "." + raw;
    out += (out.empty() ? "" : ", ") + (has_page_text(key) ? page_text(key, locale) : raw);
  }
  return out;
}

}  // namespace

bool has_page_text(std::string_view key) {
  const std::string k(key);
  return text_in(k, "en-US") || text_in(k + "_other", "en-US");
}

std::string page_text(std::string_view key, std::string_view locale, const util::Json& given) {
  const util::Json params = given.is_object() ? given : util::Json::object();
  const std::string* found = lookup(key, locale, params);
  if (!found) return std::string(key);
  return fill(*found, params, locale);
}

std::optional<std::string> error_words(std::string_view code, const util::Json& given, std::string_view locale) {
  util::Json params = util::Json::object();
  if (given.is_object())
    for (const auto& [name, value] : given.items())
      params[name] = value.is_array() ? util::Json(list_text(code, name, value, locale)) : value;
  const std::string key = "err." + std::string(code);
  auto detail = params.find("detail");
  if (detail != params.end() && detail->is_string()) {
    const std::string detailed = key + "." + detail->get<std::string>();
    if (has_page_text(detailed)) return page_text(detailed, locale, params);
  }
  if (!has_page_text(key)) return std::nullopt;
  return page_text(key, locale, params);
}

std::string format_bytes(std::uint64_t bytes, std::string_view locale) {
  static constexpr std::string_view kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB"};
  // One spelling of each unit in every language; the space before it is the
  // language's own (French a narrow no-break one).
  const std::string space = locale == "fr-FR" ? "\u202F" : " ";
  std::size_t unit = 0;
  double v = static_cast<double>(bytes);
  while (v >= 1000 && unit < std::size(kUnits) - 1) {
    v /= 1000;
    ++unit;
  }
  if (unit == 0) return grouped(bytes, locale) + space + "B";
  char buf[32];
  std::snprintf(buf, sizeof buf, v < 10 ? "%.1f" : "%.0f", v);
  std::string shown = buf;
  if (comma_decimal(locale))
    for (char& c : shown)
      if (c == '.') c = ',';
  return shown + space + std::string(kUnits[unit]);
}

}  // namespace pmf::i18n
