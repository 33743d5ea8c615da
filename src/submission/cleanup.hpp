#pragma once
// After a submission became a render job: the plug-in's scratch copy in the
// autopack folder goes, flat (the scene and its sidecars directly in the
// folder) or per-submit (the scene's own subfolder). Nothing outside the
// folder is touched, links are never taken, and failures are only logged.
#include <string>

namespace pmf::submission {

inline constexpr const char* kCleanupLogTarget = "pmf_desktop_lib::dcc::autopack_cleanup";

void clean_autopack_scratch(const std::string& autopack_dir, const std::string& scene_path);

}  // namespace pmf::submission
