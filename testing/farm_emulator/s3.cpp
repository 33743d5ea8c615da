// The object storage endpoint: SigV4-checked ListObjectsV2 and simple object
// PUT/GET/HEAD/DELETE (single PUT and multipart parts) stored under DIR; the
// other multipart calls are in s3_multipart.cpp.
#include <filesystem>
#include <fstream>

#include "crypto.hpp"
#include "farm.hpp"

namespace farm_emu {
namespace fs = std::filesystem;

namespace {

// Values are escaped but the names in extra become element names as they are, so pass only names
// that are valid XML.
std::string error_xml(const std::string& code, const std::string& message, const Pairs& extra) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + xml_escape(code) + "</Code><Message>" +
                  xml_escape(message) + "</Message>";
  for (const auto& [k, v] : extra) x += "<" + k + ">" + xml_escape(v) + "</" + k + ">";
  x += "<RequestId>" + random_hex(8) + "</RequestId><HostId>farm-emulator</HostId></Error>";
  return x;
}

void s3_error(httplib::Response& res, int status, const std::string& code, const std::string& message,
              const Pairs& extra = {}) {
  res.status = status;
  res.set_content(error_xml(code, message, extra), "application/xml");
}

// to_hex gives two digits a byte, so stepping by two puts one space between bytes: "GET" becomes
// "47 45 54".
std::string spaced_hex(const std::string& s) {
  std::string hex = to_hex(s), out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) out.push_back(' ');
    out += hex.substr(i, 2);
  }
  return out;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// The first match wins. The present flag tells a parameter with an empty value, such as
// "?uploads", from one that is absent, as both return an empty string.
std::string query_param(const Pairs& q, const std::string& name, bool* present = nullptr) {
  for (const auto& [k, v] : q) {
    if (k == name) {
      if (present) *present = true;
      return v;
    }
  }
  if (present) *present = false;
  return {};
}

}  // namespace

