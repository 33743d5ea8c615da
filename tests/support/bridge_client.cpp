/*
 * Acts as a small HTTP/1.1 client for the loopback bridge. The discovery file gives the port and
 * token, BridgeClient turns a Request into exact bytes, and a BridgeConnection writes them and
 * parses one response out of a receive buffer. The helper calls end in raw, which opens a
 * connection for that single exchange. Holding a BridgeConnection directly allows several
 * exchanges in turn, since bytes past one response stay in its buffer for the next.
 */
#include "support/bridge_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pmf::test {

namespace {

// Changes ASCII letters only and ignores the locale, which is enough for comparing header names.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Lets render and post_json add a default header only when the caller gave none, whatever case the
// caller wrote it in.
bool has(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (lower(k) == lower(name)) return true;
  return false;
}

}  // namespace

Discovery read_discovery(const std::string& data_dir) {
  std::string path = data_dir + "/bridge.json";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("no " + path);
  Discovery d;
  // The mask keeps the setuid, setgid and sticky bits too, so 04600 is refused as well as 0644.
  d.mode = st.st_mode & 07777;
  if (d.mode != 0600) throw std::runtime_error(path + " is not owner-only");
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  d.text = ss.str();
  auto j = nlohmann::json::parse(d.text);
  // at() throws on a missing key, so a file lacking one of these fields never gives a half-filled
  // Discovery.
  d.port = j.at("port").get<int>();
  d.token = j.at("token").get<std::string>();
  d.pid = j.at("pid").get<std::int64_t>();
  d.started_at = j.at("started_at").get<std::int64_t>();
  d.version = j.at("version").get<std::string>();
  return d;
}

std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return std::nullopt;
}

nlohmann::json RawResponse::json() const { return nlohmann::json::parse(body); }

BridgeConnection::BridgeConnection(int port, std::chrono::seconds timeout) : timeout_(timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  // A constructor that throws gets no destructor call, so the socket has to be closed here.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Taken before close, which may overwrite errno.
    std::string e = std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("connect to bridge port " + std::to_string(port) + ": " + e);
  }
}

BridgeConnection::~BridgeConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// Alternates between trying to parse what has arrived and polling for more, sending the request in
// the same loop. Throws on a timeout, on a malformed status line, or when the peer closes before
// the response is whole.
RawResponse BridgeConnection::exchange(std::string_view bytes, bool head) {
  if (fd_ < 0) throw std::runtime_error("connection closed");
  RawResponse r;
  std::size_t sent = 0;
  bool peer_closed = false;
  // One deadline covers the whole exchange; a server that trickles bytes does not extend it.
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  // Parsing state.
  std::size_t header_end = std::string::npos;
  std::optional<std::size_t> content_length;
  bool chunked = false;

  // Runs once per response, when the blank line is first found. The views point into buffered_,
  // which must not change while they are in use.
  auto parse_head = [&] {
    std::string_view all(buffered_);
    std::string_view head_text = all.substr(0, header_end);
    auto line_end = head_text.find("\r\n");
    std::string_view status_line = head_text.substr(0, line_end);
    auto sp = status_line.find(' ');
    if (sp == std::string_view::npos) throw std::runtime_error("bad status line");
    // In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 give 200.
    r.status = std::stoi(std::string(status_line.substr(sp + 1, 3)));
    std::string_view rest = line_end == std::string_view::npos ? "" : head_text.substr(line_end + 2);
    while (!rest.empty()) {
      auto e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        // Repeated headers stay separate entries in arrival order, and header() then answers the
        // first.
        r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
      }
      if (e == std::string_view::npos) break;
      rest.remove_prefix(e + 2);
    }
    if (auto cl = r.header("Content-Length")) content_length = std::stoul(*cl);
    if (auto te = r.header("Transfer-Encoding")) chunked = lower(*te).find("chunked") != std::string::npos;
    // Must come after the Content-Length is read: an answer to HEAD may announce a length whose
    // body is never sent, and waiting for it would run into the deadline.
    if (head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) content_length = 0;
  };

  // Answers the number of bytes of the whole response once complete.
  auto complete = [&]() -> std::optional<std::size_t> {
    // header_end outlives the call, so later attempts skip the search and do not add the headers
    // twice.
    if (header_end == std::string::npos) {
      header_end = buffered_.find("\r\n\r\n");
      if (header_end == std::string::npos) return std::nullopt;
      parse_head();
    }
    std::size_t body_at = header_end + 4;
    if (content_length) {
      // The subtraction cannot wrap, because the four bytes of the blank line were found in the
      // buffer.
      if (buffered_.size() - body_at < *content_length) return std::nullopt;
      r.body = buffered_.substr(body_at, *content_length);
      return body_at + *content_length;
    }
    if (chunked) {
      // Decoding restarts from the first chunk on each attempt, and r.body is set only once the
      // last chunk is in.
      std::string body;
      std::size_t p = body_at;
      for (;;) {
        auto e = buffered_.find("\r\n", p);
        if (e == std::string::npos) return std::nullopt;
        // Parsing stops at the first character that is not a hex digit, so "1a;x" reads as 26.
        std::size_t n = std::stoul(buffered_.substr(p, e - p), nullptr, 16);
        // For "5\r\nhello\r\n" at p = 0, e is 1 and n is 5, so ten bytes are needed and the next
        // chunk starts at 10.
        if (buffered_.size() < e + 2 + n + 2) return std::nullopt;
        if (n == 0) {
          r.body = std::move(body);
          return e + 4;
        }
        body.append(buffered_, e + 2, n);
        p = e + 2 + n + 2;
      }
    }
    // With neither a length nor chunks, only the close marks the end of the body.
    if (!peer_closed) return std::nullopt;
    r.body = buffered_.substr(body_at);
    return buffered_.size();
  };

  for (;;) {
    // Tried before the peer_closed check, so a body ended by the close is returned and not
    // reported as an error.
    if (auto used = complete()) {
      buffered_.erase(0, *used);
      r.closed = peer_closed;
      return r;
    }
    if (peer_closed) throw std::runtime_error("connection closed before a whole response");
    // POLLOUT is asked for only while bytes remain; an idle socket is nearly always writable, and
    // poll would return at once in a busy loop.
    pollfd p{fd_, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("no answer from the bridge in time");
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A poll that timed out goes round again, and the deadline check above then throws.
    if (n <= 0) continue;
    if (p.revents & POLLOUT) {
      ssize_t w = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      // A failed send counts as finished so that the loop goes on reading: the server may have
      // answered before it stopped taking the body.
      if (w > 0)
        sent += static_cast<std::size_t>(w);
      else if (w < 0 && errno != EINTR && errno != EAGAIN)
        sent = bytes.size();  // the peer stopped reading
    }
    // A hang-up or error also goes through recv, which hands over bytes still queued before it
    // reports the end.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got > 0)
        buffered_.append(buf, static_cast<std::size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN))
        peer_closed = true;
    }
  }
}

