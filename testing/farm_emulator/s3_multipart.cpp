// Header-signed S3 multipart calls as S3 clients (rclone) make them:
// CreateMultipartUpload, CompleteMultipartUpload, AbortMultipartUpload and
// ListParts. UploadPart is the part PUT of s3.cpp, shared with the presigned
// part URLs of the farm API.
#include <algorithm>
#include <filesystem>

#include "crypto.hpp"
#include "farm.hpp"
#include "object_assembly.hpp"

namespace farm_emu {
namespace fs = std::filesystem;

namespace {

// 5 MiB, 5242880 bytes. Complete applies it to each listed part but the last.
constexpr std::uint64_t kMinPartSize = 5ull << 20;
constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr const char* kNs = " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"";

// The message is escaped but the code is not, so pass only a plain error name as code.
void s3_fail(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  res.status = status;
  res.set_content(std::string(kXmlHead) + "<Error><Code>" + code + "</Code><Message>" + xml_escape(message) +
                      "</Message><RequestId>" + random_hex(8) + "</RequestId></Error>",
                  "application/xml");
}

// The first pair with this name wins. `present` tells a bare "?uploads", whose value is empty,
// from a query without that name, since both return an empty string.
std::string param(const Pairs& q, const std::string& name, bool* present = nullptr) {
  for (const auto& [k, v] : q)
    if (k == name) {
      if (present) *present = true;
      return v;
    }
  if (present) *present = false;
  return {};
}

// Makes one pass and does not rescan what it has written, so "&amp;lt;" becomes "&lt;" and not
// "<". An entity outside the table is copied through unchanged.
std::string xml_unescape(std::string_view s) {
  static const std::pair<std::string_view, char> kEntities[] = {
      {"&quot;", '"'}, {"&#34;", '"'}, {"&amp;", '&'}, {"&#38;", '&'},   {"&lt;", '<'},
      {"&#60;", '<'},  {"&gt;", '>'},  {"&#62;", '>'}, {"&apos;", '\''}, {"&#39;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    bool matched = false;
    if (s[i] == '&')
      for (const auto& [e, c] : kEntities)
        if (s.substr(i, e.size()) == e) {
          out.push_back(c);
          i += e.size();
          matched = true;
          break;
        }
    if (!matched) out.push_back(s[i++]);
  }
  return out;
}

// The text of the first <tag>…</tag> inside `within`, if any.
std::optional<std::string> element(std::string_view within, std::string_view tag) {
  // The opening tag must stand exactly as built here; one with attributes or a namespace prefix is
  // not found.
  std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  auto a = within.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  auto b = within.find(close, a + open.size());
  if (b == std::string_view::npos) return std::nullopt;
  return xml_unescape(within.substr(a + open.size(), b - a - open.size()));
}

// Takes off one pair of double quotes, and only when both ends have one, so that Complete can
// match an ETag sent bare with one stored quoted.
std::string unquoted(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

struct RequestedPart {
  int number = 0;
  std::string etag;
};

// <CompleteMultipartUpload><Part><PartNumber>n</PartNumber><ETag>e</ETag></Part>…
bool parse_complete(std::string_view body, std::vector<RequestedPart>& out) {
  // Succeeds only if at least one part was read and none was broken. On false, out may already
  // hold the parts read before the bad one.
  std::size_t at = 0;
  for (;;) {
    auto a = body.find("<Part>", at);
    if (a == std::string_view::npos) break;
    auto b = body.find("</Part>", a);
    if (b == std::string_view::npos) return false;
    // Narrowed to this one part, so a missing ETag cannot be filled from the part that follows.
    std::string_view one = body.substr(a, b - a);
    auto n = element(one, "PartNumber");
    auto e = element(one, "ETag");
    if (!n || !e) return false;
    try {
      out.push_back({std::stoi(*n), *e});
    } catch (const std::exception&) {
      return false;
    }
    at = b + 7;
  }
  return !out.empty();
}

}  // namespace

// Returns true once res holds the answer, an error included, and false with res untouched when the
// request is not one of the calls served here. Creation is handled first, as the one call without
// an uploadId; the others look the upload up under mu and keep the lock while they read its parts.
bool Farm::s3_multipart_request(const httplib::Request& req, httplib::Response& res, const std::string& key,
                                const Pairs& query, std::int64_t account) {
  bool creating = false, with_id = false;
  param(query, "uploads", &creating);
  std::string upload_id = param(query, "uploadId", &with_id);

  if (req.method == "POST" && creating) {
    std::string id = "mpu_" + random_hex(16);
    {
      std::lock_guard lk(mu);
      mpus[id] = Mpu{key, account, {}};
    }
    res.status = 200;
    res.set_content(std::string(kXmlHead) + "<InitiateMultipartUploadResult" + kNs + "><Bucket>" + xml_escape(bucket) +
                        "</Bucket><Key>" + xml_escape(key) + "</Key><UploadId>" + id +
                        "</UploadId></InitiateMultipartUploadResult>",
                    "application/xml");
    return true;
  }
  // A PUT with an uploadId carries a part and goes back to the caller, as does a request without
  // an uploadId.
  if (!with_id || req.method == "PUT") return false;

  // A unique_lock, not a lock_guard, because Complete hands it to commit_joined_object. The
  // iterator m is used only before that call.
  std::unique_lock lk(mu);
  auto m = mpus.find(upload_id);
  // An id used with a key other than the one it was created for is answered as unknown.
  if (m == mpus.end() || m->second.key != key) {
    s3_fail(res, 404, "NoSuchUpload", "The specified upload does not exist.");
    return true;
  }

  if (req.method == "DELETE") {
    // With an error_code, remove does not throw on a file it cannot delete, so the abort still
    // finishes. The files go before the entry, whose part list names them.
    std::error_code ec;
    for (const auto& [n, _] : m->second.parts) fs::remove(part_file(upload_id, n), ec);
    mpus.erase(m);
    res.status = 204;
    return true;
  }

  if (req.method == "GET") {
    // The marker is exclusive. With parts 1, 2, 3 and 5, marker 1 and max-parts 2, the page holds
    // 2 and 3, the next marker is 3 and the list is truncated.
    int marker = 0, max_parts = 1000;
    try {
      if (auto v = param(query, "part-number-marker"); !v.empty()) marker = std::stoi(v);
      // 0 becomes 1 and 5000 becomes 1000.
      if (auto v = param(query, "max-parts"); !v.empty()) max_parts = std::clamp(std::stoi(v), 1, 1000);
    } catch (const std::exception&) {
      s3_fail(res, 400, "InvalidArgument", "part-number-marker and max-parts must be integers");
      return true;
    }
    std::string parts;
    int count = 0, last = marker;
    bool truncated = false;
    for (auto it = m->second.parts.upper_bound(marker); it != m->second.parts.end(); ++it) {
      // Tested before a part is added, so a page that is full exactly at the last part is not
      // marked truncated.
      if (count == max_parts) {
        truncated = true;
        break;
      }
      parts += "<Part><PartNumber>" + std::to_string(it->first) + "</PartNumber><LastModified>" + iso8601(s3_now()) +
               "</LastModified><ETag>" + xml_escape(it->second.etag) + "</ETag><Size>" +
               std::to_string(it->second.size) + "</Size></Part>";
      last = it->first;
      ++count;
    }
    res.status = 200;
    res.set_content(std::string(kXmlHead) + "<ListPartsResult" + kNs + "><Bucket>" + xml_escape(bucket) +
                        "</Bucket><Key>" + xml_escape(key) + "</Key><UploadId>" + upload_id +
                        "</UploadId><PartNumberMarker>" + std::to_string(marker) +
                        "</PartNumberMarker><NextPartNumberMarker>" + std::to_string(last) +
                        "</NextPartNumberMarker><MaxParts>" + std::to_string(max_parts) + "</MaxParts><IsTruncated>" +
                        (truncated ? "true" : "false") + "</IsTruncated>" + parts + "</ListPartsResult>",
                    "application/xml");
    return true;
  }

  if (req.method != "POST") return false;
  std::vector<RequestedPart> wanted;
  if (!parse_complete(req.body, wanted)) {
    s3_fail(res, 400, "MalformedXML",
            "The XML you provided was not well-formed or did not validate against our published schema.");
    return true;
  }
  // Strictly ascending, so a number given twice fails too, while gaps are fine: 1, 3, 7 passes and
  // 1, 3, 3 stops at the third.
  for (std::size_t i = 1; i < wanted.size(); ++i)
    if (wanted[i].number <= wanted[i - 1].number) {
      s3_fail(res, 400, "InvalidPartOrder", "The list of parts was not in ascending order.");
      return true;
    }
  std::vector<PartOnDisk> chosen;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    auto have = m->second.parts.find(wanted[i].number);
    if (have == m->second.parts.end() || unquoted(have->second.etag) != unquoted(wanted[i].etag)) {
      s3_fail(res, 400, "InvalidPart", "One or more of the specified parts could not be found.");
      return true;
    }
    // The last listed part may be of any size, so an upload of one small part passes.
    if (i + 1 < wanted.size() && have->second.size < kMinPartSize) {
      s3_fail(res, 400, "EntityTooSmall", "Your proposed upload is smaller than the minimum allowed object size.");
      return true;
    }
    chosen.push_back({part_file(upload_id, wanted[i].number), have->second});
  }
  // The join copies file to file; not under the farm's lock.
  AssembledObject made;
  bool committed = false;
  try {
    made = fold_parts(chosen);
    committed = commit_joined_object(lk, upload_id, key, chosen, made);
  } catch (const std::exception& e) {
    s3_fail(res, 500, "InternalError", e.what());
    return true;
  }
  if (!committed) {
    s3_fail(res, 404, "NoSuchUpload", "The specified upload does not exist.");
    return true;
  }
  res.status = 200;
  res.set_content(std::string(kXmlHead) + "<CompleteMultipartUploadResult" + kNs + "><Location>https://" +
                      xml_escape(s3_host) + "/" + xml_escape(bucket) + "/" + xml_escape(key) + "</Location><Bucket>" +
                      xml_escape(bucket) + "</Bucket><Key>" + xml_escape(key) + "</Key><ETag>" + xml_escape(made.etag) +
                      "</ETag></CompleteMultipartUploadResult>",
                  "application/xml");
  return true;
}

}  // namespace farm_emu
