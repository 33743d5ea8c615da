/*
 * Sends signed GET requests to object storage and turns the XML answers into pages of objects,
 * folder levels or open uploads. Each list function builds a query, has list_objects_v2 sign and
 * send it, and hands the body to its parser, which checks the root element before it collects
 * entries. One call fetches one page; the caller passes the returned continuation token back to
 * get the next. The calls share the process-wide clock offset, which a "time too skewed" refusal
 * corrects before a single second try. Other refusals become StorageListingRefused, whose text is
 * built from the reduced error body.
 */
#include "api/s3_list.hpp"

#include <algorithm>
#include <cstdlib>
#include <pugixml.hpp>

#include "api/client.hpp"
#include "api/endpoints.hpp"
#include "api/errors.hpp"
#include "api/sigv4.hpp"
#include "log/log.hpp"
#include "log/redact.hpp"
#include "util/digest.hpp"
#include "util/error.hpp"
#include "util/http/status.hpp"
#include "util/unix_time.hpp"

namespace pmf::api {

namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib::api::s3_list";
// These GETs carry no body, so this one hash is signed and sent as x-amz-content-sha256 on all of
// them.
constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// XML text cannot hold a NUL, yet the storage writes a key's NUL raw, and
// the parser would end its text there and fail the whole answer. The byte
// no UTF-8 text holds carries it through, and `child_text` turns it back,
// so that only the key holding it is refused later.
constexpr char kNulStandIn = '\xFF';

// Works on a copy of the answer, because the NUL bytes are replaced in place; the swap is byte for
// byte, so the offset in an error still fits the original answer. Each failure leaves with
// `context` added. The nodes callers take are only handles into the returned document, which must
// outlive them.
pugi::xml_document parse_xml(const std::string& answer, const char* context) {
  pugi::xml_document doc;
  try {
    std::string xml = answer;
    std::replace(xml.begin(), xml.end(), '\0', kNulStandIn);
    // parse_doctype keeps a DOCTYPE as a node so that it can be refused;
    // pugixml never loads a DTD or expands an entity it does not know.
    pugi::xml_parse_result res = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_doctype);
    if (!res) throw util::Error(std::string(res.description()) + " at offset " + std::to_string(res.offset));
    // A DOCTYPE sits beside the root element, not inside it, so looking at the top-level nodes is
    // enough.
    for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling())
      if (n.type() == pugi::node_doctype) throw util::Error("a DOCTYPE is not accepted");
    if (!doc.document_element()) throw util::Error("no root element");
  } catch (...) {
    util::rethrow_with_context(context);
  }
  return doc;
}

// Drops a namespace prefix, so "s3:Key" and "Key" both compare as "Key". The view points into the
// document's own memory and dies with it.
std::string_view local_name(const pugi::xml_node& n) {
  std::string_view name = n.name();
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Looks at direct children only, so an element of the same name nested deeper is not picked up.
// Without a match the result is a null node, which tests false.
pugi::xml_node first_child_named(const pugi::xml_node& n, std::string_view name) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c) == name) return c;
  return {};
}

// A missing element and an empty one both give nullopt. Callers rely on this: a key that is
// present has at least one character, so they may call back() on it.
std::optional<std::string> child_text(const pugi::xml_node& n, std::string_view name) {
  pugi::xml_node c = first_child_named(n, name);
  if (!c) return std::nullopt;
  std::string t = c.text().get();
  if (t.empty()) return std::nullopt;
  std::replace(t.begin(), t.end(), kNulStandIn, '\0');
  return t;
}

// Every element below `root`, in document order. A loop, not recursion: an
// answer can nest elements as deep as its size allows.
template <class F>
void walk(const pugi::xml_node& root, F&& f) {
  // Visits in pre-order: an element is handed to `f` before its children. `root` itself is not
  // visited, and text nodes are stepped over. The walk cannot be stopped early, so a callback that
  // wants only the first match must remember that it has one.
  pugi::xml_node n = root.first_child();
  while (n) {
    if (n.type() == pugi::node_element) {
      f(n);
      if (pugi::xml_node c = n.first_child()) {
        n = c;
        continue;
      }
    }
    // At the end of a branch, climb until some ancestor has a next sibling. The test against
    // `root` comes before its siblings are looked at, which keeps the walk inside the subtree and
    // ends it.
    while (!n.next_sibling()) {
      n = n.parent();
      if (n == root) return;
    }
    n = n.next_sibling();
  }
}

