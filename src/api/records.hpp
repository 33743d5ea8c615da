/*
 * Plain value structs for what goes to and comes from the farm, with the free functions that turn
 * JSON into them and back. Data mostly runs one way: answers get a read function and some requests
 * a write function, while a few records, such as the board requests and CompleteCommitResp, have
 * both. The structs own their strings, and no state is shared between calls. An optional member
 * keeps "not given" apart from an empty or zero value; a plain member cannot, so its default must
 * be read with care. StsSession goes on to the storage listings, which sign their requests with
 * it.
 */
#pragma once
// The farm's answer and request records, read with the rules of
// json_read.hpp (aliases, duplicates refused, array form accepted).
// Every reader throws pmf::util::Error describing the mismatch.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace pmf::api {

struct User {
  std::optional<std::int64_t> id;
  std::optional<std::string> email;
  std::optional<std::string> username;
};

struct Profile {
  User user;
  std::optional<double> credits;
  std::string space_prefix;
  std::optional<util::Json> features;
};
Profile read_profile(const util::Json& v);  // objects only
// {"id","email","username"} in that order.
util::OrderedJson write_user(const User& u);

struct MpuCreateReq {
  std::string key;
  std::string content_type;
  std::uint64_t part_size = 0;
  std::uint64_t file_size = 0;
  std::optional<std::string> project_prefix;
  std::optional<std::string> existing_token;
};
util::Json write_mpu_create_req(const MpuCreateReq& r);

struct MpuCreateResp {
  std::string upload_id;
  std::string key;
  std::optional<std::string> lease_token;
};
MpuCreateResp read_mpu_create_resp(const util::Json& v);

struct ListedPart {
  // Multipart uploads in S3 number their parts from 1, so the default 0 never names a real part.
  std::uint32_t part_number = 0;
  std::string etag;
  // Absent means the size was not given, which is not the same as a part of 0 bytes.
  std::optional<std::uint64_t> size;
  std::optional<std::string> crc32;
};
std::vector<ListedPart> read_list_parts_resp(const util::Json& v);

struct SignedPart {
  std::uint32_t part_number = 0;
  std::string url;
};
std::vector<SignedPart> read_sign_batch_resp(const util::Json& v);

struct SignedPutUrl {
  std::string key;
  std::string url;
};
std::vector<SignedPutUrl> read_single_put_sign_resp(const util::Json& v);

struct DownloadSignBatchResp {
  // Two separate maps, so a name found in one need not be in the other; look each up on its own.
  std::map<std::string, std::string> urls;
  std::map<std::string, std::string> heads;
  std::int64_t expires_at = 0;
};
DownloadSignBatchResp read_download_sign_batch_resp(const util::Json& v);
std::map<std::string, std::string> read_url_shape(const util::Json& v);

// Temporary storage credentials. The secret and the token are run-time
// values only; debug_text() names neither.
struct StsSession {
  std::string access_key_id;
  std::string secret_access_key;
  // Empty means no token: list_objects_v2 then neither signs nor sends x-amz-security-token.
  std::string session_token;
  // Region and bucket form the default storage host: bucket "b" in "eu-west-1" gives
  // b.s3.eu-west-1.amazonaws.com.
  std::string region;
  std::string bucket;
  std::string prefix;
  std::optional<std::string> expiration;
  bool accelerate = false;
  std::string debug_text() const;
};
StsSession read_sts_session(const util::Json& v);

struct DeleteObjectsResp {
  std::uint64_t deleted = 0;
};
DeleteObjectsResp read_delete_objects_resp(const util::Json& v);

struct ManifestPageResp {
  std::string page_token;
};
ManifestPageResp read_manifest_page_resp(const util::Json& v);

struct OmittedEntry {
  std::string key;
  std::string reason;
  std::optional<std::string> tier;
};
std::vector<OmittedEntry> read_omitted_list(const util::Json& v);
util::Json write_omitted_entry(const OmittedEntry& e);

// Both read and written, so a new member must be handled in the reader and the writer, or it is
// lost on the way through.
struct CompleteCommitResp {
  bool synced = false;
  std::string decision;
  std::vector<std::string> critical_missing;
  std::vector<OmittedEntry> omitted;
};
CompleteCommitResp read_complete_commit_resp(const util::Json& v);
util::OrderedJson write_complete_commit_resp(const CompleteCommitResp& r);

struct PluginLatest {
  std::string latest_version;
  std::optional<std::string> sha256;
  std::optional<std::string> url;
};
// The whole body text (no envelope).
PluginLatest read_plugin_latest_body(std::string_view body);

struct BoardFlagReq {
  std::string ref, kind;
};
struct BoardAnswerReq {
  std::string thread_id, answer_key;
};
// The type itself does not keep the two members exclusive: both or neither can be set.
struct BoardSayReq {
  std::optional<std::string> text;        // BoardSayText
  std::optional<std::string> chip_value;  // BoardSayChip
};
BoardFlagReq read_board_flag_req(const util::Json& v);
BoardAnswerReq read_board_answer_req(const util::Json& v);
BoardSayReq read_board_say_req(const util::Json& v);
util::OrderedJson write_board_flag_req(const BoardFlagReq& r);
util::OrderedJson write_board_answer_req(const BoardAnswerReq& r);
util::OrderedJson write_board_say_req(const BoardSayReq& r);

}  // namespace pmf::api
