#pragma once
// The names of a plug-in bundle's entries (untrusted input): decoded, then
// cleaned by the Windows rules on every platform, so that a bundle a DCC
// on Windows could not hold, or one that climbs out of its folder, is
// refused before anything is written.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pmf::dcc::install {

// UTF-8 when the bytes are valid UTF-8, otherwise code page 437.
std::optional<std::string> decode_entry_name(std::string_view stored);
// The decoded name, or "undecodable name".
std::string entry_display_name(std::string_view stored);
// The stored name ends in '/' or '\'.
bool is_folder_entry(std::string_view stored);

struct CleanName {
  std::vector<std::string> components;  // never empty texts, never "." or ".."
  std::string text;                     // the components joined with '\'
};
// None when refused: a leading '/' or '\', a ':', a ".." piece, a NUL, or a
// component over 255 UTF-16 units, holding < > : / \ | ? * " or a control
// character, ending in a dot or a space, or whose stem is a reserved
// device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, CLOCK$, COM1-9, LPT1-9,
// with the raised digits ¹ ² ³ too).
std::optional<CleanName> clean_entry_name(std::string_view stored);
// The cleaned text with the full Unicode lower-case mapping.
std::string collision_key(const CleanName& name);

struct RootEntry {
  std::string_view stored;
  const CleanName* clean;
};
// The single top folder that every entry lies in, when there is one: the
// first component of every entry, equal byte for byte, and a top-level
// entry only as a folder entry. None for an empty archive.
std::optional<std::string> single_root(const std::vector<RootEntry>& entries);

}  // namespace pmf::dcc::install