// Lenient by design of its result: a missing, empty, non-numeric or too large size gives 0 instead
// of failing the page. One leading plus is accepted, so "+12" gives 12, while "12a" gives 0.
std::uint64_t parse_size(const std::optional<std::string>& t) {
  if (!t) return 0;
  std::string_view v = *t;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With n =
    // 1844674407370955161 the digit 5 still fits and gives the largest 64-bit value; for the digit
    // 6 the limit drops to 1844674407370955160 and the size is refused.
    if (n > (UINT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

// A listing answer must be a bucket listing: anything else (a bucket list
// of a bucketless request, an error document with a 200) is not an empty
// folder.
void require_bucket_listing(const pugi::xml_document& doc) {
  // The root name comes from the answer, so at most 64 characters of it are quoted in the error.
  std::string_view root = local_name(doc.document_element());
  if (root != "ListBucketResult")
    throw util::Error("storage answered " + std::string(root).substr(0, 64) +
                      " where a bucket listing (ListBucketResult) was expected — check the storage endpoint");
}

// The first token in document order wins. An empty one counts as none, so a caller that loops
// while a token is present stops there instead of asking again with an empty token.
std::optional<std::string> next_token(const pugi::xml_document& doc) {
  std::optional<std::string> token;
  walk(doc, [&](const pugi::xml_node& n) {
    if (!token && local_name(n) == "NextContinuationToken") {
      std::string t = n.text().get();
      token = t;
    }
  });
  if (token && token->empty()) return std::nullopt;
  return token;
}

// Removes the whole run of slashes: "a/b//" gives "a/b", and "/" gives an empty string, which
// callers must expect.
std::string trim_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  // An empty pattern matches at every position, so the loop below would never come to an end.
  if (what.empty()) return;
  std::size_t pos = 0;
  while ((pos = s.find(what, pos)) != std::string::npos) {
    s.replace(pos, what.size(), with);
    // Continue after the inserted text, so a replacement that contains the pattern is not replaced
    // again.
    pos += with.size();
  }
}

}  // namespace

// Holds server time minus local time, 0 until a skew refusal sets it. It is atomic because
// listings on different threads may read and store it at once.
std::atomic<std::int64_t>& s3_clock_offset() {
  static std::atomic<std::int64_t> offset{0};
  return offset;
}

// An empty override counts as none, like a null one. For bucket "b", "{bucket}.localhost:9000"
// gives host "b.localhost:9000" and path "/", while "localhost:9000" keeps its host and gives path
// "/b/".
S3Address s3_address_for(const StsSession& sts, const char* endpoint_override) {
  if (!endpoint_override || !*endpoint_override) return {sts.bucket + ".s3." + sts.region + ".amazonaws.com", "/"};
  std::string_view ep = endpoint_override;
  constexpr std::string_view kVirtual = "{bucket}.";
  if (ep.substr(0, kVirtual.size()) == kVirtual)
    return {sts.bucket + "." + std::string(ep.substr(kVirtual.size())), "/"};
  return {std::string(ep), "/" + sts.bucket + "/"};
}

// The environment is read on each call, so a changed value applies from the next listing on.
S3Address s3_address_for(const StsSession& sts) { return s3_address_for(sts, std::getenv("PMF_S3_ENDPOINT")); }

// Searches the plain text for the first ServerTime element without parsing the XML. Fields are
// taken by position, as in "2024-03-01T12:30:45Z": year at 0, month at 5, day at 8, hour at 11,
// minute at 14, second at 17. What follows the seconds is ignored and the time is taken as UTC.
std::optional<std::int64_t> parse_skew_server_time(std::string_view body) {
  auto open = body.find("<ServerTime>");
  if (open == std::string_view::npos) return std::nullopt;
  auto start = open + std::string_view("<ServerTime>").size();
  auto close = body.find("</ServerTime>", start);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view t = body.substr(start, close - start);
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!t.empty() && ws(t.front())) t.remove_prefix(1);
  while (!t.empty() && ws(t.back())) t.remove_suffix(1);
  // Nineteen characters reach through the seconds, so the fixed positions below stay inside the
  // text.
  if (t.size() < 19) return std::nullopt;
  auto num = [&](std::size_t pos, std::size_t len) -> std::optional<long> {
    // Copied because strtol needs a terminating NUL, which a view into the body does not have.
    std::string part(t.substr(pos, len));
    char* end = nullptr;
    long v = std::strtol(part.c_str(), &end, 10);
    if (part.empty() || *end != '\0') return std::nullopt;
    return v;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31) return std::nullopt;
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last. For 2024-03-01: yy 2024, era 5, yoe 24, doy 0, doe 24*365 + 6 - 0 = 8766, and days
  // = 730485 + 8766 - 719468 = 19783 since 1970-01-01.
  std::int64_t yy = *y - (*mo <= 2);
  std::int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
  std::int64_t yoe = yy - era * 400;
  std::int64_t doy = (153 * (*mo + (*mo > 2 ? -3 : 9)) + 2) / 5 + *d - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  std::int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + *h * 3600 + *mi * 60 + *s;
}

