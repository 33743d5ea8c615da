/*
 * Turns the outcome of a submission into a sentence for the artist. plugin_words picks the wording
 * by state; where a code explains the outcome, code_words looks it up in the catalogue with the
 * outcome's params and falls back to a generic text. The caller passes the locale, which
 * answer_locale takes from the user's settings.
 */
#include "bridge/plugin_words.hpp"

#include "bridge/state.hpp"
#include "context/app_context.hpp"
#include "i18n/page_texts.hpp"
#include "i18n/ui_locale.hpp"

namespace pmf::bridge {

namespace {

std::string packaged_words(const util::Json& p, std::string_view locale) {
  // Params that are not an object, or lack a member, give 0 or an empty text, so the note can
  // still be worded.
  const auto count = p.is_object() ? p.value("count", std::uint64_t{0}) : 0;
  const auto bytes = p.is_object() ? p.value("bytes", std::uint64_t{0}) : 0;
  const std::string program = p.is_object() ? p.value("program", std::string()) : std::string();
  return i18n::page_text(
      "plugin.packagedNote", locale,
      util::Json{{"count", count}, {"size", i18n::format_bytes(bytes, locale)}, {"program", program}});
}

}  // namespace

std::string answer_locale(const BridgeState& state) {
  return state.ctx ? i18n::user_locale(state.ctx->settings_store) : std::string("en-US");
}

std::string code_words(command::Code code, const util::Json& params, std::string_view locale) {
  if (auto words = i18n::error_words(command::code_text(code), params, locale)) return *words;
  return i18n::page_text("err.fallback", locale);
}

std::string plugin_words(const PluginSubmitOutcome& o, std::string_view locale) {
  switch (o.state) {
    case AnswerState::ok:
      // The order matters: a job id wins over the packaged note, and the outcome's own text, used
      // as it stands, comes last.
      if (o.job_id) return i18n::page_text("plugin.reply.submitted", locale, util::Json{{"job", *o.job_id}});
      if (o.packaged) return packaged_words(o.params, locale);
      return o.text;
    case AnswerState::kept: {
      // Without a code the reason is empty, and the kept sentence stands alone with no leading
      // space.
      std::string why = o.code ? code_words(*o.code, o.params, locale) : std::string();
      return (why.empty() ? why : why + " ") + i18n::page_text("plugin.reply.kept", locale);
    }
    case AnswerState::paused:
      // It goes only on the artist's word, which its words say.
      return code_words(o.code.value_or(kPausedCode), o.params, locale);
    case AnswerState::cancelled:
      // A cancel's own words say that no job was made.
      return code_words(o.code.value_or(kCancelledCode), o.params, locale);
    case AnswerState::failed:
    case AnswerState::unknown:
      // Both states leave the switch for the shared wording below, so an unknown outcome reads
      // like a failed one.
      break;
  }
  std::string words = o.code ? code_words(*o.code, o.params, locale) : i18n::page_text("err.fallback", locale);
  // Added only when never_sent is set; otherwise the words make no claim about what reached the
  // farm.
  if (o.never_sent) words += " " + i18n::page_text("plugin.reply.notSent", locale);
  return words;
}

}  // namespace pmf::bridge
