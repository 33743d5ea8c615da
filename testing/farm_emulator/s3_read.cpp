// The read side of the object store: presigned GET and HEAD with one Range,
// If-Range, 206/416, checksum mode, and per-object read faults.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <thread>

#include "crypto.hpp"
#include "farm.hpp"

namespace farm_emu {
namespace {

// Can be chained: start with 0 and feed each result back in with the next block. The complement on
// leaving is undone by the one on entering, so the way the data is split does not change the sum.
std::uint64_t crc64nvme_update(std::uint64_t crc, const char* p, std::size_t n) {
  static const auto table = [] {
    std::array<std::uint64_t, 256> t{};
    for (std::uint32_t b = 0; b < 256; ++b) {
      std::uint64_t c = b;
      // Bits are taken lowest first, so the register shifts right and the polynomial is in its
      // reflected form.
      for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ 0x9a6c9329ac4bc9b5ULL : c >> 1;
      t[b] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (std::size_t i = 0; i < n; ++i) crc = (crc >> 8) ^ table[(crc ^ static_cast<unsigned char>(p[i])) & 0xff];
  return ~crc;
}

// Packs the sum as 8 bytes, highest first whatever the host's byte order, then base64: the value 1
// becomes "AAAAAAAAAAE=".
std::string crc64_text(std::uint64_t v) {
  std::string b(8, '\0');
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * (7 - i))) & 0xff);
  return base64_encode(b);
}

struct Sums {
  std::string crc32, crc64;
};

// Streams the file once for both checksums.
Sums file_sums(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string buf(1 << 20, '\0');
  std::uint32_t c32 = 0;
  std::uint64_t c64 = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // A short last block sets the stream's fail bit, yet its bytes count, so gcount decides and
    // not the stream state.
    auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    c32 = crc32_update(c32, std::string_view(buf.data(), n));
    c64 = crc64nvme_update(c64, buf.data(), n);
  }
  return {crc32_checksum_text(c32), crc64_text(c64)};
}

// Reads one range with a first byte and an optional last. False means the header is ignored and
// the whole object sent; true with unsatisfiable set means a 416. Of 100 bytes, "bytes=90-" and
// "bytes=90-500" both give 90 to 99, and "bytes=100-" is unsatisfiable.
bool parse_range(const std::string& v, std::uint64_t size, std::uint64_t& first, std::uint64_t& last,
                 bool& unsatisfiable) {
  unsatisfiable = false;
  if (v.rfind("bytes=", 0) != 0 || v.find(',') != std::string::npos) return false;
  auto dash = v.find('-', 6);
  // A suffix range such as "bytes=-500" has its dash at index 6 and is not taken as a range.
  if (dash == std::string::npos || dash == 6) return false;
  try {
    first = std::stoull(v.substr(6, dash - 6));
    last = dash + 1 < v.size() ? std::stoull(v.substr(dash + 1)) : UINT64_MAX;
  } catch (const std::exception&) {
    return false;
  }
  if (last < first) return false;
  // Also catches an empty object, so size - 1 below cannot wrap.
  if (first >= size) {
    unsatisfiable = true;
    return true;
  }
  if (last >= size) last = size - 1;
  return true;
}

}  // namespace

