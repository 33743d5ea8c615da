#pragma once
// The outside steps of a bridge start: the random source, the socket's
// local address and the file steps of the discovery file. Each throws
// pmf::util::Error with the system's text; the start adds the context. Tests wrap
// the real one to make one step fail, or to pause between two of them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

namespace pmf::bridge {

class BridgeSystem {
 public:
  virtual ~BridgeSystem() = default;
  // Fills `out` from the operating system's random source.
  virtual void fill_random(unsigned char* out, std::size_t n) = 0;
  // The port a bound socket reads back from its local address.
  virtual std::uint16_t local_port(int socket_fd) = 0;
  // Creates the folder and its missing parents.
  virtual void create_dirs(const std::filesystem::path& dir) = 0;
  // Creates the file, which must not exist yet, owner-only from the first
  // byte, writes and flushes it.
  virtual void write_owner_only(const std::filesystem::path& path, std::string_view bytes) = 0;
  // Renames `from` over `to` and flushes the folder.
  virtual void replace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
};

// getrandom, getsockname and the owner-only writer of platform/.
std::shared_ptr<BridgeSystem> real_bridge_system();

}  // namespace pmf::bridge
