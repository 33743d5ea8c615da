#pragma once
// The serve transport's HTTP server: cpp-httplib's routing over our own
// connection handling, which bounds what one connection can make it read.
// httplib itself grows a request line or a header line without limit and
// reads a chunked body whole; here the request head and the body each have a
// budget, past which reading fails and the connection closes. One request
// per connection: a refused request leaves its body unread, and nothing may
// read that body as the next request.
#include <httplib.h>

#include <cstddef>

namespace pmf::app::serve {

struct ConnectionLimits {
  std::size_t head_bytes = 64 * 1024;  // request line and headers
  std::size_t body_bytes = 0;          // as sent, chunk framing included
};

class BoundedServer final : public httplib::Server {
 public:
  explicit BoundedServer(ConnectionLimits limits) : limits_(limits) {}
  // The library listens with a backlog of 5: a page that sends a burst of
  // calls while the accept loop is slow would have connections dropped.
  // Call after the bind.
  void raise_listen_backlog(int backlog);
  // Ends the accept loop, whether it has begun or not: the library's stop()
  // does nothing until the loop has begun, so a stop that comes right after
  // the start would leave the loop running for ever.
  void stop_listening();

 private:
  bool process_and_close_socket(socket_t sock) override;
  ConnectionLimits limits_;
};

}  // namespace pmf::app::serve
