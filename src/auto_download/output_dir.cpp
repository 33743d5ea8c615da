/*
 * Settles two names for a job, a folder under the local download root and a prefix in cloud
 * storage, each falling back to the decimal id. The local side cleans the scene name into a folder
 * name, prefers a folder of the job that already holds finished files, and pins the result in the
 * store, which is asked first on later calls. The cloud side asks the farm for a name, checks that
 * it is usable and lists the prefix before settling on it. Folder names can be read back into job
 * ids because the id leads the name or follows "job-".
 */
#include "auto_download/output_dir.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <future>
#include <system_error>

#include "api/client.hpp"
#include "api/errors.hpp"
#include "api/records.hpp"
#include "api/s3_list.hpp"
#include "command/cmd_error.hpp"
#include "log/log.hpp"
#include "transport/download/file_io.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"
#include "util/unicode_trim.hpp"
#include "util/unix_time.hpp"
#include "util/utf8.hpp"

namespace pmf::auto_download {

namespace fs = std::filesystem;

namespace {

// One code point of UTF-8 text; an invalid byte is its own "character".
struct CodePoint {
  char32_t c = 0;
  std::size_t len = 1;
  // When false, c holds the raw byte and not a character: a stray byte 0xA0 must not pass for a
  // no-break space.
  bool valid = false;
};
// Needs i < s.size(). The lead byte gives the length and each following byte adds six bits: C3 A9
// has length 2, starts as 3 and becomes (3 << 6) | 0x29 = 0xE9. Broken or cut-off sequences return
// length 1, so a caller stepping by len still moves on.
CodePoint decode_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return {b, 1, false};
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return {b, 1, false};
    c = (c << 6) | (cb & 0x3F);
  }
  return {c, n, true};
}

constexpr std::string_view kForbidden = "\"*/:<>?\\|";

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The stem of the scene file's last path part (see folder_name_from_scene).
std::string scene_stem(std::string_view scene) {
  // Both separators count on every platform, as a scene path may come from another system.
  auto slash = scene.find_last_of("/\\");
  std::string_view part = slash == std::string_view::npos ? scene : scene.substr(slash + 1);
  auto dot = part.rfind('.');
  // A dot at the start is no extension, so ".scene" stays whole. Only a short alphanumeric ending
  // is cut: "shot.v2.max" gives "shot.v2", while "shot.final cut" is kept.
  if (dot != std::string_view::npos && dot != 0) {
    std::string_view ext = part.substr(dot + 1);
    if (!ext.empty() && ext.size() <= 6 && std::all_of(ext.begin(), ext.end(), is_ascii_alnum))
      part = part.substr(0, dot);
  }
  return std::string(part);
}

// White-space runs to one space, control and forbidden characters to "_",
// at most 40 characters, then the ends trimmed.
std::string clean_stem(std::string_view part) {
  std::string out;
  std::size_t chars = 0;
  bool in_space = false;
  // The limit counts code points, not bytes, and is tested between them, so the cut never splits a
  // character. A white-space run counts as one.
  for (std::size_t i = 0; i < part.size() && chars < 40;) {
    CodePoint cp = decode_at(part, i);
    std::string_view bytes = part.substr(i, cp.len);
    i += cp.len;
    if (cp.valid && util::is_unicode_white_space(cp.c)) {
      if (!in_space) {
        out += ' ';
        ++chars;
      }
      in_space = true;
      continue;
    }
    in_space = false;
    bool control = cp.valid && (cp.c < 0x20 || (cp.c >= 0x7F && cp.c <= 0x9F));
    // Forbidden characters are all ASCII, so only single-byte items are looked up; longer
    // sequences and stray bytes are copied as they are.
    if (control || (cp.len == 1 && kForbidden.find(bytes[0]) != std::string_view::npos))
      out += '_';
    else
      out += bytes;
    ++chars;
  }
  // Trimming comes last because the cut at 40 can leave a space or dot at the end. Underscores go
  // from the end only: "_a_" becomes "_a", and a name of nothing but underscores becomes empty.
  std::size_t from = out.find_first_not_of(" .");
  if (from == std::string::npos) return "";
  std::size_t to = out.find_last_not_of(" ._");
  if (to == std::string::npos || to < from) return "";
  return out.substr(from, to - from + 1);
}

// Upper-cased as ASCII: no other character upper-cases into a letter of a
// reserved name, so the comparison agrees with full Unicode upper-casing.
bool reserved_device_name(std::string_view name) {
  static constexpr std::array<std::string_view, 30> kReserved = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1",      "COM2",      "COM3",      "COM4",      "COM5",      "COM6",
      "COM7", "COM8", "COM9", "LPT1", "LPT2",      "LPT3",      "LPT4",      "LPT5",      "LPT6",      "LPT7",
      "LPT8", "LPT9", "COM0", "LPT0", "COM\u00B9", "COM\u00B2", "COM\u00B3", "LPT\u00B9", "LPT\u00B2", "LPT\u00B3"};
  // Only the part before the first dot counts, as Windows reserves "NUL.txt" along with "NUL";
  // without a dot, find gives npos and the whole name is taken.
  std::string_view stem = name.substr(0, name.find('.'));
  std::string upper(stem);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return std::find(kReserved.begin(), kReserved.end(), upper) != kReserved.end();
}

