/*
 * Does the outside steps of a bridge start with the system's own calls and the platform's file
 * helpers, turning a failed call made here into util::Error with the system's text. The class
 * holds no data, so the steps share nothing but what the caller passes in.
 */
#include "bridge/system.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/owner_only_file.hpp"
#include "util/error.hpp"

namespace pmf::bridge {

namespace {

class RealBridgeSystem final : public BridgeSystem {
 public:
  void fill_random(unsigned char* out, std::size_t n) override {
    std::size_t got = 0;
    // getrandom may give fewer bytes than asked: if 20 of 32 arrive, the next call asks for 12 at
    // out + 20.
    while (got < n) {
      ssize_t r = ::getrandom(out + got, n - got, 0);
      if (r < 0) {
        // A signal cut the call short before it gave a byte; asking again is enough.
        if (errno == EINTR) continue;
        throw util::Error(std::strerror(errno));
      }
      got += static_cast<std::size_t>(r);
    }
  }

  std::uint16_t local_port(int fd) override {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) throw util::Error(std::strerror(errno));
    // The family must be checked first: sin_port has its meaning only in an IPv4 address.
    if (addr.sin_family != AF_INET) throw util::Error("not an IPv4 socket");
    return ntohs(addr.sin_port);
  }

  void create_dirs(const std::filesystem::path& dir) override {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw util::Error(ec.message());
  }

  void write_owner_only(const std::filesystem::path& path, std::string_view bytes) override {
    platform::write_owner_only_file(path.string(), bytes, /*exclusive=*/true);
  }

  void replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    platform::replace_file(from.string(), to.string());
  }
};

}  // namespace

std::shared_ptr<BridgeSystem> real_bridge_system() { return std::make_shared<RealBridgeSystem>(); }

}  // namespace pmf::bridge
