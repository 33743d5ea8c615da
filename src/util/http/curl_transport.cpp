// The libcurl transport behind every built Client.
//
// Pooling: libcurl 7.88 cannot share one connection cache between threads
// safely, so each client keeps a pool of idle transfer slots (an easy handle
// driven by its own multi handle, which owns the slot's connection), keyed
// by origin. A request takes the most recently used slot of its origin, so
// it reuses that slot's live connection; at most 64 idle slots per origin
// are kept, each for 90 s. DNS answers and TLS sessions are shared across
// the client's slots through a share handle. The multi handle lets a stop
// request wake a blocked transfer at once (curl_multi_wakeup).
#include <curl/curl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include "log/log.hpp"
#include "log/redact.hpp"
#include "util/http/client.hpp"
#include "util/http/curl_kind.hpp"
#include "util/http/socket_counts.hpp"
#include "util/http/trust_store.hpp"

namespace pmf::util::http {
namespace {

using Kind = TransportError::Kind;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "pmf_desktop_lib::http";
constexpr long kConnectTimeoutMs = 30'000;
constexpr long kKeepAliveIdleSecs = 60;
constexpr long kIdleLifetimeSecs = 90;
constexpr std::size_t kIdlePerHost = 64;
constexpr long kMaxRedirects = 10;
constexpr long kUploadBuffer = 512 * 1024;
// At most kUnsentBound of a body waits unsent in a connection's socket: the
// bytes a transfer counts as sent are then on their way, so its progress,
// its no-progress limit and the rate taken from it follow the line rather
// than how much the kernel took in (megabytes on a slow line's socket would
// take longer to leave than the no-progress limit).
constexpr int kNotSentLowat = static_cast<int>(kUnsentBound);
// How often a transfer that reports its progress reads what its socket still
// holds while nothing else wakes it.
constexpr auto kCarriedEvery = std::chrono::milliseconds(250);

[[noreturn]] void fatal_build(const char* which, const char* why) {
  log::error("pmf_desktop_lib", "failed to build HTTP client",
             {log::text("client", which), log::display("error", why)});
  std::fprintf(stderr, "pmf-desktop: fatal: failed to build the %s HTTP client: %s\n", which, why);
  std::fflush(stderr);
  std::abort();
}

// Runtime workers may still release an HTTP client, and with it OpenSSL's
// objects, while the process exits; OpenSSL's own clean-up at exit would free
// its locks under them. OpenSSL's first initialisation decides, and a library
// loaded with us (cpp-httplib) initialises it from its own constructor: so
// this runs from the executable's pre-initialisation array, before every
// constructor. The process's end frees what OpenSSL holds anyway.
void keep_openssl_at_exit(int, char**, char**) { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }
using PreInit = void (*)(int, char**, char**);
[[gnu::used, gnu::section(".preinit_array")]] PreInit keep_openssl_at_exit_entry = &keep_openssl_at_exit;

bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool starts_with_icase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// "scheme://host:port" in lower case; the pool key.
std::string origin_of(std::string_view url) {
  auto p = url.find("://");
  if (p == std::string_view::npos) return std::string(url);
  std::size_t end = url.find_first_of("/?#", p + 3);
  std::string_view authority =
      url.substr(p + 3, end == std::string_view::npos ? std::string_view::npos : end - (p + 3));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string out(url.substr(0, p + 3));
  out += authority;
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool sensitive(const Header& h) {
  static constexpr std::string_view names[] = {"authorization", "proxy-authorization", "cookie",
                                               "x-amz-security-token"};
  if (h.sensitive) return true;
  return std::any_of(std::begin(names), std::end(names), [&](std::string_view n) { return iequals(h.name, n); });
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One transfer at a time; the multi handle keeps the connection between
// transfers.
struct Slot {
  // The sockets of the slot's connections, as libcurl opens and closes them
  // (it names a transfer's socket only once the transfer is over). First,
  // so that it outlives the handles that close them.
  std::vector<curl_socket_t> sockets;
  // Sockets opened so far: a connection that replaced another may have its
  // number.
  std::uint64_t opened = 0;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;
  SteadyClock::time_point idle_since;
  // The handle keeps the options every request shares from its first
  // request on: resetting and setting them all again for each request was
  // a tenth of a tiny file's cost. These are the ones a request may change.
  char errbuf[CURL_ERROR_SIZE] = {};
  long upload_buffer = CURL_MAX_WRITE_SIZE * 4;  // libcurl's default, 64 KiB
  int redirect_https = -1;                       // REDIR_PROTOCOLS_STR as last set; -1: not yet
};
using SlotPtr = std::unique_ptr<Slot>;

// Everything the callbacks of one transfer touch.
struct Transfer {
  const Request& req;
  Slot* slot = nullptr;
  Response response;
  std::exception_ptr failure;  // thrown by a callback of the caller
  bool head_delivered = false;
  std::size_t body_offset = 0;  // of a bytes body
  Progress last_progress;
  CURL* easy = nullptr;
  // Header lines received so far (any response): header bytes are progress
  // that the transfer counters do not show.
  std::uint64_t header_lines = 0;
  // libcurl's counts at its last progress call.
  Progress counts;
  // The connection's count of acknowledged bytes when the request began,
  // and its socket (carried_of).
  std::uint64_t acked_base = 0;
  curl_socket_t base_fd = CURL_SOCKET_BAD;
  std::uint64_t base_opened = 0;  // the slot's count of sockets opened then
  std::uint64_t body_length = 0;
  // The body goes in one buffer with the head (small_bytes_body), and
  // libcurl counts it in the request's size.
  bool body_with_head = false;
  bool tls = false;
  // What the socket last said of the body (carried_now), and when: it is
  // asked once the answer begins and on a timer while the body is out, not
  // on each of libcurl's calls (a system call or two each, several a tiny
  // file).
  std::uint64_t carried = 0;
  std::uint64_t sent_seen = 0;  // libcurl's sent count at the last look
  SteadyClock::time_point asked_at = SteadyClock::now();
  bool asked_at_answer = false;

  explicit Transfer(const Request& r) : req(r) {}

  // The status, read while this transfer still owns the handle.
  void take_status() {
    if (status_taken) return;
    status_taken = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    response.status = static_cast<int>(code);
  }
  void deliver_head() {
    if (head_delivered) return;
    head_delivered = true;
    take_status();
    if (req.on_head) req.on_head(response);
  }
  bool status_taken = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  ++t->header_lines;
  if (line.starts_with("HTTP/")) {
    // A new response (interim, redirect or final): only the last one counts.
    t->response.headers.clear();
    return line.size();
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
  return size * n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  try {
    t->deliver_head();
    if (t->req.on_body) {
      if (len > 0) t->req.on_body(std::string_view(data, len));
    } else {
      t->response.body.append(data, len);
    }
  } catch (...) {
    t->failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

std::size_t on_read(char* dest, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t max = size * n;
  try {
    if (const auto* bytes = std::get_if<std::string>(&t->req.body)) {
      std::size_t take = std::min(max, bytes->size() - t->body_offset);
      std::copy_n(bytes->data() + t->body_offset, take, dest);
      t->body_offset += take;
      return take;
    }
    if (const auto* stream = std::get_if<StreamBody>(&t->req.body)) {
      return stream->read(dest, max);
    }
    return 0;
  } catch (...) {
    t->failure = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

int on_seek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  try {
    if (const auto* bytes = std::get_if<std::string>(&t->req.body)) {
      if (offset < 0 || static_cast<std::uint64_t>(offset) > bytes->size()) {
        return CURL_SEEKFUNC_FAIL;
      }
      t->body_offset = static_cast<std::size_t>(offset);
      return CURL_SEEKFUNC_OK;
    }
    if (const auto* stream = std::get_if<StreamBody>(&t->req.body)) {
      if (offset == 0 && stream->rewind && stream->rewind()) return CURL_SEEKFUNC_OK;
    }
  } catch (...) {
    t->failure = std::current_exception();
    return CURL_SEEKFUNC_FAIL;
  }
  return CURL_SEEKFUNC_CANTSEEK;
}

// A transfer given up with its body on the way: its connection is reset
// when libcurl closes it, so what the socket still holds is dropped rather
// than carried to the peer (on a slow line a socket holds seconds of it,
// which a pause, a cancel or a cut must not send). Called on the
// transfer's own thread, before libcurl closes the connection.
void drop_unsent_on_close(const Transfer& t) {
  if (std::holds_alternative<std::monostate>(t.req.body)) return;
  const linger reset{1, 0};
  for (curl_socket_t fd : t.slot->sockets) (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

// Of the body, the bytes the peer has acknowledged. The connection's own
// count of acknowledged bytes since the request began is best: libcurl
// counts a body as sent only once TLS took a whole buffer of it, which on a
// slow line is seconds after its first bytes left. Its request head and the
// TLS framing (a record's 22 to 29 bytes per 16 KiB) are taken off. A
// socket that cannot tell falls back to what libcurl sent less what the
// socket still holds unacknowledged. Without a socket to ask, every byte
// sent counts.
std::uint64_t carried_of(Transfer& t, std::uint64_t sent) {
  const Slot& slot = *t.slot;
  // A slot with more than one connection (a redirect to another host) does
  // not say which one carries the body.
  if (slot.sockets.size() != 1) return sent;
  const curl_socket_t fd = slot.sockets.front();
  // The whole body handed over and none of it unacknowledged: the peer has
  // it all, whatever the estimate of the framing below would leave out.
  int unacked = 0;
  if (t.body_length > 0 && sent >= t.body_length && ::ioctl(fd, SIOCOUTQ, &unacked) == 0 && unacked == 0)
    return t.body_length;
  std::uint64_t carried = sent;
  if (auto acked = socket_bytes_acked(fd)) {
    // A connection opened for this request starts its count with it, also
    // when it took the number of the kept one it replaced (whose count
    // would leave this body at 0 until its answer).
    if (fd != t.base_fd || slot.opened != t.base_opened) {
      t.base_fd = fd;
      t.acked_base = 0;
      t.base_opened = slot.opened;
    }
    std::uint64_t delta = *acked > t.acked_base ? *acked - t.acked_base : 0;
    if (t.tls) delta -= delta / 565;
    long request = 0;
    curl_easy_getinfo(t.easy, CURLINFO_REQUEST_SIZE, &request);
    auto head = static_cast<std::uint64_t>(std::max(request, 0L));
    // Taken as head, the body would count 0 until the peer had all of it.
    if (t.body_with_head && head >= t.body_length) head -= t.body_length;
    carried = delta > head ? delta - head : 0;
  } else if (sent > 0) {
    int held = 0;
    if (::ioctl(fd, SIOCOUTQ, &held) != 0 || held < 0) return sent;
    carried = sent > static_cast<std::uint64_t>(held) ? sent - static_cast<std::uint64_t>(held) : 0;
  }
  return std::min(carried, t.body_length);
}

// The body's carried bytes as the socket last told them. It is asked again
// when the body is sent anew from its start, once when the answer begins
// (the peer has read what it answers; for a small body this is the one
// question), and every kCarriedEvery while the body is out and not all
// acknowledged: a slow line's socket holds a small body whole for seconds.
std::uint64_t carried_now(Transfer& t, std::uint64_t sent) {
  const bool resent = sent < t.sent_seen;
  t.sent_seen = sent;
  if (resent) t.carried = 0;
  if (!resent && t.body_length > 0 && t.carried >= t.body_length) return t.carried;
  const bool answer = t.header_lines > 0 && !t.asked_at_answer;
  const auto now = SteadyClock::now();
  if (!resent && !answer && now - t.asked_at < kCarriedEvery) return t.carried;
  if (answer) t.asked_at_answer = true;
  t.asked_at = now;
  t.carried = std::max(t.carried, carried_of(t, sent));
  return t.carried;
}

// Tells the caller the transfer's counts when they changed; false when its
// callback threw (kept in t.failure).
bool report_progress(Transfer& t) {
  if (!t.req.on_progress) return true;
  Progress p = t.counts;
  const Progress& q = t.last_progress;
  p.upload_carried = carried_now(t, p.upload_now);
  if (p.upload_now == q.upload_now && p.upload_carried == q.upload_carried && p.upload_total == q.upload_total &&
      p.download_now == q.download_now && p.download_total == q.download_total) {
    return true;
  }
  t.last_progress = p;
  try {
    t.req.on_progress(p);
  } catch (...) {
    t.failure = std::current_exception();
    return false;
  }
  return true;
}

int on_progress(void* user, curl_off_t dl_total, curl_off_t dl_now, curl_off_t ul_total, curl_off_t ul_now) {
  auto* t = static_cast<Transfer*>(user);
  t->counts.upload_now = static_cast<std::uint64_t>(ul_now);
  t->counts.upload_total = static_cast<std::uint64_t>(ul_total);
  t->counts.download_now = static_cast<std::uint64_t>(dl_now);
  t->counts.download_total = static_cast<std::uint64_t>(dl_total);
  if (!t->req.stop.stop_requested() && report_progress(*t)) return 0;
  drop_unsent_on_close(*t);
  return 1;
}

int on_socket(void* user, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    int lowat = kNotSentLowat;
    // Best effort: the transfer works the same without it.
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
  }
  auto* slot = static_cast<Slot*>(user);
  slot->sockets.push_back(fd);
  ++slot->opened;
  return CURL_SOCKOPT_OK;
}

int on_close_socket(void* user, curl_socket_t fd) {
  std::erase(static_cast<Slot*>(user)->sockets, fd);
  return ::close(fd);
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<const TrustStore*>(user)->store());
  return CURLE_OK;
}

// A body in memory that libcurl puts after the request's head in the same
// buffer (it does so below 64 KiB).
bool small_bytes_body(const Request& req) {
  const auto* bytes = std::get_if<std::string>(&req.body);
  return bytes && !bytes->empty() && bytes->size() < 64 * 1024;
}

// The method and, when there is one, the body's reader; answers whether the
// request has a body.
bool set_method_and_body(CURL* e, Transfer& t) {
  const Request& req = t.req;
  bool has_body = !std::holds_alternative<std::monostate>(req.body);
  curl_off_t length = 0;
  if (const auto* bytes = std::get_if<std::string>(&req.body)) {
    length = static_cast<curl_off_t>(bytes->size());
  } else if (const auto* stream = std::get_if<StreamBody>(&req.body)) {
    length = static_cast<curl_off_t>(stream->length);
  }
  // What an earlier request of the handle set goes first; HTTPGET last, as
  // it puts the method back to GET with neither upload nor "no body".
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(e, CURLOPT_POSTREDIR, 0L);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  const std::string& m = req.method;
  if (m == "GET" && !has_body) {
    // As set above.
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "PUT" && small_bytes_body(req)) {
    // Sent with its head in one write: a PUT's body handed over by the
    // reader goes in a TLS record and a send of its own, which for tiny
    // files cost about as much as the request itself.
    const auto& bytes = std::get<std::string>(req.body);
    t.body_with_head = true;
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, bytes.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, length);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
    // Redirected as a PUT with its body, as the reader's PUT is.
    curl_easy_setopt(e, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  } else if (m == "PUT") {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, length);
  } else if (has_body || m == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, length);
    if (!has_body) curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  return has_body;
}

// The header list, which the caller frees once the transfer is done.
curl_slist* set_headers(CURL* e, const Request& req, bool has_body) {
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      throw TransportError(Kind::other, "cannot build the request headers (out of memory)");
    }
    list = next;
  };
  bool has_content_type = false;
  for (const Header& h : req.headers) {
    if (iequals(h.name, "content-type")) has_content_type = true;
    add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // No "Expect: 100-continue" wait before a body, and no form content type
  // the caller did not ask for.
  if (has_body) add("Expect:");
  if (!has_content_type) add("Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  return list;
}

void trace_request(const Request& req) {
  if (!log::enabled(log::Level::trace, kLogTarget)) return;
  std::string names;
  for (const Header& h : req.headers) {
    names += names.empty() ? "" : ", ";
    names += h.name;
    names += sensitive(h) ? ": <redacted>" : ": " + h.value;
  }
  log::trace(
      kLogTarget, "http request",
      {log::display("method", req.method), log::display("url", log::redact_url(req.url)), log::text("headers", names)});
}

struct Performed {
  CURLcode rc = CURLE_OK;
  bool cancelled = false;
  bool stalled = false;
};

// Drives the transfer until it ends, the caller stops it, or nothing moved
// for `stall`: a header line, a body byte received, or a byte sent that the
// peer acknowledged is progress (a body the socket took in whole and the
// line still carries is moving). A caller that follows the progress hears
// of the acknowledged bytes a few times a second.
Performed perform(CURLM* m, CURL* e, Transfer& t, std::chrono::milliseconds stall, char* errbuf) {
  const Request& req = t.req;
  Performed out;
  std::stop_callback wake(req.stop, [m] { curl_multi_wakeup(m); });
  std::uint64_t seen_headers = 0;
  curl_off_t seen_down = 0;
  std::uint64_t seen_carried = 0;
  const bool sends_body = !std::holds_alternative<std::monostate>(req.body);
  const auto every =
      req.on_progress && sends_body ? std::chrono::milliseconds(kCarriedEvery) : std::chrono::milliseconds(1000);
  auto last_progress = SteadyClock::now();
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      out.rc = CURLE_FAILED_INIT;
      std::snprintf(errbuf, CURL_ERROR_SIZE, "%s", curl_multi_strerror(mc));
      return out;
    }
    if (running == 0) {
      int left = 0;
      out.rc = CURLE_GOT_NOTHING;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) out.rc = msg->data.result;
      }
      return out;
    }
    if (req.stop.stop_requested()) {
      drop_unsent_on_close(t);
      out.cancelled = true;
      return out;
    }
    if (sends_body && !report_progress(t)) {
      drop_unsent_on_close(t);
      out.rc = CURLE_ABORTED_BY_CALLBACK;
      return out;
    }
    curl_off_t down = 0, up = 0;
    curl_easy_getinfo(e, CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &up);
    const std::uint64_t carried = sends_body ? carried_now(t, static_cast<std::uint64_t>(up)) : 0;
    auto now = SteadyClock::now();
    if (down != seen_down || carried != seen_carried || t.header_lines != seen_headers) {
      seen_down = down;
      seen_carried = carried;
      seen_headers = t.header_lines;
      last_progress = now;
    }
    auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_progress);
    if (quiet >= stall) {
      drop_unsent_on_close(t);
      out.stalled = true;
      return out;
    }
    auto wait = std::min<std::chrono::milliseconds>(every, stall - quiet);
    curl_multi_poll(m, nullptr, 0, static_cast<int>(std::max<std::int64_t>(1, wait.count())), nullptr);
  }
}

[[noreturn]] void throw_transport_failure(const Request& req, TransportError failure) {
  log::debug(kLogTarget, "http transport failure",
             {log::display("method", req.method), log::display("url", log::redact_url(req.url)),
              log::display("kind", kind_name(failure.kind())), log::text("error", failure.what())});
  throw failure;
}

class CurlTransport final : public Transport {
 public:
  CurlTransport(std::string user_agent, std::shared_ptr<const TrustStore> roots,
                std::chrono::milliseconds default_stall)
      : user_agent_(std::move(user_agent)), roots_(std::move(roots)), default_stall_(default_stall) {}

