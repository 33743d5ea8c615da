/*
 * Converts between the farm's JSON and the plain structs of the API. Readers lay a RecordView over
 * a value, naming the accepted fields and their other spellings, then fetch them by position; a
 * value that does not fit is thrown as an error rather than returned half read. Writers build the
 * JSON by hand, since some requests leave unset members out while other objects carry them as
 * null. read_list carries the array handling that several readers share.
 */
#include "api/records.hpp"

#include "util/error.hpp"
#include "util/json_read.hpp"

namespace pmf::api {

namespace {
using Form = util::RecordView::Form;

// `one` turns a single element into a T. Whatever it throws passes straight through, so one bad
// element fails the whole list; no element is skipped.
template <class T, class F>
std::vector<T> read_list(const util::Json& v, std::string_view what, F&& one) {
  if (!v.is_array())
    throw util::Error("invalid type: " + util::json_type_text(v) + ", expected a sequence for `" + std::string(what) +
                      "`");
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(one(e));
  return out;
}
}  // namespace

Profile read_profile(const util::Json& v) {
  // The numbers given to r below are positions in this list, so inserting or moving a field means
  // renumbering the reads. Position 4, for example, is space_prefix under any of its three
  // spellings.
  util::RecordView r(v,
                     {{"id"},
                      {"email"},
                      {"username", {"user_name"}},
                      {"credits"},
                      {"space_prefix", {"spacePrefix", "folder_name"}},
                      {"features"}},
                     Form::object_only);
  Profile p;
  p.user.id = r.opt_i64(0);
  p.user.email = r.opt_text(1);
  p.user.username = r.opt_text(2);
  p.credits = r.opt_number(3);
  // The only field here that is read as required; a profile without the others is still accepted.
  p.space_prefix = r.req_text(4);
  if (auto* f = r.opt(5)) p.features = util::without_duplicate_marks(*f);
  return p;
}

// All three members are written every time, with null for an unset one, so a reader can count on
// the keys being there.
util::OrderedJson write_user(const User& u) {
  util::OrderedJson o = util::OrderedJson::object();
  o["id"] = u.id ? util::OrderedJson(*u.id) : util::OrderedJson(nullptr);
  o["email"] = u.email ? util::OrderedJson(*u.email) : util::OrderedJson(nullptr);
  o["username"] = u.username ? util::OrderedJson(*u.username) : util::OrderedJson(nullptr);
  return o;
}

util::Json write_mpu_create_req(const MpuCreateReq& r) {
  util::Json o = {
      {"key", r.key}, {"contentType", r.content_type}, {"partSize", r.part_size}, {"fileSize", r.file_size}};
  // Unlike the user's members, these two are left out when unset instead of being sent as null.
  if (r.project_prefix) o["projectPrefix"] = *r.project_prefix;
  if (r.existing_token) o["existingToken"] = *r.existing_token;
  return o;
}

MpuCreateResp read_mpu_create_resp(const util::Json& v) {
  util::RecordView r(v, {{"upload_id", {"uploadId"}}, {"key"}, {"lease_token", {"leaseToken"}}});
  return {r.req_text(0), r.req_text(1), r.opt_text(2)};
}

std::vector<ListedPart> read_list_parts_resp(const util::Json& v) {
  util::RecordView r(v, {{"parts"}});
  // An answer without `parts` is an empty list here, whereas read_sign_batch_resp requires the
  // member.
  if (!r.opt(0)) return {};
  return read_list<ListedPart>(*r.opt(0), "parts", [](const util::Json& e) {
    util::RecordView p(e, {{"part_number", {"PartNumber", "partNumber"}},
                           {"etag", {"ETag"}},
                           {"size", {"Size"}},
                           {"crc32", {"ChecksumCRC32"}}});
    // The UINT32_MAX passed along matches the range of the cast, which would otherwise drop the
    // high bits of a larger part number.
    return ListedPart{static_cast<std::uint32_t>(p.req_u64(0, UINT32_MAX)), p.req_text(1), p.opt_u64(2), p.opt_text(3)};
  });
}

std::vector<SignedPart> read_sign_batch_resp(const util::Json& v) {
  util::RecordView r(v, {{"parts"}});
  return read_list<SignedPart>(r.req(0), "parts", [](const util::Json& e) {
    util::RecordView p(e, {{"part_number", {"partNumber"}}, {"url"}});
    return SignedPart{static_cast<std::uint32_t>(p.req_u64(0, UINT32_MAX)), p.req_text(1)};
  });
}

std::vector<SignedPutUrl> read_single_put_sign_resp(const util::Json& v) {
  util::RecordView r(v, {{"urls"}});
  return read_list<SignedPutUrl>(r.req(0), "urls", [](const util::Json& e) {
    util::RecordView p(e, {{"key"}, {"url"}});
    return SignedPutUrl{p.req_text(0), p.req_text(1)};
  });
}

// Accepts an array or an object. Array elements may be pairs or records, even mixed:
// [["a","u1"],{"key":"b","url":"u2"}] gives a→u1 and b→u2. A key repeated in an array keeps its
// last url. Every failure inside is swallowed and comes out as the one error at the end, so the
// cause is not in the message.
std::map<std::string, std::string> read_url_shape(const util::Json& v) {
  std::map<std::string, std::string> out;
  try {
    if (v.is_array()) {
      std::map<std::string, std::string> m;
      for (const auto& e : v) {
        if (e.is_array()) {
          if (e.size() != 2) throw util::Error("bad pair");
          m[util::as_text(e[0], "key")] = util::as_text(e[1], "url");
        } else {
          util::RecordView p(e, {{"key"}, {"url"}}, Form::object_only);
          m[p.req_text(0)] = p.req_text(1);
        }
      }
      return m;
    }
    if (v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        // A member of this name stands for repeated keys in the object, so it must not be taken
        // for a file key; the object is refused instead.
        if (it.key() == util::kDuplicatesMember) throw util::Error("duplicate key");
        out[it.key()] = util::as_text(it.value(), it.key());
      }
      return out;
    }
  } catch (const std::exception&) {
    // Not this shape; the next one is tried.
  }
  throw util::Error("data did not match any variant of untagged enum Shape");
}

