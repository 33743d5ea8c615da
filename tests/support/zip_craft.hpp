#pragma once
// A writer of ZIP archives that a correct writer could never make: local
// headers and central records are written separately, so a test can let
// them disagree, point two records at overlapping data, hide a local
// header no record lists, or list a name twice. Stored entries only.
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pmf::test {

class ZipCraft {
 public:
  struct Header {
    Header() = default;
    Header(std::string n, std::string d) : name(std::move(n)), data(std::move(d)) {}
    std::string name;
    std::string data;  // written after a local header; sizes and CRC from it unless set
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::optional<std::uint32_t> crc, size, compressed_size;
    std::vector<std::pair<std::uint16_t, std::string>> extra;
  };
  struct Record {
    Header h;
    std::uint64_t offset = 0;                                  // of its local header
    std::optional<std::uint32_t> unix_mode;                    // made on Unix with this mode
    std::vector<std::pair<std::uint16_t, std::string>> extra;  // the central extra field (else the local one's)
    bool central_extra_set = false;
  };

  // A local header and its data; answers the header's offset.
  std::uint64_t local(const Header& h) {
    const std::uint64_t at = out_.size();
    put32(out_, 0x04034b50);
    put16(out_, 20);
    put16(out_, h.flags);
    put16(out_, h.method);
    put16(out_, 0);
    put16(out_, 0x21);
    put32(out_, h.crc.value_or(crc_of(h.data)));
    put32(out_, h.compressed_size.value_or(static_cast<std::uint32_t>(h.data.size())));
    put32(out_, h.size.value_or(static_cast<std::uint32_t>(h.data.size())));
    const std::string extra = extra_bytes(h.extra);
    put16(out_, static_cast<unsigned>(h.name.size()));
    put16(out_, static_cast<unsigned>(extra.size()));
    out_ += h.name;
    out_ += extra;
    out_ += h.data;
    return at;
  }
  // Any bytes (a gap, a descriptor).
  void raw(const std::string& bytes) { out_ += bytes; }
  std::uint64_t size() const { return out_.size(); }
  // A central record (written at finish, in call order).
  void central(Record r) { records_.push_back(std::move(r)); }
  void central(const Header& h, std::uint64_t offset) {
    Record r;
    r.h = h;
    r.offset = offset;
    central(std::move(r));
  }
  // A local header and its matching central record.
  void entry(const Header& h, std::optional<std::uint32_t> unix_mode = std::nullopt) {
    Record r;
    r.h = h;
    r.offset = local(h);
    r.unix_mode = unix_mode;
    central(std::move(r));
  }

  // The central directory and the end record (zip64 ones too when asked).
  std::string finish(bool zip64 = false) const {
    std::string out = out_, cd;
    for (const auto& r : records_) {
      put32(cd, 0x02014b50);
      put16(cd, r.unix_mode ? (3u << 8) | 20u : 20u);
      put16(cd, 20);
      put16(cd, r.h.flags);
      put16(cd, r.h.method);
      put16(cd, 0);
      put16(cd, 0x21);
      put32(cd, r.h.crc.value_or(crc_of(r.h.data)));
      put32(cd, r.h.compressed_size.value_or(static_cast<std::uint32_t>(r.h.data.size())));
      put32(cd, r.h.size.value_or(static_cast<std::uint32_t>(r.h.data.size())));
      const std::string extra = extra_bytes(r.central_extra_set ? r.extra : r.h.extra);
      put16(cd, static_cast<unsigned>(r.h.name.size()));
      put16(cd, static_cast<unsigned>(extra.size()));
      put16(cd, 0);
      put16(cd, 0);
      put16(cd, 0);
      put32(cd, r.unix_mode ? *r.unix_mode << 16 : 0x20u);
      put32(cd, static_cast<std::uint32_t>(r.offset));
      cd += r.h.name;
      cd += extra;
    }
    const std::uint64_t cd_offset = out.size();
    out += cd;
    if (zip64) {
      const std::uint64_t z = out.size();
      put32(out, 0x06064b50);
      put64(out, 44);
      put16(out, 45);
      put16(out, 45);
      put32(out, 0);
      put32(out, 0);
      put64(out, records_.size());
      put64(out, records_.size());
      put64(out, cd.size());
      put64(out, cd_offset);
      put32(out, 0x07064b50);
      put32(out, 0);
      put64(out, z);
      put32(out, 1);
    }
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, zip64 ? 0xFFFF : static_cast<unsigned>(records_.size()));
    put16(out, zip64 ? 0xFFFF : static_cast<unsigned>(records_.size()));
    put32(out, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(cd.size()));
    put32(out, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(cd_offset));
    put16(out, 0);
    return out;
  }

  static std::uint32_t crc_of(const std::string& data) {
    return static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  }
  // Raw deflate of the bytes (method 8).
  static std::string deflated(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }
  // A deflated entry's header: the data deflated, CRC and size of the original.
  static Header deflated_header(std::string name, const std::string& data) {
    Header h;
    h.name = std::move(name);
    h.data = deflated(data);
    h.method = 8;
    h.crc = crc_of(data);
    h.size = static_cast<std::uint32_t>(data.size());
    return h;
  }
  // The Info-ZIP Unicode Path field for a stored name.
  static std::pair<std::uint16_t, std::string> unicode_path(const std::string& stored, const std::string& unicode) {
    std::string d(1, '\1');
    put32(d, crc_of(stored));
    return {0x7075, d + unicode};
  }

 private:
  static void put16(std::string& s, unsigned v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  static void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xffff);
    put16(s, v >> 16);
  }
  static void put64(std::string& s, std::uint64_t v) {
    put32(s, static_cast<std::uint32_t>(v));
    put32(s, static_cast<std::uint32_t>(v >> 32));
  }
  static std::string extra_bytes(const std::vector<std::pair<std::uint16_t, std::string>>& fields) {
    std::string out;
    for (const auto& [id, data] : fields) {
      put16(out, id);
      put16(out, static_cast<unsigned>(data.size()));
      out += data;
    }
    return out;
  }

  std::string out_;
  std::vector<Record> records_;
};

}  // namespace pmf::test
