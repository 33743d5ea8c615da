#pragma once
// What a connection's socket tells of the bytes it carried, apart from the
// rest of the client: the kernel's own tcp_info (its header clashes with
// the C library's netinet/tcp.h, which the transport includes).
#include <cstdint>
#include <optional>

namespace pmf::util::http {

// The bytes of the connection the peer has acknowledged so far (TLS
// framing and request heads included); none when the socket cannot tell.
std::optional<std::uint64_t> socket_bytes_acked(int fd);

}  // namespace pmf::util::http
