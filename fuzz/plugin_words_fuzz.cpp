// The words a plug-in is told for an outcome, filled from the page's
// catalogue: the code (a stored one, or a newer core's), the language and
// the values come from outside, a scene's file names and the farm's words
// among them. Input: a code's line, a locale's line, then the values as
// JSON, or a text that stands for a file name and the farm's words.
// Invariants: no crash; a failure has words; a file name and the farm's
// words are in them as they came.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/plugin_words.hpp"
#include "fuzz_check.hpp"
#include "i18n/page_texts.hpp"
#include "util/json_read.hpp"

namespace {

std::string line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  const std::string first(rest.substr(0, end));
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return first;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace b = pmf::bridge;
  namespace i18n = pmf::i18n;
  using pmf::util::Json;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string code = line(rest);
  const std::string locale = line(rest);
  const std::string outside(rest);
  const Json params = pmf::util::try_parse_json(outside).value_or(
      Json{{"count", size}, {"files", Json::array({outside})}, {"reason", outside}});

  (void)i18n::has_page_text(code);
  (void)i18n::page_text(code, locale, params);
  (void)i18n::error_words(code, params, locale);
  for (auto state : {b::AnswerState::ok, b::AnswerState::kept, b::AnswerState::paused, b::AnswerState::cancelled,
                     b::AnswerState::failed, b::AnswerState::unknown}) {
    b::PluginSubmitOutcome o;
    o.state = state;
    o.code = pmf::command::code_from_text(code);
    o.params = params;
    o.never_sent = size % 2 == 1;
    o.packaged = size % 3 == 0;
    const std::string words = b::plugin_words(o, locale);
    if (state == b::AnswerState::failed || state == b::AnswerState::cancelled) PMF_FUZZ_CHECK(!words.empty());
  }

  // A scene's missing file and the farm's words, each in the text made for it.
  struct Outside {
    const char* code;
    const char* detail;
    const char* param;
    bool list;
  } fills[] = {
      {"render.not-packaged", "missing-files", "files", true},
      {"render.submit-failed", "farm", "reason", false},
  };
  for (const auto& f : fills) {
    // A list's item with a text of its own is told by that text.
    if (f.list && i18n::has_page_text(std::string("err.") + f.code + "." + f.param + "." + outside)) continue;
    const Json given{{"detail", f.detail}, {"count", size}, {f.param, f.list ? Json::array({outside}) : Json(outside)}};
    const auto words = i18n::error_words(f.code, given, locale);
    PMF_FUZZ_CHECK(words && words->find(outside) != std::string::npos);
  }
  return 0;
}
