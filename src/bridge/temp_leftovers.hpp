#pragma once
// Temporary files of the bridge's atomic writes, "NAME.tmp-<pid>-<n>": a
// crash between the write and the rename leaves one for good. Swept at the
// bridge's start. Blocking.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace pmf::bridge {

// NAME and the writer's pid of a file named "NAME.tmp-<pid>-<n>" (decimal
// pid and n, NAME not empty); none for any other name. The names come from
// folders the plug-ins write too (untrusted input).
std::optional<std::pair<std::string_view, std::uint32_t>> temp_file_writer(std::string_view file);

// Removes the temporary files in `dir` whose NAME `whose` accepts and whose
// writer process no longer runs; those of a running process (this one
// included) stay, and so does every other name. Links go as links. Answers
// the files removed; a folder that cannot be read removes nothing.
std::size_t remove_orphan_temp_files(const std::filesystem::path& dir,
                                     const std::function<bool(std::string_view name)>& whose);

}  // namespace pmf::bridge
