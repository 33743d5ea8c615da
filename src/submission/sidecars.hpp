#pragma once
// The JSON files a plug-in writes beside the scene (stem + "_scene_info.json",
// "_files.json", "_analyze.json", "_manifest.json"): their readers, the
// blocking findings and the rule that one set must agree with itself.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/json.hpp"

namespace pmf::submission {

// The scene's file name up to its last dot (whole name without a dot or
// when the only dot leads); empty when the path has no file name.
std::string sidecar_stem(const std::string& scene_path);
std::string sibling_path(const std::string& scene_path, const std::string& name);
std::string files_sidecar_path(const std::string& scene_path);

struct SidecarAbsent {
  bool operator==(const SidecarAbsent&) const = default;
};
struct SidecarUnusable {
  std::string error;
  bool operator==(const SidecarUnusable&) const = default;
};

struct AnalyzeClear {
  std::optional<std::string> submission_id, generated_at;
  bool operator==(const AnalyzeClear&) const = default;
};
struct AnalyzeBlocking {
  std::string reason;
  bool operator==(const AnalyzeBlocking&) const = default;
};
using AnalyzeVerdict = std::variant<SidecarAbsent, AnalyzeClear, AnalyzeBlocking, SidecarUnusable>;

struct FilesPresent {
  std::vector<util::Json> rows;
  std::optional<std::string> submission_id, generated_at;
  bool operator==(const FilesPresent&) const = default;
};
using FilesSidecar = std::variant<SidecarAbsent, FilesPresent, SidecarUnusable>;

// Pure parts, over a document's text (fuzzed).
AnalyzeVerdict analyze_verdict_of(std::string_view text);
FilesSidecar files_sidecar_of(std::string_view text);
// The object, or throws CmdError "render.scene-info-invalid".
util::Json scene_info_of(std::string_view text, const std::string& path);

AnalyzeVerdict read_analyze_sidecar(const std::string& scene_path);
FilesSidecar read_files_sidecar(const std::string& scene_path);
// An empty object when the file does not exist; throws CmdError
// "render.scene-info-invalid" otherwise when it cannot be used.
util::Json parse_scene_info_sidecar(const std::string& scene_path);

// None, or the first mismatch (submission_id before generated_at).
std::optional<std::string> check_sidecar_agreement(const util::Json& scene_info, const FilesSidecar& files,
                                                   const AnalyzeVerdict& analyze);

}  // namespace pmf::submission