// Copies the object's record and its quirk under mu and works from the copies, so that a checksum
// run or a slow transfer does not hold the lock. HEAD ends once the headers are set; GET leaves
// the body to a provider that runs after this method has returned.
void Farm::s3_read(const httplib::Request& req, httplib::Response& res, const std::string& key) {
  bool head = req.method == "HEAD";
  ObjectMeta meta;
  ReadQuirk q;
  std::optional<std::uint64_t> cut_after, stall_after;
  {
    std::lock_guard lk(mu);
    auto it = objects.find(key);
    if (it == objects.end()) {
      res.status = 404;
      res.set_content(
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchKey</Code><Message>The "
          "specified key does not exist.</Message></Error>",
          "application/xml");
      return;
    }
    meta = it->second;
    if (auto qi = read_quirks.find(key); qi != read_quirks.end()) {
      q = qi->second;
      // remaining counts the GETs still to be hit: negative is without limit, 0 is used up. A HEAD
      // spends none. The stored quirk is decremented, not the copy q.
      if (!head && qi->second.remaining != 0 && (q.cut_after || q.stall_after)) {
        cut_after = q.cut_after;
        stall_after = q.stall_after;
        if (qi->second.remaining > 0) --qi->second.remaining;
      }
    }
  }
  // Ranges are answered here, not by the server library, so that If-Range
  // and the range-ignoring quirk are in our hands.
  const_cast<httplib::Request&>(req).ranges.clear();
  std::string range = req.get_header_value("Range");
  bool ranged = !range.empty() && !q.ignore_range;
  // A resume against an outdated version gets the whole current object with a 200 rather than a
  // piece that does not fit.
  if (ranged && req.has_header("If-Range") && req.get_header_value("If-Range") != meta.etag) ranged = false;
  std::uint64_t first = 0, last = meta.size ? meta.size - 1 : 0;
  if (ranged) {
    bool unsatisfiable = false;
    if (!parse_range(range, meta.size, first, last, unsatisfiable)) {
      ranged = false;
      // parse_range may have written to both before it gave up: "bytes=5-2" leaves 5 and 2.
      first = 0;
      last = meta.size ? meta.size - 1 : 0;
    } else if (unsatisfiable) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(meta.size));
      res.set_content(
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InvalidRange</Code><Message>The "
          "requested range is not satisfiable</Message></Error>",
          "application/xml");
      return;
    }
  }
  // last is inclusive. With size 0 both ends are 0 and the formula would give 1.
  std::uint64_t length = meta.size == 0 ? 0 : last - first + 1;
  res.status = ranged ? 206 : 200;
  res.set_header("ETag", meta.etag);
  res.set_header("Last-Modified", http_date(meta.mtime));
  res.set_header("Accept-Ranges", "bytes");
  if (ranged) {
    res.set_header("Content-Range",
                   "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(meta.size));
  }
  // The stored sums cover the whole object, so a partial answer carries none.
  if (!ranged && req.get_header_value("x-amz-checksum-mode") == "ENABLED") {
    std::string kind = q.checksum;
    if (kind == "auto") kind = meta.crc32.empty() ? "none" : "crc32";
    if ((kind == "crc64nvme" || kind == "both") && meta.crc64nvme.empty()) {
      // Computed on first demand, without the lock as it reads the whole file. The result is
      // stored only if the ETag is still the same, since the object may have been replaced
      // meanwhile.
      Sums s = file_sums(object_file(key));
      std::lock_guard lk(mu);
      if (auto it = objects.find(key); it != objects.end() && it->second.etag == meta.etag) {
        it->second.crc64nvme = meta.crc64nvme = s.crc64;
        if (it->second.crc32.empty()) it->second.crc32 = meta.crc32 = s.crc32;
      }
    }
    if (kind == "crc32" || kind == "both")
      res.set_header("x-amz-checksum-crc32", q.checksum_value.value_or(meta.crc32));
    if (kind == "crc64nvme" || kind == "both")
      res.set_header("x-amz-checksum-crc64nvme", q.checksum_value.value_or(meta.crc64nvme));
  }
  if (head) {
    res.set_header("Content-Length", std::to_string(meta.size));
    if (q.replace_on_head) {
      // The next reader finds another version of the object.
      std::string path = object_file(key);
      std::string bytes;
      {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      // Flipping the bits keeps the length but changes the content, and with it the MD5 in the
      // ETag. The headers of this answer were set above and still describe the old version.
      for (char& c : bytes) c = static_cast<char>(~c);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
      std::lock_guard lk(mu);
      objects[key] =
          ObjectMeta{bytes.size(), "\"" + md5_hex(bytes) + "\"", s3_now(), crc32_checksum_text(crc32_of(bytes)), ""};
      read_quirks[key].replace_on_head = false;
    }
    return;
  }
  int fd = ::open(object_file(key).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    res.status = 500;
    return;
  }
  // The provider outlives this call, so the descriptor belongs to a shared pointer and is closed
  // when the last copy goes.
  auto file = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  int stall_ms = q.stall_ms;
  res.set_content_provider(
      static_cast<std::size_t>(length), "application/octet-stream",
      [this, file, first, cut_after, stall_after, stall_ms](std::size_t off, std::size_t len, httplib::DataSink& sink) {
        // Faults sit at object offsets, so a resumed range meets them too.
        std::uint64_t at = first + off;
        // Returning false breaks the transfer off short of the announced length. With cut_after
        // 1000 and a range from 900, 100 bytes go out before this stops it; a range from 1000 on
        // sends none.
        if (cut_after && at >= *cut_after) return false;
        if (stall_after && at >= *stall_after) {
          if (stall_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
          else
            hang_until_released();
          return false;
        }
        std::size_t n = std::min<std::size_t>(len, 256 * 1024);
        // at is below both limits here, so neither subtraction can wrap or give 0, and the block
        // ends exactly at the fault.
        if (cut_after) n = std::min<std::size_t>(n, static_cast<std::size_t>(*cut_after - at));
        if (stall_after) n = std::min<std::size_t>(n, static_cast<std::size_t>(*stall_after - at));
        std::string buf(n, '\0');
        ssize_t got = ::pread(*file, buf.data(), n, static_cast<off_t>(first + off));
        if (got <= 0) return false;
        return sink.write(buf.data(), static_cast<std::size_t>(got));
      });
}

void Farm::register_read_control_routes() {
  auto& r = control_routes_;
  // Writes a large object without holding it in memory: pseudo-random bytes
  // from a seed, both checksums computed while writing.
  route(r, "POST", "/objects/generate", [this](Call& c) {
    json j = body_json(c);
    std::string key = j.at("key").get<std::string>();
    std::uint64_t size = j.at("size").get<std::uint64_t>();
    std::uint64_t seed = j.value("seed", std::uint64_t{1});
    std::string path = object_file(key);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string buf(1 << 20, '\0');
    // The + 1 gives seed 0 a non-zero start; the xorshift steps below would turn 0 into 0 for
    // good.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    std::uint32_t c32 = 0;
    std::uint64_t c64 = 0;
    for (std::uint64_t done = 0; done < size;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - done));
      for (std::size_t i = 0; i + 8 <= n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(buf.data() + i, &x, 8);
      }
      // Fills the bytes left after the last whole word. For a block of 20, words go to 0 and 8,
      // then bytes 16 to 19 get their own index.
      for (std::size_t i = n - n % 8; i < n; ++i) buf[i] = static_cast<char>(i);
      out.write(buf.data(), static_cast<std::streamsize>(n));
      c32 = crc32_update(c32, std::string_view(buf.data(), n));
      if (j.value("crc64nvme", false)) c64 = crc64nvme_update(c64, buf.data(), n);
      done += n;
    }
    out.close();
    // Closing flushes the buffer, so a failed write shows here, before the object is registered.
    if (!out) throw std::runtime_error("cannot write " + path);
    // The ETag is made from seed and size, not from the content: seed 1 and size 100 give
    // "gen-1-100".
    ObjectMeta m{size, "\"gen-" + std::to_string(seed) + "-" + std::to_string(size) + "\"", s3_now(),
                 crc32_checksum_text(c32), j.value("crc64nvme", false) ? crc64_text(c64) : ""};
    std::lock_guard lk(mu);
    objects[key] = m;
    send_json(c.res, 200,
              json{{"key", key}, {"size", m.size}, {"etag", m.etag}, {"crc32", m.crc32}, {"crc64nvme", m.crc64nvme}});
  });
  route(r, "POST", "/objects/read-quirks", [this](Call& c) {
    json j = body_json(c);
    ReadQuirk q;
    std::string key = j.at("key").get<std::string>();
    q.checksum = j.value("checksum", std::string("auto"));
    if (j.contains("checksum_value")) q.checksum_value = j["checksum_value"].get<std::string>();
    q.ignore_range = j.value("ignore_range", false);
    if (j.contains("cut_after")) q.cut_after = j["cut_after"].get<std::uint64_t>();
    if (j.contains("stall_after")) q.stall_after = j["stall_after"].get<std::uint64_t>();
    q.stall_ms = j.value("stall_ms", 0);
    q.replace_on_head = j.value("replace_on_head", false);
    q.remaining = j.value("count", -1);
    std::lock_guard lk(mu);
    // Replaces any earlier quirk of this key as a whole, its remaining count included.
    read_quirks[key] = q;
    send_json(c.res, 200, json{{"key", key}});
  });
  route(r, "DELETE", "/objects/read-quirks", [this](Call& c) {
    std::lock_guard lk(mu);
    read_quirks.clear();
    send_json(c.res, 200, json{{"cleared", true}});
  });
}

}  // namespace farm_emu
