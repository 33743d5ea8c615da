#pragma once
// A plug-in's side of the loopback bridge for tests and pmf-bridge-client:
// reads bridge.json (refusing a file readable by others) and speaks raw
// HTTP/1.1 over a socket, so that a test sends exactly the bytes it means:
// repeated headers, no Host, odd content types, chunked bodies, HEAD,
// percent-encoded ids.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pmf::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Discovery {
  int port = 0;
  std::string token;
  std::int64_t pid = 0;
  std::int64_t started_at = 0;
  std::string version;
  std::string text;   // the file's bytes
  unsigned mode = 0;  // permission bits
};

// Reads DIR/bridge.json; throws std::runtime_error when it is missing, not
// JSON, or its mode is not exactly 0600.
Discovery read_discovery(const std::string& data_dir);

struct RawResponse {
  int status = 0;
  Headers headers;
  std::string body;
  bool closed = false;  // the server closed the connection after it
  // The first header of that name (any case).
  std::optional<std::string> header(std::string_view name) const;
  nlohmann::json json() const;  // throws on a body that is not JSON
};

struct Request {
  std::string method = "GET";
  std::string target = "/";
  Headers headers;                  // sent in this order, after Host and the token
  std::optional<std::string> body;  // with Content-Length (or chunked)
  bool host = true;                 // send "Host: 127.0.0.1:PORT"
  bool token = true;                // send the token header
  bool chunked = false;             // the body in chunks of 64 KiB
};

// One connection; requests go one after the other (keep-alive).
class BridgeConnection {
 public:
  explicit BridgeConnection(int port, std::chrono::seconds timeout = std::chrono::seconds(60));
  ~BridgeConnection();
  BridgeConnection(const BridgeConnection&) = delete;
  BridgeConnection& operator=(const BridgeConnection&) = delete;
  // Sends the bytes (while reading, so a server answering early never
  // blocks the sender) and reads one response. `head`: no body follows.
  RawResponse exchange(std::string_view bytes, bool head = false);
  bool open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string buffered_;
  std::chrono::seconds timeout_;
};

class BridgeClient {
 public:
  BridgeClient(int port, std::string token) : port_(port), token_(std::move(token)) {}
  static BridgeClient from_data_dir(const std::string& data_dir);

  int port() const { return port_; }
  const std::string& token() const { return token_; }

  // The bytes of a request as `send` writes them.
  std::string render(const Request& r) const;
  // A fresh connection per call (with "Connection: close" unless given).
  RawResponse send(const Request& r) const;
  RawResponse raw(std::string_view bytes, bool head = false) const;

  RawResponse get(const std::string& target, Headers extra = {}) const;
  RawResponse head(const std::string& target) const;
  RawResponse post_json(const std::string& target, const std::string& body, Headers extra = {}) const;

  // The plug-in calls.
  RawResponse submit(const std::string& scene, const std::optional<std::string>& client_id = std::nullopt,
                     bool respond_async = false) const;
  RawResponse status(const std::string& id) const;  // id as given (encode it yourself)
  RawResponse analyze(const std::string& id) const;
  RawResponse post_action(const std::string& id, const nlohmann::json& doc) const;
  RawResponse pending_actions(const std::string& id) const;
  RawResponse action_result(const std::string& id) const;
  RawResponse capabilities() const;
  RawResponse user_configs(const std::string& method = "GET") const;

 private:
  int port_;
  std::string token_;
};

// Percent-encodes every byte outside the unreserved set.
std::string encode_segment(std::string_view s);

}  // namespace pmf::test
