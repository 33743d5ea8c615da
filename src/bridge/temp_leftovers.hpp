#pragma once
// Temporary files of the bridge's atomic writes, "NAME.tmp-<pid>-<n>": a
// crash between the write and the rename leaves one for good. Swept at the
// bridge's start. Blocking.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace pmf::bridge {

// Removes the temporary files in `dir` whose NAME `whose` accepts and whose
// writer process no longer runs; those of a running process (this one
// included) stay, and so does every other name. Links go as links. Answers
// the files removed; a folder that cannot be read removes nothing.
std::size_t remove_orphan_temp_files(const std::filesystem::path& dir,
                                     const std::function<bool(std::string_view name)>& whose);

}  // namespace pmf::bridge
