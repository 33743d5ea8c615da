#pragma once
// The native texts of the shell (tray menu, quit dialog, first-close notice)
// in the ten UI locales, and the rule that picks the locale from the user's
// choice and the machine's language.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pmf::i18n {

// Vietnamese goes by its language code "vi".
inline constexpr std::array<std::string_view, 10> kSupportedLocales = {"en-US", "vi",    "ja",    "de-DE", "es-ES",
                                                                       "fr-FR", "pt-PT", "it-IT", "ko",    "tr-TR"};

// The member of kSupportedLocales equal to `tag` byte for byte, or the one
// an older build stored under another tag ("vn" for "vi"); else none.
std::optional<std::string> supported_locale(std::string_view tag);

// The name of a locale's texts in the catalogue files, which keep
// Vietnamese's under "vn".
std::string_view catalogue_column(std::string_view locale);

// The key's text in `locale`, else its en-US text, else the key itself.
// The first call parses the compiled-in catalogue (a broken catalogue is a
// build fault and stops the process).
std::string catalogue_lookup(std::string_view key, std::string_view locale);
// The same with every "{n}" replaced by n in decimal.
std::string catalogue_lookup_count(std::string_view key, std::string_view locale, std::uint64_t n);

// The same with each "{name}" of `values` replaced by its text.
std::string catalogue_format(std::string_view key, std::string_view locale,
                             const std::vector<std::pair<std::string_view, std::string>>& values);

// Every key of the catalogue with the locales it carries, in file order.
struct CatalogueKey {
  std::string key;
  std::vector<std::string> locales;
};
std::vector<CatalogueKey> catalogue_keys();

// A stored tag that is a member (after trimming) wins; otherwise the
// machine language's primary subtag decides; "en-US" when neither helps.
std::string supported_languages(const std::optional<std::string>& machine_language,
                                const std::optional<std::string>& stored_tag);

// The user's preferred UI language: the first usable of LANGUAGE (its first
// colon-separated entry), LC_ALL, LC_MESSAGES, LANG; "C" and "POSIX" do not
// count. None when none is set.
std::optional<std::string> machine_locale();
// The machine's preferred UI language tag, or none (machine_locale by default).
using MachineLocaleProvider = std::function<std::optional<std::string>()>;

}  // namespace pmf::i18n
