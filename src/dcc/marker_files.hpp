#pragma once
// The marker's record of the files a staged install placed in a plug-in
// folder (untrusted input: the folder is the user's to edit), and the check
// of the folder against it. A marker without the record (written by hand,
// by the deferred pass's fresh marker, or by an older version) says
// nothing about the files. Blocking.
#include <filesystem>
#include <string_view>

#include "dcc/marker.hpp"

namespace pmf::dcc {

struct MarkerFilesRecord {
  enum class Kind { absent, valid, invalid } kind = Kind::absent;
  MarkerFiles files;
};

// absent: no "files" member (or the text is not a JSON object); invalid: a
// member that is not an object of relative paths (no root, drive, "." or
// ".." part, no "\", ":" or NUL) to 64 lower-case hex digits.
MarkerFilesRecord read_marker_files(std::string_view marker_text);

// True when every recorded file is a regular file below the folder, with no
// link on its way; with `check_bytes` also its SHA-256 the recorded one.
bool folder_matches_files(const std::filesystem::path& folder, const MarkerFiles& files, bool check_bytes);

}  // namespace pmf::dcc