  // Null when libcurl cannot be set up.
  bool init() {
    share_ = curl_share_init();
    if (share_ == nullptr) return false;
    return curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlTransport::lock) == CURLSHE_OK &&
           curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlTransport::unlock) == CURLSHE_OK &&
           curl_share_setopt(share_, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
           curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
           curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  }

  ~CurlTransport() override {
    idle_.clear();  // every easy handle goes before the share
    if (share_) curl_share_cleanup(share_);
  }

  Response send(const Request& req) override;

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlTransport*>(user)->locks_[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlTransport*>(user)->locks_[static_cast<std::size_t>(data)].unlock();
  }

  SlotPtr checkout(const std::string& origin);
  void checkin(const std::string& origin, SlotPtr slot);
  void prune_locked(std::vector<SlotPtr>& expired);
  // The options every request shares, set once for the slot's handle; and
  // the ones of one request, each set every time (what an earlier request
  // set must not stay).
  void configure_once(Slot& slot);
  curl_slist* configure(Slot& slot, Transfer& t);

  const std::string user_agent_;
  const std::shared_ptr<const TrustStore> roots_;
  const std::chrono::milliseconds default_stall_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex mu_;
  std::map<std::string, std::vector<SlotPtr>> idle_;  // most recently used last
  SteadyClock::time_point last_prune_{};
};

void CurlTransport::prune_locked(std::vector<SlotPtr>& expired) {
  // Every request checks a slot out and in: walking every idle slot each
  // time cost more than the slots that lapse in a second.
  const auto now = SteadyClock::now();
  if (now - last_prune_ < std::chrono::seconds(1)) return;
  last_prune_ = now;
  auto cutoff = now - std::chrono::seconds(kIdleLifetimeSecs);
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& slots = it->second;
    auto keep = std::partition(slots.begin(), slots.end(), [&](const SlotPtr& s) { return s->idle_since < cutoff; });
    for (auto s = slots.begin(); s != keep; ++s) expired.push_back(std::move(*s));
    slots.erase(slots.begin(), keep);
    it = slots.empty() ? idle_.erase(it) : std::next(it);
  }
}