// Handles one storage request in a fixed order: find the bucket and key, verify the signature,
// check revocation and session expiry, then dispatch to bucket listings or object calls. Later
// steps rely on the earlier ones having returned on failure, and the session's prefix is checked
// before keys are listed, read or changed. The farm lock is taken in short stretches, not for the
// whole request.
void Farm::s3_request(const httplib::Request& req, httplib::Response& res) {
  auto qpos = req.target.find('?');
  // The raw path and query are kept beside the decoded path because the signature is checked over
  // the text as it was sent, while routing and keys use the decoded form.
  std::string raw_path = req.target.substr(0, qpos);
  std::string raw_query = qpos == std::string::npos ? "" : req.target.substr(qpos + 1);
  std::string path = sigv4::percent_decode(raw_path);
  std::string host = req.get_header_value("Host");
  std::string host_name = host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':'));

  // Bucket: virtual-host style or path style. A request that names no
  // bucket is what S3 makes of it: "/" lists the buckets, anything else
  // names a bucket by its first segment.
  std::string key;
  bool service_root = false;
  if (starts_with(host_name, bucket + ".")) {
    key = path.size() > 1 ? path.substr(1) : "";
  } else if (host_name.find(".amazonaws.com") != std::string::npos) {
    s3_error(res, 404, "NoSuchBucket", "The specified bucket does not exist");
    return;
  } else if (path == "/" + bucket || starts_with(path, "/" + bucket + "/")) {
    // The 2 stands for the two slashes around the bucket name. With bucket "b", "/b/a/c" gives the
    // key "a/c", while "/b" and "/b/" both give an empty key, which means the bucket itself.
    key = path.size() > bucket.size() + 2 ? path.substr(bucket.size() + 2) : "";
  } else if (path == "/" || path.empty()) {
    service_root = true;
  } else {
    // Takes the first segment without its slashes: in "/other/x" the next slash is at 6, so five
    // characters from 1 give "other".
    std::string named =
        path.substr(1, path.find('/', 1) == std::string::npos ? std::string::npos : path.find('/', 1) - 1);
    s3_error(res, 404, "NoSuchBucket", "The specified bucket does not exist", {{"BucketName", named}});
    return;
  }

  sigv4::HttpRequest hr;
  hr.method = req.method;
  hr.raw_path = raw_path;
  hr.raw_query = raw_query;
  for (const auto& [k, v] : req.headers) {
    // The HTTP library adds these entries to the headers itself; the client never sent them, so
    // they must not reach the signature check.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    hr.headers.emplace_back(k, v);
  }
  hr.body = req.body;
  // Filled by the key lookup during verification, so it is set even if the signature then fails.
  // Read it only after the switch below has let the request through.
  std::optional<StsCreds> used;
  sigv4::VerifyOptions opts;
  {
    // This scope must end before verify runs: the lookup callback locks the same non-recursive
    // mutex and would deadlock.
    std::lock_guard lk(mu);
    opts.server_now = s3_now();
    opts.max_skew_secs = max_skew_secs;
  }
  opts.region = region;
  opts.service = "s3";
  auto result = sigv4::verify(
      hr,
      [&](const std::string& akid) -> std::optional<sigv4::Credentials> {
        std::lock_guard lk(mu);
        auto it = sts.find(akid);
        if (it == sts.end()) return std::nullopt;
        used = it->second;
        // Altering the secret makes a correctly signed request fail as a signature mismatch, not
        // as an unknown key. Account 0 is exempt from this, as it is from the token, expiry and
        // prefix checks.
        bool forgotten = forget_sts_secrets && it->second.account != 0;
        sigv4::Credentials c{forgotten ? it->second.secret + "-forgotten" : it->second.secret, std::nullopt};
        // Only credentials with a nonzero account carry a session token to verify; for account 0
        // it stays unset.
        if (it->second.account != 0) c.session_token = it->second.token;
        return c;
      },
      opts);
  using O = sigv4::Outcome;
  // Every outcome but Ok answers and returns here, so the code after the switch sees only verified
  // requests.
  switch (result.outcome) {
    case O::Ok:
      break;
    case O::MissingAuth:
      return s3_error(res, 403, "AccessDenied", result.message);
    case O::Malformed:
      return s3_error(res, 400, result.presigned ? "AuthorizationQueryParametersError" : "AuthorizationHeaderMalformed",
                      result.message);
    case O::InvalidAccessKeyId:
      return s3_error(res, 403, "InvalidAccessKeyId", result.message, {{"AWSAccessKeyId", result.access_key_id}});
    case O::InvalidToken:
      return s3_error(res, 400, "InvalidToken", result.message);
    case O::RequestTimeTooSkewed:
      return s3_error(res, 403, "RequestTimeTooSkewed", result.message,
                      {{"RequestTime", result.request_time},
                       {"ServerTime", iso8601(opts.server_now)},
                       {"MaxAllowedSkewMilliseconds", std::to_string(opts.max_skew_secs * 1000)}});
    case O::SignatureDoesNotMatch:
      // As S3 does: the answer echoes what was signed (clients must not log it).
      return s3_error(res, 403, "SignatureDoesNotMatch", result.message,
                      {{"AWSAccessKeyId", result.access_key_id},
                       {"StringToSign", result.string_to_sign},
                       {"SignatureProvided", result.signature_provided},
                       {"StringToSignBytes", spaced_hex(result.string_to_sign)},
                       {"CanonicalRequest", result.canonical_request},
                       {"CanonicalRequestBytes", spaced_hex(result.canonical_request)}});
    case O::ContentSha256Mismatch:
      return s3_error(res, 400, "XAmzContentSHA256Mismatch", result.message);
    case O::Expired:
      return s3_error(res, 403, "AccessDenied", result.message);
    case O::HeadersNotSigned:
      return s3_error(res, 403, "AccessDenied", result.message, {{"HeadersNotSigned", result.unsigned_headers}});
  }
  // Session expiry is absolute time: the skew knob plays a wrong client clock, not a dead session.
  if (result.presigned) {
    // A presigned URL is revoked by its signature, so other URLs signed with the same credentials
    // keep working.
    std::string sig = query_param(sigv4::parse_query(raw_query), "X-Amz-Signature");
    std::lock_guard lk(mu);
    if (revoked_signatures.count(sig)) return s3_error(res, 403, "AccessDenied", "Request has been revoked");
  }
  // The token is already dead in the second it expires, as the comparison includes equality.
  if (used && used->account != 0 && system_now() >= used->exp) {
    return s3_error(res, 400, "ExpiredToken", "The provided token has expired.");
  }
  bool session = used && used->account != 0;
  std::string session_prefix;
  if (session) {
    // Slashes at both ends are trimmed so that the check below can add exactly one: "/jobs/7/"
    // becomes "jobs/7".
    session_prefix = used->prefix;
    while (!session_prefix.empty() && session_prefix.front() == '/') session_prefix.erase(session_prefix.begin());
    while (!session_prefix.empty() && session_prefix.back() == '/') session_prefix.pop_back();
  }
  // The added slash keeps neighbours apart: with "jobs/7" a session reaches "jobs/7/x" but not
  // "jobs/70/x", nor "jobs/7" itself. A session whose prefix is empty is allowed nothing, while
  // account 0 is allowed everything.
  auto allowed = [&](const std::string& k) {
    return !session || (!session_prefix.empty() && (starts_with(k, session_prefix + "/") || k == session_prefix + "/"));
  };
  Pairs query = sigv4::parse_query(raw_query);

  if (service_root) {
    if (req.method != "GET") return s3_error(res, 405, "MethodNotAllowed", "The specified method is not allowed");
    res.status = 200;
    res.set_content(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<ListAllMyBucketsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Owner><ID>farm-emulator"
        "</ID></Owner><Buckets><Bucket><Name>" +
            xml_escape(bucket) +
            "</Name><CreationDate>2020-01-01T00:00:00.000Z</CreationDate></Bucket>"
            "</Buckets></ListAllMyBucketsResult>",
        "application/xml");
    return;
  }
  bool open_uploads = false;
  // Only the presence of "uploads" counts; its value is ignored.
  query_param(query, "uploads", &open_uploads);
  if (key.empty() && req.method == "GET" && open_uploads) {
    // ListMultipartUploads: the open uploads under a prefix, in key order.
    std::string prefix = query_param(query, "prefix");
    // The requested prefix is tested as if it were a key, so a session that asks for the whole
    // bucket with an empty prefix is refused rather than given a filtered list.
    if (!allowed(prefix)) return s3_error(res, 403, "AccessDenied", "Access Denied");
    std::string items;
    {
      std::lock_guard lk(mu);
      // The uploads are mapped by id, so they are collected as (key, id) pairs and sorted: by key
      // first, then by id where one key has several uploads.
      std::vector<std::pair<std::string, std::string>> open;
      for (const auto& [id, m] : mpus)
        if (starts_with(m.key, prefix)) open.emplace_back(m.key, id);
      std::sort(open.begin(), open.end());
      for (const auto& [k, id] : open)
        items += "<Upload><Key>" + xml_escape(k) + "</Key><UploadId>" + id + "</UploadId></Upload>";
    }
    res.status = 200;
    res.set_content(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<ListMultipartUploadsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>" +
            xml_escape(bucket) + "</Bucket><Prefix>" + xml_escape(prefix) + "</Prefix>" + items +
            "<IsTruncated>false</IsTruncated></ListMultipartUploadsResult>",
        "application/xml");
    return;
  }
  if (key.empty()) {
    if (req.method != "GET" || query_param(query, "list-type") != "2")
      return s3_error(res, 501, "NotImplemented", "Only ListObjectsV2 is implemented on the bucket");
    std::string prefix = query_param(query, "prefix");
    bool has_delim = false, has_token = false, has_max = false;
    std::string delim = query_param(query, "delimiter", &has_delim);
    std::string token = query_param(query, "continuation-token", &has_token);
    std::string max_text = query_param(query, "max-keys", &has_max);
    std::string start_after = query_param(query, "start-after");
    if (!allowed(prefix)) return s3_error(res, 403, "AccessDenied", "Access Denied");
    int max_keys = 1000;
    if (has_max) {
      try {
        // Numbers out of bounds are pulled in, so 5000 becomes 1000 and -1 becomes 0; text that is
        // no number, or too large for an int, throws and gets the 400.
        max_keys = std::clamp(std::stoi(max_text), 0, 1000);
      } catch (const std::exception&) {
        return s3_error(res, 400, "InvalidArgument", "Provided max-keys not an integer or within integer range");
      }
    }
    // Where the previous page ended. The kind matters: after a key the listing goes on with the
    // next key, but after a common prefix it must pass over all the keys grouped under it.
    // start-after is treated as a key and is ignored when a token is given.
    std::string resume;  // "k:<key>" or "p:<common prefix>"
    if (has_token) {
      if (!base64url_decode(token, resume) || resume.size() < 2 || (resume[0] != 'k' && resume[0] != 'p') ||
          resume[1] != ':')
        return s3_error(res, 400, "InvalidArgument", "The continuation token provided is incorrect");
    } else if (!start_after.empty()) {
      resume = "k:" + start_after;
    }
    std::string body;
    int count = 0;
    std::string last;
    bool truncated = false;
    {
      std::lock_guard lk(mu);
      // The map is sorted, so keys with this prefix stand together from here on and the loop can
      // stop at the first that lacks it.
      auto it = objects.lower_bound(prefix);
      if (!resume.empty()) {
        std::string after = resume.substr(2);
        // upper_bound leaves out the resume key itself. For "p:a/" it lands on the first key after
        // "a/", say "a/1", and the skip below then moves past the rest of that group; otherwise
        // the next page would report "a/" again.
        auto from = objects.upper_bound(after);
        if (resume[0] == 'p')
          while (from != objects.end() && starts_with(from->first, after)) ++from;
        // Start at the later of the prefix and the resume point.
        if (it != objects.end() && (from == objects.end() || from->first > it->first)) it = from;
      }
      while (it != objects.end() && starts_with(it->first, prefix)) {
        // Tested before an entry is added, so truncated is set only when a further match exists.
        // With a limit of 2, two matching keys give a complete page and a third makes it
        // truncated.
        if (count >= max_keys) {
          truncated = true;
          break;
        }
        // Grouping looks for the delimiter only after the prefix. With prefix "a/" and delimiter
        // "/", the key "a/b/c" leaves "b/c", and the common prefix is "a/b/".
        std::string rest = it->first.substr(prefix.size());
        auto d = has_delim && !delim.empty() ? rest.find(delim) : std::string::npos;
        if (d != std::string::npos) {
          std::string cp = prefix + rest.substr(0, d + delim.size());
          body += "<CommonPrefixes><Prefix>" + xml_escape(cp) + "</Prefix></CommonPrefixes>";
          // Remembers the group, not its last key, so keys added to the group between pages do not
          // bring it up twice.
          last = "p:" + cp;
          while (it != objects.end() && starts_with(it->first, cp)) ++it;
        } else {
          const ObjectMeta& m = it->second;
          // S3 writes milliseconds before the zone: 2026-01-02T03:04:05.000Z.
          std::string modified = iso8601(m.mtime);
          if (!modified.empty() && modified.back() == 'Z') modified.pop_back();
          body += "<Contents><Key>" + xml_escape(it->first) + "</Key><LastModified>" + modified +
                  ".000Z</LastModified><ETag>" + xml_escape(m.etag) + "</ETag><Size>" + std::to_string(m.size) +
                  "</Size><StorageClass>STANDARD</StorageClass></Contents>";
          last = "k:" + it->first;
          ++it;
        }
        // A common prefix counts as one entry towards the limit, however many keys it covers.
        ++count;
      }
    }
    std::string x =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>" +
        xml_escape(bucket) + "</Name><Prefix>" + xml_escape(prefix) + "</Prefix>";
    if (has_token) x += "<ContinuationToken>" + xml_escape(token) + "</ContinuationToken>";
    // The token is the last entry in the same "k:" or "p:" form that is decoded above, so the two
    // must change together.
    if (truncated) x += "<NextContinuationToken>" + base64url_encode(last) + "</NextContinuationToken>";
    x += "<KeyCount>" + std::to_string(count) + "</KeyCount><MaxKeys>" + std::to_string(max_keys) + "</MaxKeys>";
    if (has_delim) x += "<Delimiter>" + xml_escape(delim) + "</Delimiter>";
    x +=
        std::string("<IsTruncated>") + (truncated ? "true" : "false") + "</IsTruncated>" + body + "</ListBucketResult>";
    res.status = 200;
    res.set_content(x, "application/xml");
    return;
  }

  if (!allowed(key)) return s3_error(res, 403, "AccessDenied", "Access Denied");
  // A true return means the request has been answered. This runs after the prefix check, so the
  // multipart calls on a key are bound by it too.
  if (s3_multipart_request(req, res, key, query, used ? used->account : 0)) return;
  if (req.method == "PUT") {
    // Computed even if the client sent no checksum, because the value is stored with the part or
    // object, and joining parts fails without it.
    std::string crc = crc32_checksum_text(crc32_of(req.body));
    if (req.has_header("x-amz-checksum-crc32") && req.get_header_value("x-amz-checksum-crc32") != crc)
      return s3_error(res, 400, "BadDigest", "The CRC32 you specified did not match the calculated checksum.");
    std::string md5 = md5_hex(req.body);
    // The header carries base64 of the 16 raw digest bytes, so the hex text has to be turned back
    // into bytes before encoding.
    if (req.has_header("Content-MD5") && req.get_header_value("Content-MD5") != base64_encode(from_hex(md5)))
      return s3_error(res, 400, "BadDigest", "The Content-MD5 you specified did not match what we received.");
    std::string etag = "\"" + md5 + "\"";
    bool is_part = false;
    std::string upload_id = query_param(query, "uploadId", &is_part);
    std::unique_lock lk(mu);
    if (is_part) {
      auto m = mpus.find(upload_id);
      int n = 0;
      try {
        n = std::stoi(query_param(query, "partNumber"));
      } catch (const std::exception&) {
        // A missing or unreadable part number becomes 0, which the range check below refuses; an
        // unknown upload is reported first.
        n = 0;
      }
      // The upload must have been opened for this same key; an id used with another key is treated
      // as unknown.
      if (m == mpus.end() || m->second.key != key)
        return s3_error(res, 404, "NoSuchUpload", "The specified upload does not exist.");
      if (n < 1 || n > 10000) return s3_error(res, 400, "InvalidArgument", "Part number must be between 1 and 10000");
      // Writing the bytes is not farm state: not under the lock.
      lk.unlock();
      write_file(part_file(upload_id, n), req.body);
      lk.lock();
      // The iterator from before the unlock may be dead, since the upload can be completed and
      // erased during the write, so it is looked up again.
      m = mpus.find(upload_id);
      if (m == mpus.end()) return s3_error(res, 404, "NoSuchUpload", "The specified upload does not exist.");
      // Sending a part number again replaces the earlier entry, just as its file was overwritten.
      m->second.parts[n] = MpuPart{etag, req.body.size(), crc};
    } else {
      lk.unlock();
      write_file(object_file(key), req.body);
      lk.lock();
      // The entry is set only after the bytes are written, so a new key is not listed before its
      // file is there.
      objects[key] = ObjectMeta{req.body.size(), etag, s3_now(), crc};
    }
    res.status = 200;
    res.set_header("ETag", etag);
    res.set_header("x-amz-checksum-crc32", crc);
    return;
  }
  if (req.method == "GET" || req.method == "HEAD") return s3_read(req, res, key);
  if (req.method == "DELETE") {
    std::lock_guard lk(mu);
    std::error_code ec;
    // With an error code passed, removing a file that does not exist does not throw, and erasing
    // an absent key does nothing, so deleting a missing object also answers 204.
    fs::remove(object_file(key), ec);
    objects.erase(key);
    res.status = 204;
    return;
  }
  s3_error(res, 405, "MethodNotAllowed", "The specified method is not allowed against this resource.");
}

}  // namespace farm_emu