bool is_link(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_symlink(ec);
}

std::optional<fs::path> first_finished_path(const std::vector<fs::path>& candidates);

bool unreachable_failure(const std::exception& e) {
  return command::into_command_error(e, command::TransportAnswer::unreachable).code == command::Code::net_unreachable;
}

std::optional<fs::path> first_finished_path(const std::vector<fs::path>& candidates) {
  for (const auto& c : candidates) {
    std::error_code ec;
    // The status of the entry itself is read, not of a link's target, so a candidate that is a
    // link is passed over.
    if (!fs::is_directory(fs::symlink_status(c, ec)) || ec) continue;
    if (has_finished_files(c, 4)) return c;
  }
  return std::nullopt;
}

}  // namespace

command::CmdError lookup_failed_error(FolderLookupOutcome outcome) {
  if (outcome == FolderLookupOutcome::unreachable)
    return command::CmdError(command::Code::net_unreachable, std::string(command::kNetUnreachableMessage));
  return command::CmdError(command::Code::downloads_output_unresolved,
                           "the job's output folder could not be looked up \u2014 try again in a moment");
}

std::string folder_name_from_scene(std::int64_t job_id, const std::optional<std::string>& scene_name) {
  std::string id = std::to_string(job_id);
  // For job 42, "a/Shot 1.blend" gives "42_Shot 1"; a stem that cleans to nothing, such as "...",
  // gives "42".
  if (!scene_name) return id;
  std::string stem = clean_stem(scene_stem(*scene_name));
  return stem.empty() ? id : id + "_" + stem;
}

// The name has to be a relative path: joining an absolute one would discard the root.
fs::path job_folder(const fs::path& root, std::string_view folder_name) { return root / fs::path(folder_name); }

// The order is a preference, since the search for finished files takes the first match. For job
// 42, "42_shot" yields three paths, while "42" yields two, "42" and "job-42".
std::vector<fs::path> job_folder_candidates(const fs::path& root, std::int64_t job_id, std::string_view folder_name) {
  const std::string id = std::to_string(job_id);
  const std::string prefixed = "job-" + id;
  std::vector<fs::path> out;
  for (std::string_view name : {folder_name, std::string_view(id), std::string_view(prefixed)}) {
    fs::path p = job_folder(root, name);
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  }
  return out;
}

bool has_finished_files(const fs::path& folder, int depth) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  // A folder that is absent or cannot be read counts as holding nothing finished.
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    const auto& e = *it;
    // Has to come before is_directory, which follows links and would lead the walk out of the
    // folder.
    if (is_link(e)) continue;
    std::error_code tec;
    if (e.is_directory(tec)) {
      if (depth > 0 && has_finished_files(e.path(), depth - 1)) return true;
      continue;
    }
    if (tec) continue;
    std::string name = e.path().filename().string();
    // The length test keeps the subtraction from wrapping around. "a.part" is still in progress;
    // "a.exr" ends the search at once.
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".part") != 0) return true;
  }
  return false;
}

std::optional<std::string> first_finished_dir(const std::vector<fs::path>& candidates) {
  if (auto p = first_finished_path(candidates)) return util::utf8_lossy(p->string());
  return std::nullopt;
}

void make_job_folder(const fs::path& root, const fs::path& folder) {
  if (auto link = transport::download::linked_folder_below(root, folder))
    throw command::CmdError(command::Code::downloads_dest_link,
                            link->string() + " is a link: nothing is written through it")
        .with_params({{"folder", util::utf8_lossy(link->string())}});
}

std::string store_folder_name(const state::RealtimeStore& store, const fs::path& root, std::int64_t job_id,
                              const std::optional<std::string>& scene_name) {
  // A pin wins over everything else, so a scene name that changes or arrives later does not move
  // the job to another folder.
  if (auto pinned = store.select_autodl_folder_name(job_id)) return *pinned;
  std::string made = folder_name_from_scene(job_id, scene_name);
  auto candidates = job_folder_candidates(root, job_id, made);
  auto found = first_finished_path(candidates);
  std::string name = made;
  // A folder with finished output lends its name, so that the job goes on there and not beside it.
  // A name that is not valid UTF-8 is not taken over, and the made name is pinned.
  if (found && util::is_valid_utf8(found->filename().string())) name = found->filename().string();
  return store.pin_autodl_folder_name(job_id, name);
}