// Finds the elements by text search, so a body that is not well-formed XML still yields what it
// has. Either element may be missing.
std::string redact_s3_error_body(std::string_view body, const StsSession& sts, std::size_t cap) {
  // Only the error's <Code> and <Message>: the rest of an S3 error body can
  // echo the string to sign and the canonical request, and with them the
  // access key id and the session token.
  auto element = [&](std::string_view name) -> std::optional<std::string> {
    std::string open = "<" + std::string(name) + ">", close = "</" + std::string(name) + ">";
    auto from = body.find(open);
    if (from == std::string_view::npos) return std::nullopt;
    from += open.size();
    auto to = body.find(close, from);
    if (to == std::string_view::npos) return std::nullopt;
    return std::string(body.substr(from, to - from));
  };
  auto code = element("Code");
  auto message = element("Message");
  std::string s;
  if (code) s += "<Code>" + cap_body_text(*code, 128) + "</Code>";
  if (message) s += "<Message>" + cap_body_text(*message, 512) + "</Message>";
  // With neither element found, only the length is reported, such as "(error body of 812 bytes not
  // shown)".
  if (s.empty()) s = "(error body of " + std::to_string(body.size()) + " bytes not shown)";
  // A message may still quote what was sent.
  if (!sts.session_token.empty()) replace_all(s, sts.session_token, "[redacted]");
  if (!sts.secret_access_key.empty()) replace_all(s, sts.secret_access_key, "[redacted]");
  if (!sts.access_key_id.empty()) replace_all(s, sts.access_key_id, "[redacted]");
  return cap_body_text(log::redact_urls_in(s), cap);
}