BridgeClient BridgeClient::from_data_dir(const std::string& data_dir) {
  Discovery d = read_discovery(data_dir);
  return BridgeClient(d.port, d.token);
}

// Writes names and values as given, without checks or escaping, so a test can form unusual
// requests.
std::string BridgeClient::render(const Request& r) const {
  std::string out = r.method + " " + r.target + " HTTP/1.1\r\n";
  if (r.host) out += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  if (r.token) out += "x-pmf-bridge-token: " + token_ + "\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  if (!has(r.headers, "Connection")) out += "Connection: close\r\n";
  // A present but empty body still sends "Content-Length: 0"; an absent one sends no length at
  // all.
  if (r.body) {
    if (r.chunked) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      constexpr std::size_t kChunk = 64 * 1024;
      // A body of 150000 bytes goes out as chunks of 65536, 65536 and 18928, with the sizes
      // written 10000, 10000 and 49f0. An empty body gives just the closing zero chunk.
      for (std::size_t off = 0; off < r.body->size(); off += kChunk) {
        std::size_t n = std::min(kChunk, r.body->size() - off);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        out += size;
        out.append(*r.body, off, n);
        out += "\r\n";
      }
      out += "0\r\n\r\n";
    } else {
      out += "Content-Length: " + std::to_string(r.body->size()) + "\r\n\r\n" + *r.body;
    }
  } else {
    out += "\r\n";
  }
  return out;
}

RawResponse BridgeClient::raw(std::string_view bytes, bool head) const {
  BridgeConnection c(port_);
  return c.exchange(bytes, head);
}

// The HEAD flag comes from the method, compared case-sensitively, and keeps exchange from waiting
// for a body.
RawResponse BridgeClient::send(const Request& r) const { return raw(render(r), r.method == "HEAD"); }

RawResponse BridgeClient::get(const std::string& target, Headers extra) const {
  Request r;
  r.target = target;
  r.headers = std::move(extra);
  return send(r);
}

RawResponse BridgeClient::head(const std::string& target) const {
  Request r;
  r.method = "HEAD";
  r.target = target;
  return send(r);
}

RawResponse BridgeClient::post_json(const std::string& target, const std::string& body, Headers extra) const {
  Request r;
  r.method = "POST";
  r.target = target;
  r.headers = std::move(extra);
  if (!has(r.headers, "Content-Type")) r.headers.emplace_back("Content-Type", "application/json");
  r.body = body;
  return send(r);
}

// Without a client id the key is left out of the document, not sent as null.
RawResponse BridgeClient::submit(const std::string& scene, const std::optional<std::string>& client_id,
                                 bool respond_async) const {
  nlohmann::json b{{"scene_name", scene}};
  if (client_id) b["client_id"] = *client_id;
  Headers h;
  if (respond_async) h.emplace_back("Prefer", "respond-async");
  return post_json("/autopackage", b.dump(), h);
}

RawResponse BridgeClient::status(const std::string& id) const { return get("/jobs/" + id); }
RawResponse BridgeClient::analyze(const std::string& id) const { return get("/jobs/" + id + "/analyze"); }
RawResponse BridgeClient::post_action(const std::string& id, const nlohmann::json& doc) const {
  return post_json("/jobs/" + id + "/actions", doc.dump());
}
RawResponse BridgeClient::pending_actions(const std::string& id) const {
  return get("/jobs/" + id + "/pending-actions");
}
RawResponse BridgeClient::action_result(const std::string& id) const { return get("/jobs/" + id + "/action-result"); }
RawResponse BridgeClient::capabilities() const { return get("/capabilities"); }
RawResponse BridgeClient::user_configs(const std::string& method) const {
  Request r;
  r.method = method;
  r.target = "/user_configs";
  return send(r);
}

std::string encode_segment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // As a signed char, a byte above 127 would be negative and index kHex out of range. The byte
    // C3 gives "%C3", and a slash gives "%2F".
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace pmf::test
