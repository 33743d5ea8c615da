/*
 * Turns a download's source prefix and destination into a stable id, and checks that an id handed
 * back later still names the same download. Folder ids are a hash of both strings, so they can
 * only be verified by hashing again, while output ids carry their number in the text.
 * parse_transfer_id tests the shape alone; check_transfer_id then compares the id with the prefix,
 * the destination and what describe_download_target read from them. The functions share no state.
 */
#include "transport/download/transfer_ids.hpp"

#include <cstdio>
#include <vector>

namespace pmf::transport::download {

namespace {

// The views point into prefix, so its text must outlive them. Empty segments are dropped: "a//b/"
// gives "a" and "b".
std::vector<std::string_view> segments(std::string_view prefix) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= prefix.size()) {
    auto end = prefix.find('/', start);
    if (end == std::string_view::npos) end = prefix.size();
    if (end > start) out.push_back(prefix.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Optional sign, one or more digits, no overflow.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Wider than 64 bits so that the magnitude 2^63 fits: "-9223372036854775808" parses, while the
  // same digits without the minus are refused.
  unsigned __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > static_cast<unsigned __int128>(INT64_MAX) + 1) return std::nullopt;
  }
  if (!neg && v > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
  return neg ? static_cast<std::int64_t>(-static_cast<__int128>(v)) : static_cast<std::int64_t>(v);
}

constexpr std::string_view kOutputWord = "PloverManticOutput";

}  // namespace

// 64-bit FNV-1a over the exact bytes, so "/d" and "/d/" give different ids.
std::string transfer_id_hash(std::string_view prefix, std::string_view dest) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto feed = [&](unsigned char b) {
    h ^= b;
    h *= 0x100000001b3ULL;
  };
  for (unsigned char c : prefix) feed(c);
  // The zero byte marks the border; without it "ab" + "c" and "a" + "bc" would hash alike.
  feed(0);
  for (unsigned char c : dest) feed(c);
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return std::string("fold-") + buf;
}

std::optional<TransferId> parse_transfer_id(std::string_view t) {
  // "fold-" plus 16 hex digits, lowercase only, as transfer_id_hash prints them.
  if (t.size() == 21 && t.starts_with("fold-")) {
    for (char c : t.substr(5))
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    return TransferId{TransferId::Kind::folder, 0};
  }
  if (t.starts_with("out-")) {
    std::string_view d = t.substr(4);
    // Eighteen digits stay below INT64_MAX, so the sum below cannot overflow. Refusing a leading
    // zero leaves one spelling per number and rules out 0.
    if (d.empty() || d.size() > 18 || d[0] == '0') return std::nullopt;
    std::int64_t n = 0;
    for (char c : d) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return TransferId{TransferId::Kind::output, n};
  }
  return std::nullopt;
}

DownloadTarget describe_download_target(std::string_view prefix, const std::filesystem::path& dest) {
  auto segs = segments(prefix);
  DownloadTarget t;
  if (segs.empty()) return t;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (segs[i] != kOutputWord) continue;
    if (i + 1 >= segs.size()) break;
    std::string_view f = segs[i + 1];
    std::string name = dest.filename().string();
    auto us = name.find('_');
    std::string head = us == std::string::npos ? name : name.substr(0, us);
    std::optional<std::string> rest;
    if (us != std::string::npos) rest = name.substr(us + 1);
    t.kind = "output";
    t.backend_job = parse_i64(f);
    // With the segment "42_beauty" the number comes from the destination name instead: "42_final"
    // gives job 42 and label "final".
    if (!t.backend_job) t.backend_job = parse_i64(head);
    if (rest && !rest->empty() && parse_i64(head))
      t.label = *rest;
    else
      t.label = std::string(f);
    return t;
  }
  t.label = std::string(segs.back());
  return t;
}

bool check_transfer_id(const TransferId& id, std::string_view id_text, const DownloadTarget& target,
                       std::string_view prefix, std::string_view dest) {
  if (id.kind == TransferId::Kind::folder) return id_text == transfer_id_hash(prefix, dest);
  if (target.kind != "output" || target.backend_job != id.number) return false;
  auto segs = segments(prefix);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (segs[i] != kOutputWord) continue;
    if (i + 1 >= segs.size()) return false;
    std::string_view f = segs[i + 1];
    // The prefix itself must name the job, because backend_job may have come from the
    // destination's name. "42_beauty" counts as 42.
    std::string_view head = f.substr(0, f.find('_'));
    auto n = parse_i64(head);
    return n && *n == id.number;
  }
  return false;
}

}  // namespace pmf::transport::download
