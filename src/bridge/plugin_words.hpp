#pragma once
// What the artist reads in the 3D program: the bridge's answers worded from
// the page's catalogue in the user's language, the code beside the words
// for the plug-in's own logic.
#include <string>
#include <string_view>

#include "bridge/submitter.hpp"

namespace pmf::bridge {

struct BridgeState;

// The language of the bridge's answers: the one the page shows (en-US
// without the application's settings).
std::string answer_locale(const BridgeState& state);

// The words of an outcome:
// - ok: the render job it became, or for a scene only checked what was
//   checked and why nothing went;
// - failed: why, by its code (the generic words for a code the catalogue
//   does not know), and that nothing reached the farm when nothing did;
// - kept: what it waits for, and that the application sends it by itself.
std::string plugin_words(const PluginSubmitOutcome& outcome, std::string_view locale);

// The words of one failure code and its values alone.
std::string code_words(command::Code code, const util::Json& params, std::string_view locale);

}  // namespace pmf::bridge
