/*
 * Chooses and fills the words of notifications. notify_text looks a key up in an embedded
 * catalogue, falls back from the wanted locale to en-US and then to the key itself, and hands the
 * result to fill_notify_text, which puts in the one number. Job titles and failure reasons come
 * from the page texts instead.
 */
#include "notify/text.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "i18n/catalogue.hpp"
#include "i18n/page_texts.hpp"
#include "i18n/ui_locale.hpp"
#include "util/json.hpp"
#include "util/unicode_trim.hpp"

namespace pmf::notify {

namespace {

constexpr std::string_view kCatalogueText =
#include "i18n/notify_json.inc"
    ;

using Catalogue = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

const Catalogue& catalogue() {
  // Parsed on first use; C++ runs a local static's initialiser once even when several threads
  // arrive together. A catalogue that does not parse ends the process.
  static const Catalogue c = [] {
    Catalogue out;
    try {
      const util::Json j = util::Json::parse(kCatalogueText);
      for (const auto& [key, texts] : j.items())
        for (const auto& [locale, text] : texts.items()) out[key][locale] = text.get<std::string>();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fatal: the embedded notification catalogue is invalid: %s\n", e.what());
      std::abort();
    }
    return out;
  }();
  return c;
}

// Matched exactly, so a text written without the space after "n," is not treated as a plural.
constexpr std::string_view kPluralHead = "{n, plural,";

// With n = 3, "{n, plural, one {# job} other {# jobs}}" gives "3 jobs"; with n = 1 it gives "1
// job".
std::string fill_plural(std::string_view text, NotifyTextParam param) {
  // The extra 1 takes off the outer closing brace, which the caller has checked is there.
  const std::string body = util::trim_unicode_ws(text.substr(kPluralHead.size(), text.size() - kPluralHead.size() - 1));
  std::optional<std::string> one, other;
  std::string rest = body;
  for (;;) {
    const std::size_t open = rest.find('{');
    if (open == std::string::npos) break;
    const std::string selector = util::trim_unicode_ws(std::string_view(rest).substr(0, open));
    // The first "}" ends a form, so forms cannot hold braces of their own. If it is missing, the
    // form runs to the end of the text.
    const std::size_t close = rest.find('}', open + 1);
    std::string form = rest.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    if (selector == "one")
      one = std::move(form);
    else if (selector == "other")
      other = std::move(form);
    if (close == std::string::npos) break;
    rest = util::trim_unicode_ws(std::string_view(rest).substr(close + 1));
  }
  // A parameter with another name counts as 0 and so picks the "other" form.
  const std::int64_t count = param.name == "n" ? param.value : 0;
  // Only these two selectors are known. A count of 1 without a "one" form uses "other", and
  // without a usable form the result is empty.
  const std::optional<std::string>& chosen = (count == 1 && one) ? one : other;
  if (!chosen) return {};
  const std::string digits = std::to_string(count);
  std::string out;
  for (char c : *chosen) {
    if (c == '#')
      out += digits;
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string fill_notify_text(std::string_view text, NotifyTextParam param) {
  // The head has 11 characters and ends in a comma, so a match ending in "}" has at least 12 and
  // the length computed in fill_plural cannot wrap below zero.
  if (text.size() > 10 && text.starts_with(kPluralHead) && text.back() == '}') return fill_plural(text, param);
  const std::string placeholder = "{" + std::string(param.name) + "}";
  const std::string digits = std::to_string(param.value);
  std::string out;
  std::size_t from = 0;
  // Searches the source text, never the output, so inserted digits are not scanned again. "{n} of
  // {n}" with 2 becomes "2 of 2".
  for (std::size_t at = text.find(placeholder); at != std::string_view::npos; at = text.find(placeholder, from)) {
    out.append(text.substr(from, at - from));
    out += digits;
    from = at + placeholder.size();
  }
  out.append(text.substr(from));
  return out;
}

std::string notify_text(std::string_view locale, std::string_view key, NotifyTextParam param) {
  const Catalogue& c = catalogue();
  // The maps compare with std::less<>, which lets find take a string_view without building a
  // string.
  auto k = c.find(key);
  if (k == c.end() || k->second.empty()) return fill_notify_text(key, param);
  auto t = k->second.find(i18n::catalogue_column(locale));
  if (t == k->second.end()) t = k->second.find("en-US");
  if (t == k->second.end()) return fill_notify_text(key, param);
  return fill_notify_text(t->second, param);
}

std::string failed_job_title(std::int64_t job, const std::optional<std::string>& scene, std::string_view locale) {
  // Built in two steps: the job's name first, with the scene when it is known, then the title
  // around that name.
  util::Json named = {{"id", job}};
  if (scene) named["scene"] = *scene;
  const std::string name = i18n::page_text(scene ? "jobs.nameScene" : "jobs.name", locale, named);
  return i18n::page_text("app_v2.shell.bell.job_failed", locale, util::Json{{"job", name}});
}

namespace {

// A farm code as the page tells one: dotted lower-case words, a hyphen
// past the first ("render.scene-crashed").
bool is_reason_code(std::string_view reason) {
  // "render.scene-crashed" passes; "my-farm.x" fails on the hyphen in its first word, and an empty
  // text or "render." fails on an empty word.
  std::size_t i = 0;
  for (bool first = true;; first = false) {
    const std::size_t start = i;
    for (; i < reason.size() && reason[i] != '.'; ++i) {
      const char c = reason[i];
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || (c == '-' && !first))) return false;
    }
    if (i == start) return false;
    if (i == reason.size()) return true;
    // Steps over the dot. If nothing follows, the next round finds an empty word and refuses.
    ++i;
  }
}

}  // namespace

std::string failure_reason_words(std::string_view reason, std::string_view locale) {
  // Text that is not shaped like a code is shown as it came; a code without a page text of its own
  // gets the general "other" words.
  if (!is_reason_code(reason)) return std::string(reason);
  const std::string key = "job.reason." + std::string(reason);
  return i18n::page_text(i18n::has_page_text(key) ? std::string_view(key) : "job.reason.other", locale);
}

std::string notify_text_locale(const state::AppSettingsStore& settings, const i18n::MachineLocaleProvider& os_locale) {
  // The same last resort as in notify_text, so a locale is available even when none can be
  // resolved.
  return i18n::resolve_locale(settings, os_locale).value_or("en-US");
}

}  // namespace pmf::notify