DownloadSignBatchResp read_download_sign_batch_resp(const util::Json& v) {
  util::RecordView r(v, {{"urls"}, {"heads"}, {"expires_at", {"expiresAt"}}});
  DownloadSignBatchResp out;
  if (auto* u = r.opt(0)) out.urls = read_url_shape(*u);
  if (auto* h = r.opt(1)) out.heads = read_url_shape(*h);
  // The presence test keeps an absent member apart from a null one: absent leaves the field unset,
  // null goes on to as_i64 and fails.
  if (r.present(2)) out.expires_at = util::as_i64(r.req(2), "expires_at");  // null is a failure here
  return out;
}

// Made for texts that may be logged: the three credentials appear only as fixed placeholders. A
// new secret member must be treated likewise. The expiration is not printed.
std::string StsSession::debug_text() const {
  return "StsSession { access_key_id: <redacted>, secret_access_key: <redacted>, session_token: <redacted>, region: " +
         region + ", bucket: " + bucket + ", prefix: " + prefix + ", accelerate: " + (accelerate ? "true" : "false") +
         " }";
}

// Takes the credentials either from a nested `credentials` object or from flat members beside the
// region. Region, bucket and prefix are required at the top level in both layouts.
StsSession read_sts_session(const util::Json& v) {
  util::RecordView r(v, {{"credentials"},
                         {"access_key_id", {"accessKeyId"}},
                         {"secret_access_key", {"secretAccessKey"}},
                         {"session_token", {"sessionToken"}},
                         {"region"},
                         {"bucket"},
                         {"prefix"},
                         {"accelerate", {"useAccelerateEndpoint", "use_accelerate_endpoint"}},
                         {"expiration"}});
  StsSession s;
  std::optional<std::string> flat_exp = r.opt_text(8);
  auto flat_ak = r.opt_text(1), flat_sk = r.opt_text(2), flat_tok = r.opt_text(3);
  s.region = r.req_text(4);
  s.bucket = r.req_text(5);
  s.prefix = r.req_text(6);
  // Absent keeps the struct's default; a null is not treated as absent.
  if (r.present(7)) s.accelerate = util::as_bool(r.req(7), "accelerate");
  // The nested object wins when there is one, and it must then be complete: a missing secret in it
  // is not filled from the flat members.
  if (const util::Json* c = r.opt(0)) {
    if (!c->is_object())
      throw util::Error("invalid type: " + util::json_type_text(*c) + ", expected struct StsWireCreds");
    util::RecordView n(*c,
                       {{"access_key_id", {"accessKeyId"}},
                        {"secret_access_key", {"secretAccessKey"}},
                        {"session_token", {"sessionToken"}},
                        {"expiration"}},
                       Form::object_only);
    s.access_key_id = n.req_text(0);
    s.secret_access_key = n.req_text(1);
    s.session_token = n.req_text(2);
    auto nested_exp = n.opt_text(3);
    // The expiration is the one value that crosses layouts: a nested object without its own takes
    // the flat one.
    s.expiration = nested_exp ? nested_exp : flat_exp;
    return s;
  }
  // The flat members were read as optional because the nested layout does without them. Only here,
  // with no nested object, do they become required, each with its own message.
  if (!flat_ak)
    throw util::Error("StsSession: missing credentials (neither nested `credentials` nor flat `accessKeyId`)");
  if (!flat_sk) throw util::Error("StsSession: missing `secretAccessKey`");
  if (!flat_tok) throw util::Error("StsSession: missing `sessionToken`");
  s.access_key_id = *flat_ak;
  s.secret_access_key = *flat_sk;
  s.session_token = *flat_tok;
  s.expiration = flat_exp;
  return s;
}

DeleteObjectsResp read_delete_objects_resp(const util::Json& v) {
  util::RecordView r(v, {{"deleted"}});
  DeleteObjectsResp d;
  // An answer without `deleted` is accepted and leaves the count at the struct's default.
  if (r.present(0)) d.deleted = util::as_u64(r.req(0), "deleted");
  return d;
}