// Returns the raw body of a 2xx answer; checking what it holds is left to the parsers. `base_time`
// must be a reading of the local clock near the present: the offset is measured against that
// clock, so a time already corrected would be shifted twice. At most two requests are sent.
std::string list_objects_v2(const util::http::Client& http, const StsSession& sts, const S3Address& at,
                            const std::vector<std::pair<std::string, std::string>>& query, const std::string& label,
                            std::int64_t base_time, std::stop_token stop) {
  const std::string& host = at.host;
  // Encoded once from the same pairs the signer gets. A URL whose query differs from the signed
  // one would be refused for its signature.
  const std::string canonical_query = sigv4_canonical_query(query);
  for (int attempt = 1;; ++attempt) {
    // Taken anew on each attempt, so the second one is signed with the offset the first has just
    // stored.
    std::string amz_date = amz_date_of(base_time + s3_clock_offset().load());
    SigV4Request sr;
    sr.path = at.path;
    sr.query = query;
    sr.payload_hash = std::string(kEmptyHash);
    sr.amz_date = amz_date;
    sr.region = sts.region;
    sr.access_key_id = sts.access_key_id;
    sr.secret_access_key = sts.secret_access_key;
    // The signature covers these headers, so each must be sent below with the same value. The
    // session token joins both sets or neither.
    sr.headers = {{"host", host}, {"x-amz-content-sha256", sr.payload_hash}, {"x-amz-date", amz_date}};
    if (!sts.session_token.empty()) sr.headers.emplace_back("x-amz-security-token", sts.session_token);
    SigV4Result sig = sigv4_sign(sr);

    util::http::Request req;
    req.method = "GET";
    // The path is "/" or "/BUCKET/" (bucket names need no encoding); the
    // query goes exactly as signed.
    req.url = "https://" + host + at.path;
    if (!canonical_query.empty()) req.url += "?" + canonical_query;
    req.headers.push_back({"host", host});
    req.headers.push_back({"x-amz-date", amz_date});
    req.headers.push_back({"x-amz-content-sha256", sr.payload_hash});
    req.headers.push_back(util::http::secret_header("authorization", sig.authorization));
    if (!sts.session_token.empty())
      req.headers.push_back(util::http::secret_header("x-amz-security-token", sts.session_token));
    req.timeout = kJsonCallLimit;
    req.stall_limit = kListingStallLimit;
    req.stop = stop;
    util::http::Response resp;
    try {
      resp = http.send(req);
    } catch (...) {
      // A failure to get an answer at all is passed on with the label and not tried again here.
      util::rethrow_with_context(label + " request failed");
    }
    if (util::http::is_2xx(resp.status)) return resp.body;
    // Only the first attempt may go round again. A second skew refusal, or one without a readable
    // server time, falls through to the error below, so the loop always ends.
    if (resp.status == 403 && attempt == 1 && resp.body.find("RequestTimeTooSkewed") != std::string::npos) {
      if (auto server = parse_skew_server_time(resp.body)) {
        // Measured against the uncorrected local clock and stored, not added, so it replaces an
        // earlier offset. A server at 1000 and a local clock at 1300 give -300, and the next
        // request is dated base_time - 300.
        std::int64_t offset = *server - util::unix_now_secs();
        s3_clock_offset().store(offset);
        log::warn(kLogTarget, "S3 RequestTimeTooSkewed — local clock off; re-signing with corrected time",
                  {log::num("skew_secs", static_cast<double>(offset))});
        continue;
      }
    }
    // The log and the exception share this reduced text; neither gets the raw body.
    std::string why = redact_s3_error_body(resp.body, sts);
    log::warn(kLogTarget, "storage refused a listing",
              {log::text("request", label), log::num("status", resp.status), log::text("error", why)});
    throw StorageListingRefused(resp.status, label + " " + util::http::status_text(resp.status) + ": " + why,
                                parse_retry_after(resp));
  }
}

// Gives the files of a whole subtree under their full keys. An entry without a key is dropped, and
// so is a key ending in "/", which stands for a folder and not a file.
ObjectPage parse_recursive_listing(const std::string& xml) {
  pugi::xml_document doc = parse_xml(xml, "parse recursive ListObjectsV2 XML");
  require_bucket_listing(doc);
  ObjectPage page;
  walk(doc, [&](const pugi::xml_node& n) {
    if (local_name(n) != "Contents") return;
    auto key = child_text(n, "Key");
    if (!key || key->back() == '/') return;
    page.objects.push_back(
        {*key, parse_size(child_text(n, "Size")), child_text(n, "ETag"), child_text(n, "LastModified")});
  });
  page.next_continuation_token = next_token(doc);
  return page;
}