SlotPtr CurlTransport::checkout(const std::string& origin) {
  std::vector<SlotPtr> expired;  // closed outside the lock
  {
    std::lock_guard lk(mu_);
    prune_locked(expired);
    if (auto it = idle_.find(origin); it != idle_.end() && !it->second.empty()) {
      SlotPtr s = std::move(it->second.back());
      it->second.pop_back();
      return s;
    }
  }
  expired.clear();
  auto slot = std::make_unique<Slot>();
  slot->multi.reset(curl_multi_init());
  slot->easy.reset(curl_easy_init());
  if (!slot->multi || !slot->easy) {
    throw TransportError(Kind::other, "cannot create a transfer (out of memory)");
  }
  curl_multi_setopt(slot->multi.get(), CURLMOPT_MAXCONNECTS, 2L);
  configure_once(*slot);
  return slot;
}

void CurlTransport::checkin(const std::string& origin, SlotPtr slot) {
  slot->idle_since = SteadyClock::now();
  std::vector<SlotPtr> expired;
  std::lock_guard lk(mu_);
  prune_locked(expired);
  auto& slots = idle_[origin];
  if (slots.size() < kIdlePerHost) slots.push_back(std::move(slot));
}

void CurlTransport::configure_once(Slot& slot) {
  CURL* e = slot.easy.get();
  curl_easy_setopt(e, CURLOPT_SHARE, share_);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, slot.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Signed paths go exactly as signed: an object key may hold "./" or "../".
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent_.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  // The no-progress limit is watched in send(): libcurl's low-speed check
  // averages over a few seconds, so a stream whose keep-alive lines carry a
  // couple of bytes a minute would count as stalled.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSecs);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveIdleSecs);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleLifetimeSecs);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &on_socket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &slot);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &on_close_socket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &slot);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (roots_) {
    // libcurl loads nothing itself; the context gets the one shared store.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, roots_.get());
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_read);
  curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &on_seek);
}

