#pragma once
// UTF-8 and UTF-16 texts from the outside (file names, registry data,
// environment values): validity checks and lossy conversions in which each
// ill-formed sequence becomes U+FFFD.
#include <string>
#include <string_view>

namespace pmf::util {

bool is_valid_utf8(std::string_view s);
// Each maximal ill-formed subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view s);

// An unpaired surrogate makes the text ill-formed.
bool is_valid_utf16(std::u16string_view s);
// Unpaired surrogates become U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view s);
// Ill-formed input is converted lossily first.
std::u16string utf8_to_utf16(std::string_view s);

// UTF-16LE as bytes (registry data, stored credentials). An odd trailing
// byte is no code unit and is dropped.
std::string utf16le_bytes(std::u16string_view units);
std::u16string utf16le_units(std::string_view bytes);

}  // namespace pmf::util