bool usable_farm_folder_name(std::string_view name) {
  std::string trimmed = util::trim_unicode_ws(name);
  // Refuses names of nothing but dots and white space, among them "." and "..", which would point
  // at another folder.
  std::size_t end = trimmed.find_last_not_of(". ");
  if (end == std::string::npos) return false;
  // Windows drops a dot or space at the end, so such a name would not survive as a local folder.
  if (name.empty() || name.back() == '.' || name.back() == ' ') return false;
  if (reserved_device_name(name)) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (kForbidden.find(c) != std::string_view::npos || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

std::string build_output_prefix(std::string_view workspace_prefix, std::int64_t job_id,
                                const std::optional<std::string>& farm_name) {
  while (!workspace_prefix.empty() && workspace_prefix.back() == '/') workspace_prefix.remove_suffix(1);
  // The farm's name is used whole or not at all; it is never cleaned, since a changed name would
  // no longer match the stored keys.
  std::string name = farm_name && usable_farm_folder_name(*farm_name) ? *farm_name : std::to_string(job_id);
  std::string out(workspace_prefix);
  out += "/";
  out += kOutputFolder;
  out += "/";
  out += name;
  // The closing slash keeps the prefix of job 4 from also matching the keys of job 42.
  out += "/";
  return out;
}

OutputPrefix fetch_output_folder_name(const api::ApiClient& client, const api::StsSession& sts, std::int64_t job_id,
                                      const Tuning& tuning) {
  const std::string id = std::to_string(job_id);
  // Built before any request, so that each failure below has a prefix to return.
  std::string fallback = build_output_prefix(sts.prefix, job_id, std::nullopt);
  FolderLookupOutcome outcome = FolderLookupOutcome::answered;
  std::optional<std::string> farm_name;
  api::ApiRequest req;
  req.method = api::Method::get;
  req.path = "/jobs/" + api::encode_path_segment(id) + "/outputs";
  req.authorised = true;
  req.deadline = std::chrono::steady_clock::now() + tuning.lookup_limit;
  try {
    util::http::Response res = api::api_call(client, req);
    util::Json body;
    try {
      body = util::Json::parse(res.body);
    } catch (const std::exception&) {
      // A body that is not JSON becomes null, so an error status is still reported as that status
      // and not as a parse failure.
      body = nullptr;
    }
    if (res.status < 200 || res.status > 299) {
      throw api::map_http_error(res.status, api::json_message_field(body));
    }
    const util::Json& v = api::envelope_payload(body);
    if (v.is_object() && v.contains("renderoutput_folder_name") && v["renderoutput_folder_name"].is_string())
      farm_name = v["renderoutput_folder_name"].get<std::string>();
  } catch (const std::exception& e) {
    // Whatever was thrown, a failure at or past the deadline counts as a timeout and so as
    // unreachable.
    if (std::chrono::steady_clock::now() >= *req.deadline) {
      log::warn(kOutputDirLogTarget, "job " + id + ": output folder lookup timed out, using the id");
      outcome = FolderLookupOutcome::unreachable;
    } else {
      log::warn(kOutputDirLogTarget,
                "job " + id + ": output folder lookup failed, using the id: " + util::error_chain_text(e));
      outcome = unreachable_failure(e) ? FolderLookupOutcome::unreachable : FolderLookupOutcome::failed;
    }
    return {fallback, outcome};
  }
  std::string candidate = build_output_prefix(sts.prefix, job_id, farm_name);
  // Equal when the farm gave no usable name or the id itself; there is nothing to choose between,
  // so the listing is spared.
  if (candidate == fallback) return {fallback, outcome};
  // The listing runs as a task of its own so that a stalled storage costs
  // at most the limit; a late answer is dropped.
  auto listing = std::make_shared<std::promise<std::optional<bool>>>();
  auto answer = listing->get_future();
  // The task can outlive this call, so it shares ownership of the promise and captures the rest by
  // value.
  util::Runtime::shared().spawn([listing, http = client.http(), sts, candidate] {
    try {
      auto page = api::list_objects_recursive(http, sts, candidate, std::nullopt, util::unix_now_secs());
      listing->set_value(!page.objects.empty());
    } catch (...) {
      // An empty optional means "not known", which is kept apart from false, "nothing there".
      listing->set_value(std::nullopt);
    }
  });
  if (answer.wait_for(tuning.listing_limit) != std::future_status::ready) return {candidate, outcome};
  std::optional<bool> any = answer.get();
  // Only a listing that succeeded and found nothing turns the farm's name down; one that failed or
  // came late leaves it standing. The outcome stays answered either way, as the farm did reply.
  if (!any || *any) return {candidate, outcome};
  log::info(kOutputDirLogTarget, "job " + id + ": nothing under " + candidate + ", using the id");
  return {fallback, outcome};
}

std::optional<std::int64_t> job_id_from_folder_name(std::string_view name) {
  std::string_view digits;
  if (name.size() >= 4 && name.substr(0, 4) == "job-") {
    digits = name.substr(4);
    // After "job-" only digits may follow: "job-42" is read as 42, "job-42_x" as none.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
  } else {
    std::size_t n = 0;
    while (n < name.size() && name[n] >= '0' && name[n] <= '9') ++n;
    // The digits must end the name or be followed by "_", so "42_x" is job 42 and "42x" is some
    // other folder.
    if (n == 0 || (n < name.size() && name[n] != '_')) return std::nullopt;
    digits = name.substr(0, n);
  }
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Refuses numbers too large for 64 bits, and zero, as ids start at 1.
  if (ec != std::errc() || p != digits.data() + digits.size() || v < 1) return std::nullopt;
  return v;
}

}  // namespace pmf::auto_download