curl_slist* CurlTransport::configure(Slot& slot, Transfer& t) {
  const Request& req = t.req;
  CURL* e = slot.easy.get();
  slot.errbuf[0] = '\0';
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Following a redirect from TLS to plain http would hand the request (and
  // any token in it) to the network in clear.
  const int https = t.tls ? 1 : 0;
  if (slot.redirect_https != https) curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  slot.redirect_https = https;
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                   req.timeout ? static_cast<long>(std::max<std::int64_t>(1, req.timeout->count())) : 0L);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_READDATA, &t);
  curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
  // A streamed body is read straight into libcurl's buffer: a larger one
  // means fewer, larger reads of the source file. Set only when it changes:
  // setting it drops the buffer.
  const long buffer = std::holds_alternative<StreamBody>(req.body) ? kUploadBuffer : CURL_MAX_WRITE_SIZE * 4;
  if (slot.upload_buffer != buffer) curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, buffer);
  slot.upload_buffer = buffer;

  const bool has_body = set_method_and_body(e, t);
  return set_headers(e, req, has_body);
}

Response CurlTransport::send(const Request& req) {
  if (req.stop.stop_requested()) throw TransportError(Kind::cancelled, "request cancelled");
  if (const auto* stream = std::get_if<StreamBody>(&req.body); stream && !stream->read) {
    throw TransportError(Kind::request_not_built, "stream body without a reader");
  }
  trace_request(req);

  std::string origin = origin_of(req.url);
  SlotPtr slot = checkout(origin);
  CURL* e = slot->easy.get();
  CURLM* m = slot->multi.get();
  Transfer t(req);
  t.easy = e;
  t.slot = slot.get();
  t.tls = starts_with_icase(req.url, "https:");
  if (const auto* bytes = std::get_if<std::string>(&req.body)) t.body_length = bytes->size();
  if (const auto* stream = std::get_if<StreamBody>(&req.body)) t.body_length = stream->length;
  // A connection kept from an earlier request: its count goes on from here.
  t.base_opened = slot->opened;
  if (t.body_length > 0 && slot->sockets.size() == 1) {
    if (auto acked = socket_bytes_acked(slot->sockets.front())) {
      t.base_fd = slot->sockets.front();
      t.acked_base = *acked;
    }
  }
  char* errbuf = slot->errbuf;
  std::unique_ptr<curl_slist, SlistDeleter> headers(configure(*slot, t));

  const std::chrono::milliseconds stall = req.stall_limit.value_or(default_stall_);
  if (curl_multi_add_handle(m, e) != CURLM_OK) {
    throw TransportError(Kind::other, "cannot start the transfer");
  }
  const Performed done = perform(m, e, t, stall, errbuf);
  char* effective = nullptr;
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
  t.response.effective_url = effective ? effective : req.url;
  long redirects = 0;
  curl_easy_getinfo(e, CURLINFO_REDIRECT_COUNT, &redirects);
  curl_multi_remove_handle(m, e);  // an unfinished transfer's connection is closed here
  // Once checked in, the handle is another transfer's: what is read of it
  // (the status of an answer without a body, the error text) is read before.
  t.take_status();
  const std::string error_text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(done.rc);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  headers.reset();
  // The slot's connection was last to the effective URL's host.
  checkin(origin_of(t.response.effective_url), std::move(slot));

  if (t.failure) std::rethrow_exception(t.failure);
  if (done.cancelled || (done.rc == CURLE_ABORTED_BY_CALLBACK && req.stop.stop_requested())) {
    throw TransportError(Kind::cancelled, "request cancelled");
  }
  if (done.stalled)
    throw_transport_failure(req,
                            TransportError(Kind::timeout, "no progress for " + std::to_string(stall.count()) + " ms"));
  if (done.rc != CURLE_OK)
    throw_transport_failure(req, TransportError(curl_failure_kind(done.rc, redirects), error_text));
  t.deliver_head();
  if (log::enabled(log::Level::trace, kLogTarget)) {
    log::trace(kLogTarget, "http response",
               {log::display("url", log::redact_url(t.response.effective_url)), log::num("status", t.response.status),
                log::num("redirects", redirects)});
  }
  return std::move(t.response);
}

