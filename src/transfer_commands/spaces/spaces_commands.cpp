/*
 * Lists one folder level of the signed-in user's cloud space, creates folders in it and deletes
 * keys from it. Each of the three commands first fetches a storage session, whose prefix bounds
 * what the page may name, and checks the page's input against it before the listing or farm call
 * goes out. A refused key or path leaves as the forbidden-prefix error. The ledger's scene-folder
 * marks join the two ends: a listing of the top level reads them to flag entries, and a successful
 * delete clears the mark of a top folder. Trouble with those marks in the ledger is logged and
 * does not fail the command.
 */
#include "transfer_commands/spaces/spaces_commands.hpp"

#include <algorithm>
#include <set>

#include "api/client.hpp"
#include "api/cmd.hpp"
#include "api/endpoints.hpp"
#include "api/errors.hpp"
#include "api/s3_list.hpp"
#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "log/log.hpp"
#include "state/scene_folders.hpp"
#include "transfer_commands/upload/keys.hpp"
#include "util/error.hpp"
#include "util/unix_time.hpp"

namespace pmf::transfer_commands::spaces {

namespace {

using transfer_commands::upload::KeyError;
using transfer_commands::upload::trim_slashes;

command::CmdError forbidden(std::string message) {
  return command::CmdError(command::Code::aws_forbidden_prefix, std::move(message));
}
command::CmdError forbidden(KeyError e) { return forbidden(transfer_commands::upload::key_error_text(e)); }

// Whether one of the "/"-separated parts of `s` is exactly `part`.
bool has_part(std::string_view s, std::string_view part) {
  // check_delete_key passes an empty `part` to find doubled slashes, so the split must keep empty
  // parts.
  auto parts = transfer_commands::upload::split_segments(s);
  return std::find(parts.begin(), parts.end(), part) != parts.end();
}

// `api`: the farm client, none before the sign-in work built it.
api::StsSession storage_session(const api::ApiClient* api) {
  // The commands call this first, so the null check here also covers their later uses of
  // `*ctx.api`.
  if (!api) throw command::CmdError(command::Code::auth_no_token, "not signed in");
  return api::fetch_sts_session(*api);
}

constexpr const char* kLogTarget = "pmf_desktop_lib::api::cmd";

std::optional<std::int64_t> signed_in_user(const api::ApiClient& api) {
  // No value both when nobody is signed in and when the account key yields no user id; callers
  // then skip the ledger.
  auto key = api::current_account_key(api);
  return key ? api::parse_sub_user_id(*key) : std::nullopt;
}

// The signed-in account's scene folders; none when they cannot be read, and
// the folders then list among the user's own.
std::set<std::string> scene_folders(const api::ApiClient& api, const state::ResumeStore& ledger) {
  auto owner = signed_in_user(api);
  if (!owner) return {};
  try {
    return state::select_scene_folders(ledger.pool(), *owner);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "spaces: the scene folders could not be read — they list among the user's own",
              {log::display("error", util::error_chain_text(e))});
    return {};
  }
}

// A deleted scene folder: a folder of its name made later is the user's own.
void forget_scene_folder(const api::ApiClient& api, const state::ResumeStore& ledger, std::string_view space_prefix,
                         const std::string& key) {
  // Marks belong to top folders, so a key deeper in the space returns before the ledger is
  // touched.
  if (transfer_commands::upload::top_folder_key(space_prefix, key) != key) return;
  auto owner = signed_in_user(api);
  if (!owner) return;
  // The objects are already deleted by now, so a ledger failure is only logged and the delete
  // still answers with its count.
  try {
    state::forget_scene_folder(ledger.pool(), *owner, key);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "spaces: a deleted scene folder is still marked — a folder of its name lists as one",
              {log::display("error", util::error_chain_text(e))});
  }
}

util::OrderedJson entry_json(const api::SpaceEntry& e, const std::set<std::string>& scene_folders) {
  util::OrderedJson j;
  j["key"] = e.key;
  j["name"] = e.name;
  j["size"] = e.size;
  j["is_folder"] = e.is_folder;
  j["mtime"] = e.mtime ? util::OrderedJson(*e.mtime) : util::OrderedJson(nullptr);
  // Matched by full key, so the ledger's keys must have the same form as the listing's. Below the
  // top level the set is empty and this is false.
  j["is_scene_folder"] = e.is_folder && scene_folders.count(e.key) > 0;
  return j;
}

}  // namespace

