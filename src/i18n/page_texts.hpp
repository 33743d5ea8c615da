#pragma once
// The page's own catalogue (ui/src/i18n/texts.json), compiled in, so that
// what the core tells someone outside the page (a plug-in's answer) reads as
// the page words the same thing, in the user's language. The lookups follow
// the page's t() and errorText(): count forms "_one"/"_other" picked by a
// numeric "count", "{name}" placeholders, a missing locale falling back to
// en-US key by key.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace pmf::i18n {

// The key has a text, plain or in count forms.
bool has_page_text(std::string_view key);

// The key's text in `locale` with `params` (an object; anything else counts
// as none) filled in; the key itself when the catalogue has no text for it.
// The first call parses the catalogue (a broken one stops the process).
std::string page_text(std::string_view key, std::string_view locale, const util::Json& params = util::Json::object());

// A failure's words as the page shows them: err.<code>.<detail> when the
// params carry a detail with a text of its own, else err.<code>; a list
// param by its items' own texts (err.<code>.<param>.<item>). None when the
// page has no text for the code.
std::optional<std::string> error_words(std::string_view code, const util::Json& params, std::string_view locale);

// A size as the page writes it: "512 B", "1.5 MB", "12 MB" (the locale's
// decimal mark and space before the unit).
std::string format_bytes(std::uint64_t bytes, std::string_view locale);

}  // namespace pmf::i18n
