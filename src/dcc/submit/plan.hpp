#pragma once
// The package planner: walks the scene and its nested scenes through an
// enumerator, finds each referenced file on disk (sequences expanded) and
// keys it under the project prefix.
#include <string>
#include <string_view>

#include "dcc/submit/manifest.hpp"
#include "dcc/submit/scene_refs.hpp"
#include "dcc/submit/types.hpp"

namespace pmf::dcc {

// Throws CmdError "render.not-packaged" ("scene key: {error}") when the
// scene itself cannot be keyed; every other problem lands in `missing`.
PackagePlan check_package_paths(std::string_view prefix, const std::string& scene_path, SceneEnumerator& enumerator);

// Plans and stops: "packaged {count} file(s) for {dcc} — no submit from
// this path (...)" with what the plan holds, or throws the planner's or the
// missing-asset CmdError.
struct PackagedScene {
  std::string text;
  PackageCount count;
};
PackagedScene package_scene_files(const std::string& scene_path, std::string_view prefix, SceneEnumerator& enumerator,
                                  std::string_view dcc_token);

// Throws the missing-asset refusal when the plan has problems.
void refuse_missing_assets(const PackagePlan& plan);

}  // namespace pmf::dcc