util::OrderedJson spaces_list(context::AppContext& ctx, const std::optional<std::string>& prefix,
                              const std::optional<std::string>& cursor) {
  api::StsSession sts = storage_session(ctx.api.get());
  std::string root = api::ensure_trailing_slash(sts.prefix);
  std::string listing = prefix ? *prefix : root;
  // The root is accepted by plain equality, so listing the whole space does not depend on how
  // key_within_prefix treats the bare prefix.
  if (!api::key_within_prefix(sts.prefix, listing) && listing != root)
    throw forbidden("listing prefix escapes the workspace");
  api::LevelPage page = api::list_objects_level(ctx.api->http(), sts, listing, cursor, util::unix_now_secs());
  // Scene folders are top folders: only the top of the space holds them.
  const std::set<std::string> scenes =
      listing == root ? scene_folders(*ctx.api, ctx.resume_store) : std::set<std::string>{};
  util::OrderedJson entries = util::OrderedJson::array();
  for (const auto& e : page.entries) entries.push_back(entry_json(e, scenes));
  util::OrderedJson out;
  out["entries"] = std::move(entries);
  // Null tells the page there is nothing further; otherwise it passes the token back as `cursor`
  // with the same prefix.
  out["next_cursor"] =
      page.next_continuation_token ? util::OrderedJson(*page.next_continuation_token) : util::OrderedJson(nullptr);
  return out;
}

FolderRequest folder_request(std::string_view space_prefix, std::string_view rel_path) {
  auto built = transfer_commands::upload::scoped_key(space_prefix, rel_path);
  if (auto* e = std::get_if<KeyError>(&built)) throw forbidden(*e);
  const std::string& key = std::get<std::string>(built);
  // The key is "<trimmed prefix>/<parts>": the parts are what the rule kept
  // ("\" turned into "/", "." and empty parts dropped).
  std::string_view parts = std::string_view(key).substr(trim_slashes(space_prefix).size() + 1);
  if (parts.empty()) throw forbidden("folder name must not be empty");
  FolderRequest r;
  r.key = api::ensure_trailing_slash(key);
  // With the prefix "u42/" and the path "a\b" the key is "u42/a/b". Skipping 3 + 1 characters
  // leaves "a/b", which splits into the name "b" and the parent "a". A single part leaves
  // parent_path unset.
  auto last = parts.rfind('/');
  if (last == std::string_view::npos) {
    r.folder_name = std::string(parts);
  } else {
    r.folder_name = std::string(parts.substr(last + 1));
    r.parent_path = std::string(parts.substr(0, last));
  }
  return r;
}

util::OrderedJson spaces_create_folder(context::AppContext& ctx, const std::string& rel_path) {
  api::StsSession sts = storage_session(ctx.api.get());
  FolderRequest r = folder_request(sts.prefix, rel_path);
  util::Json body{{"folderName", r.folder_name}};
  if (r.parent_path) body["parentPath"] = *r.parent_path;
  // The status is checked before the key is answered, so a refusal by the farm does not reach the
  // page as a created folder.
  api::check_response_status(api::api_post_json(*ctx.api, "/aws/folders", std::move(body), true));
  util::OrderedJson out;
  out["key"] = r.key;
  return out;
}

void check_delete_key(std::string_view space_prefix, std::string_view key) {
  if (key.find('\0') != std::string_view::npos || space_prefix.find('\0') != std::string_view::npos)
    throw forbidden(KeyError::nul_byte);
  std::string_view root = trim_slashes(space_prefix);
  if (root.empty()) throw forbidden(KeyError::empty_prefix);
  if (key.empty()) throw forbidden(KeyError::empty_rel);
  // The size test comes first so that key[root.size()] stays in range. The "/" test stops a
  // neighbour that shares the leading text: with the root "u42", "u420/x" has "0" at index 3 and
  // is refused.
  if (key.size() <= root.size() || key.substr(0, root.size()) != root || key[root.size()] != '/')
    throw forbidden(KeyError::outside_workspace);
  // The space itself ("u42/", "u42//") and keys with empty parts name no
  // object of their own: a delete of them would reach the whole space or
  // what the farm makes of a doubled "/". A folder's one trailing "/" stays.
  std::string_view rest = key.substr(root.size() + 1);
  // One slash only: "u42/a/" leaves "a" and passes, while "u42/a//" leaves "a/", whose empty last
  // part is refused below.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty() || has_part(rest, "")) throw forbidden(KeyError::empty_rel);
  // Looks at the whole key, so a ".." inside the space prefix is refused too.
  if (has_part(key, "..")) throw forbidden(KeyError::parent_traversal);
  if (key.size() > transfer_commands::upload::MAX_KEY_BYTES) throw forbidden(KeyError::too_long);
}

util::OrderedJson spaces_delete(context::AppContext& ctx, const std::string& key) {
  api::StsSession sts = storage_session(ctx.api.get());
  // Must run before the request is built, because the key then goes to the farm exactly as the
  // page gave it.
  check_delete_key(sts.prefix, key);
  api::ApiRequest r;
  r.method = api::Method::del;
  r.path = "/aws/objects";
  r.body = util::Json{{"key", key}};
  auto answer = api::api_json_call(*ctx.api, r, api::read_delete_objects_resp);
  // With nothing deleted the folder may still exist, so its mark stays.
  if (answer.deleted > 0) forget_scene_folder(*ctx.api, ctx.resume_store, sts.prefix, key);
  util::OrderedJson out;
  out["deleted"] = answer.deleted;
  return out;
}

}  // namespace pmf::transfer_commands::spaces
