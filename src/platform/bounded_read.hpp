#pragma once
// Reading a small file that another program writes (a plug-in's sidecar or
// confirmation file): only a regular file is read, it is opened without
// waiting (a FIFO or a device in its place never blocks the reader) and
// read up to a bound (a huge file or one that keeps growing is refused, not
// held in memory). Blocks on the file system; run it on a blocking task.
#include <cstdint>
#include <string>
#include <variant>

namespace pmf::platform {

struct ReadRefusal {
  enum class Kind { missing, not_regular, too_large, failed } kind = Kind::failed;
  std::string text;  // the system's message, or what the file is
};

// The whole file when it is a regular file of at most `max_bytes` (links
// followed).
std::variant<std::string, ReadRefusal> read_regular_file(const std::string& path, std::uint64_t max_bytes);

}  // namespace pmf::platform