// Gives one folder level, files from Contents and folders from CommonPrefixes, in document order.
// `prefix` must be the one that was listed, since names are cut relative to it: under "a/b/", the
// key "a/b/c.txt" is named "c.txt" and the prefix "a/b/d/" is named "d".
LevelPage parse_level_listing(const std::string& xml, const std::string& prefix) {
  pugi::xml_document doc = parse_xml(xml, "parse ListObjectsV2 XML");
  require_bucket_listing(doc);
  LevelPage page;
  auto relative = [&](const std::string& k) {
    // rfind with position 0 only tests whether `k` begins with the prefix. A key that does not
    // keeps its whole text as its name.
    std::string rest = k.rfind(prefix, 0) == 0 ? k.substr(prefix.size()) : k;
    return trim_trailing_slashes(rest);
  };
  walk(doc, [&](const pugi::xml_node& n) {
    auto name = local_name(n);
    if (name == "Contents") {
      auto key = child_text(n, "Key");
      // The listed folder can have an entry of its own, equal to the prefix; it is not its own
      // child and is skipped.
      if (!key || *key == prefix || key->back() == '/') return;
      page.entries.push_back(
          {*key, relative(*key), parse_size(child_text(n, "Size")), child_text(n, "LastModified"), false});
    } else if (name == "CommonPrefixes") {
      auto p = child_text(n, "Prefix");
      if (!p) return;
      std::string nm = relative(*p);
      // Nothing is left when the common prefix is the listed one itself or adds only slashes, as
      // "a/b//" does under "a/b/".
      if (nm.empty()) return;
      // The key keeps its trailing slash, so it can serve as the prefix for listing that folder.
      page.entries.push_back({*p, nm, 0, std::nullopt, true});
    }
  });
  page.next_continuation_token = next_token(doc);
  return page;
}

ObjectPage list_objects_recursive(const util::http::Client& http, const StsSession& sts, const std::string& prefix,
                                  const std::optional<std::string>& token, std::int64_t base_time,
                                  std::stop_token stop) {
  // No delimiter is sent, so keys at every depth below the prefix come back, up to 1000 a page.
  std::vector<std::pair<std::string, std::string>> q = {{"list-type", "2"}, {"max-keys", "1000"}, {"prefix", prefix}};
  if (token) q.emplace_back("continuation-token", *token);
  return parse_recursive_listing(
      list_objects_v2(http, sts, s3_address_for(sts), q, "ListObjectsV2 (recursive)", base_time, std::move(stop)));
}

LevelPage list_objects_level(const util::http::Client& http, const StsSession& sts, const std::string& prefix,
                             const std::optional<std::string>& token, std::int64_t base_time) {
  // The delimiter makes storage fold deeper keys into CommonPrefixes, which is where the folder
  // entries come from.
  std::vector<std::pair<std::string, std::string>> q = {
      {"list-type", "2"}, {"delimiter", "/"}, {"max-keys", "1000"}, {"prefix", prefix}};
  if (token) q.emplace_back("continuation-token", *token);
  return parse_level_listing(list_objects_v2(http, sts, s3_address_for(sts), q, "ListObjectsV2", base_time), prefix);
}

std::vector<OpenUpload> parse_open_uploads(const std::string& xml) {
  pugi::xml_document doc = parse_xml(xml, "parse ListMultipartUploads XML");
  std::string_view root = local_name(doc.document_element());
  if (root != "ListMultipartUploadsResult")
    throw util::Error("storage answered " + std::string(root).substr(0, 64) +
                      " where a listing of open uploads (ListMultipartUploadsResult) was expected");
  std::vector<OpenUpload> out;
  walk(doc, [&](const pugi::xml_node& n) {
    if (local_name(n) != "Upload") return;
    auto key = child_text(n, "Key");
    auto id = child_text(n, "UploadId");
    // An open upload can only be addressed by key and id together, so an entry lacking either is
    // left out.
    if (key && id) out.push_back({*key, *id});
  });
  return out;
}

std::vector<OpenUpload> list_open_uploads(const util::http::Client& http, const StsSession& sts,
                                          const std::string& prefix, std::int64_t base_time) {
  // The "uploads" parameter, empty as it is, is what makes this a request for open uploads instead
  // of objects.
  std::vector<std::pair<std::string, std::string>> q = {{"max-uploads", "1000"}, {"prefix", prefix}, {"uploads", ""}};
  return parse_open_uploads(list_objects_v2(http, sts, s3_address_for(sts), q, "ListMultipartUploads", base_time));
}

}  // namespace pmf::api