Client build_client(const char* which, std::string user_agent, std::chrono::milliseconds default_stall) {
  if (!global_init()) fatal_build(which, "libcurl could not be initialised");
  auto transport = std::make_shared<CurlTransport>(std::move(user_agent), TrustStore::for_env(), default_stall);
  if (!transport->init()) fatal_build(which, "libcurl share handle could not be set up");
  return Client(std::move(transport));
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

TransportError::Kind curl_failure_kind(int curl_code, long redirects) noexcept {
  using Kind = TransportError::Kind;
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_CONNECT:
      return Kind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return Kind::timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
      return Kind::dns;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return Kind::proxy;
    case CURLE_TOO_MANY_REDIRECTS:
      return Kind::redirect_refused;
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return Kind::request_not_built;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // The first URL's scheme was checked by curl before any redirect.
      return redirects > 0 ? Kind::redirect_refused : Kind::other;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return Kind::tls;
    default:
      return Kind::other;
  }
}

std::string_view kind_name(TransportError::Kind kind) noexcept {
  switch (kind) {
    case Kind::connect:
      return "connect";
    case Kind::timeout:
      return "timeout";
    case Kind::tls:
      return "tls";
    case Kind::dns:
      return "dns";
    case Kind::proxy:
      return "proxy";
    case Kind::cancelled:
      return "cancelled";
    case Kind::redirect_refused:
      return "redirect_refused";
    case Kind::request_not_built:
      return "request_not_built";
    case Kind::other:
      return "other";
  }
  return "other";
}

Client build_shared_http_client() {
  return build_client("shared", std::string("pmf-desktop/" PMF_VERSION), kDefaultStallLimit);
}

Client build_upload_http_client() {
  return build_client("upload", std::string("pmf-desktop-upload/" PMF_VERSION), kDefaultStallLimit);
}

Client build_http_client(std::string user_agent, std::chrono::seconds default_stall_limit) {
  return build_client("custom", std::move(user_agent), default_stall_limit);
}

}  // namespace pmf::util::http