ManifestPageResp read_manifest_page_resp(const util::Json& v) {
  util::RecordView r(v, {{"pageToken"}});
  return {r.req_text(0)};
}

// Takes the array itself rather than an object holding it, which is how read_complete_commit_resp
// can hand over its `omitted` member directly.
std::vector<OmittedEntry> read_omitted_list(const util::Json& v) {
  return read_list<OmittedEntry>(v, "omitted", [](const util::Json& e) {
    util::RecordView p(e, {{"key"}, {"reason"}, {"tier"}});
    return OmittedEntry{p.req_text(0), p.req_text(1), p.opt_text(2)};
  });
}

util::Json write_omitted_entry(const OmittedEntry& e) {
  return util::Json{{"key", e.key}, {"reason", e.reason}, {"tier", e.tier ? util::Json(*e.tier) : util::Json(nullptr)}};
}

CompleteCommitResp read_complete_commit_resp(const util::Json& v) {
  util::RecordView r(v, {{"synced"}, {"decision"}, {"criticalMissing"}, {"omitted"}});
  CompleteCommitResp c;
  c.synced = r.req_bool(0);
  c.decision = r.req_text(1);
  // Both lists may be absent and then stay empty, but one that is present must be an array whose
  // elements all read correctly.
  if (r.present(2))
    c.critical_missing = read_list<std::string>(
        r.req(2), "criticalMissing", [](const util::Json& e) { return util::as_text(e, "criticalMissing"); });
  if (r.present(3)) c.omitted = read_omitted_list(r.req(3));
  return c;
}

// Members come out in the order they are assigned here. The spelling matches what
// read_complete_commit_resp looks for, so the two must change together.
util::OrderedJson write_complete_commit_resp(const CompleteCommitResp& r) {
  util::OrderedJson o = util::OrderedJson::object();
  o["synced"] = r.synced;
  o["decision"] = r.decision;
  o["criticalMissing"] = r.critical_missing;
  util::OrderedJson om = util::OrderedJson::array();
  for (const auto& e : r.omitted) {
    util::OrderedJson x = util::OrderedJson::object();
    x["key"] = e.key;
    x["reason"] = e.reason;
    x["tier"] = e.tier ? util::OrderedJson(*e.tier) : util::OrderedJson(nullptr);
    om.push_back(std::move(x));
  }
  o["omitted"] = std::move(om);
  return o;
}

PluginLatest read_plugin_latest_body(std::string_view body) {
  // Starts from raw text, unlike the other readers, so a body that is not valid JSON throws here
  // before any field is looked at.
  util::Json v = util::parse_json_strict(body);
  util::RecordView r(v, {{"latest_version"}, {"sha256"}, {"url"}});
  PluginLatest p;
  // Absent leaves the version at its default, while a value that is present must be a text.
  if (r.present(0)) p.latest_version = util::as_text(r.req(0), "latest_version");
  p.sha256 = r.opt_text(1);
  p.url = r.opt_text(2);
  return p;
}

BoardFlagReq read_board_flag_req(const util::Json& v) {
  util::RecordView r(v, {{"ref"}, {"kind"}}, Form::object_or_array, true);
  return {r.req_text(0), r.req_text(1)};
}
BoardAnswerReq read_board_answer_req(const util::Json& v) {
  util::RecordView r(v, {{"thread_id"}, {"answer_key"}}, Form::object_or_array, true);
  return {r.req_text(0), r.req_text(1)};
}
// Tries the `text` shape first and `chip_value` second, so a body that fits both is read as text.
// A successful return has exactly one of the two members set, which write_board_say_req relies on
// to choose what to write.
BoardSayReq read_board_say_req(const util::Json& v) {
  try {
    util::RecordView r(v, {{"text"}}, Form::object_or_array, true);
    return {r.req_text(0), std::nullopt};
  } catch (const std::exception&) {
    // Not this shape; the next one is tried.
  }
  try {
    util::RecordView r(v, {{"chip_value"}}, Form::object_or_array, true);
    return {std::nullopt, r.req_text(0)};
  } catch (const std::exception&) {
    // Not this shape; the next one is tried.
  }
  throw util::Error("data did not match any variant of untagged enum BoardSayReq");
}
util::OrderedJson write_board_flag_req(const BoardFlagReq& r) {
  util::OrderedJson o = util::OrderedJson::object();
  o["ref"] = r.ref;
  o["kind"] = r.kind;
  return o;
}
// The farm gets the members in name order.
util::OrderedJson write_board_answer_req(const BoardAnswerReq& r) {
  util::OrderedJson o = util::OrderedJson::object();
  o["answer_key"] = r.answer_key;
  o["thread_id"] = r.thread_id;
  return o;
}
util::OrderedJson write_board_say_req(const BoardSayReq& r) {
  util::OrderedJson o = util::OrderedJson::object();
  // Writes one member only. If both were set, text would win and chip_value be dropped; value_or
  // avoids reading an unset optional when neither is.
  if (r.text)
    o["text"] = *r.text;
  else
    o["chip_value"] = r.chip_value.value_or("");
  return o;
}

}  // namespace pmf::api
