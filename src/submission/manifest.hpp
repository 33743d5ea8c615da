#pragma once
// The package plan's records, the object key of a local file, and the
// plug-in's files manifest: its plan, its rows for the content check, the
// content-addressed test, the content check itself and the refusal texts.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/cmd_error.hpp"
#include "submission/sidecars.hpp"
#include "transport/upload/engine.hpp"

namespace pmf::submission {

using transport::upload::Fingerprint;

struct PlanEntry {
  std::string local_path;
  std::string key;
  std::optional<Fingerprint> fingerprint;  // verified source
  bool operator==(const PlanEntry&) const = default;
};

struct PackagePlan {
  std::string scene_key;
  std::vector<PlanEntry> entries;  // the scene first
  std::vector<std::string> missing;
};

// The key of a local file under the project prefix: ":" and "\" fold into
// "/", leading "/" go, then the shared key rule. A text already naming this
// account's render output ("<space>/PloverManticOutput/...", clean
// segments) stays as it is. Throws nothing; the error is the key rule's text.
struct LocalKey {
  std::optional<std::string> key;
  std::string error;  // when there is no key
};
LocalKey object_key_for_local_path(std::string_view prefix, std::string_view path);

// "{count} missing asset(s): {list}" with the first five.
std::string missing_assets_text(const std::vector<std::string>& problems);
// "render.not-packaged" for files of the scene that are not there, with the
// message the plug-in reads and, for the page to word it in its language,
// the params {detail: "missing-files", count, files (the first five)}.
command::CmdError missing_files_error(std::string message, const std::vector<std::string>& missing);
// The params of a refusal for files that are not there: {"count": all of
// them, "files": the first five, as the message names them}.
util::Json missing_files_params(const std::vector<std::string>& files);

// The plan of the plug-in's manifest rows; throws CmdError
// "render.not-packaged". Rows naming one key twice: the same local file is
// one entry, another file is refused.
PackagePlan plan_from_files_manifest(const std::vector<util::Json>& rows, const std::string& scene_path,
                                     std::string_view prefix);

struct ManifestRow {
  std::string path_local;
  std::string sha256;
  bool operator==(const ManifestRow&) const = default;
};
// The rows that carry "sha256"; throws CmdError "render.not-packaged".
std::vector<ManifestRow> read_files_manifest_rows(const std::vector<util::Json>& rows);
bool manifest_is_content_addressed(const std::vector<util::Json>& rows);
// Somewhere in the key: "autopackage" / name / tag / `digits` lower hex.
bool is_autopackage_object_key(std::string_view key, std::string_view tag, std::size_t digits);

using StampReader = std::function<Fingerprint(const std::string& path)>;
// Hashes each file (1 MiB blocks) between two stamps; throws CmdError
// "render.not-packaged" for the first file unreadable, moving or changed.
std::map<std::string, Fingerprint> verify_manifest_files(
    const std::vector<ManifestRow>& rows, const StampReader& stamp = transport::upload::source_fingerprint);

// The refusal of a plug-in submission whose manifest could not serve.
std::string plugin_manifest_error(std::string_view display_name, const std::string& scene_path,
                                  const FilesSidecar& manifest, const std::optional<std::string>& reason);

}  // namespace pmf::submission
