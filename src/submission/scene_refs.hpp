#pragma once
// What a scene enumerator reports: the files one scene file references,
// and the folders in which the planner also looks for them.
#include <string>
#include <string_view>
#include <vector>

namespace pmf::submission {

enum class RefKind {
  image = 0,
  object_reference = 1,
  nested_scene = 2,
  proxy = 3,
  light_profile = 4,
  cache = 5,
  other = 6
};

struct SceneRef {
  std::string path;  // as reported
  RefKind kind = RefKind::other;
  bool sequence = false;
  bool operator==(const SceneRef&) const = default;
};

// The sequence flag from the path's last component.
SceneRef classify_scene_ref(std::string path, RefKind kind);

class SceneEnumerator {
 public:
  virtual ~SceneEnumerator() = default;
  // Throw on failure.
  virtual std::vector<SceneRef> list_references(const std::string& scene) = 0;
  virtual std::vector<std::string> extra_folders(const std::string& scene) = 0;
};

}  // namespace pmf::submission
