#pragma once
// The id rules of plug-in submissions: the form an id must have before it
// names files in the autopack folder, and the submission id of a scene.
// Shared with the submission pipeline and the confirm-panel commands.
#include <string>
#include <string_view>

namespace pmf::bridge {

// 1 to 128 bytes; no '/', '\', ':' and no ".."; no byte below 0x20 and no
// 0x7F (a NUL would cut a file name short in the system call, so that
// "abc%00x" addressed the files of "abc"). Applied to the decoded id.
bool is_valid_job_id(std::string_view id);

// Five groups of 8, 4, 4, 4 and 12 hexadecimal digits split by '-'.
bool looks_like_uuid(std::string_view text);

struct SubmissionId {
  std::string id;
  bool derived = false;  // false: read from the scene's info sidecar
};

// The scene's file name without its last extension; '/' and '\' both count
// as separators, and a path ending without a file name gives "".
std::string scene_stem(std::string_view scene_path);

// The "submission_id" of the info sidecar beside the scene (stem +
// "_scene_info.json") when it is a non-empty text that passes
// is_valid_job_id; otherwise stem + "-" + 8 lower-hex digits of the low 32
// bits of SipHash-1-3 (keys 0) over the path bytes and one 0xFF. Reads one
// small file; never fails.
SubmissionId derive_submission_id(std::string_view scene_path);

// The derived form alone (no file read).
std::string derived_submission_id(std::string_view scene_path);

}  // namespace pmf::bridge
