/*
 * Checks ids and works out the submission id of a scene from its path. derive_submission_id first
 * looks for an id in the sidecar file beside the scene and accepts it only if is_valid_job_id
 * does; whatever goes wrong there leads to the id computed from the path. That one needs no file,
 * so the same path text gives the same id each time.
 */
#include "bridge/ids.hpp"

#include <cstdio>
#include <filesystem>

#include "bridge/json_file.hpp"
#include "config/siphash.hpp"

namespace pmf::bridge {

bool is_valid_job_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  // Refuses two dots anywhere, so "a..b" fails too, not just a parent folder step.
  if (id.find("..") != std::string_view::npos) return false;
  for (char ch : id) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool looks_like_uuid(std::string_view text) {
  static constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  std::size_t pos = 0;
  // pos runs on through all groups and the four dashes, ending at 36 for a full match; the last
  // comparison then refuses trailing text.
  for (std::size_t g = 0; g < 5; ++g) {
    for (std::size_t i = 0; i < kGroups[g]; ++i, ++pos) {
      if (pos >= text.size()) return false;
      char c = text[pos];
      bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex) return false;
    }
    if (g < 4) {
      if (pos >= text.size() || text[pos] != '-') return false;
      ++pos;
    }
  }
  return pos == text.size();
}

namespace {

// The offset just past the last separator.
std::size_t name_start(std::string_view path) {
  auto sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? 0 : sep + 1;
}

}  // namespace

std::string scene_stem(std::string_view scene_path) {
  std::string_view name = scene_path.substr(name_start(scene_path));
  if (name == "." || name == "..") return {};
  auto dot = name.rfind('.');
  // A leading dot is part of the name: ".max" stays ".max", while "shot.v2.max" gives "shot.v2".
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string derived_submission_id(std::string_view scene_path) {
  std::string bytes(scene_path);
  bytes.push_back(static_cast<char>(0xFF));
  // The whole path is hashed, not the stem, so scenes of one name in two folders normally get
  // different ids.
  auto low = static_cast<std::uint32_t>(config::siphash13_64(0, 0, bytes));
  // Eight digits and the closing NUL; %08x keeps leading zeros, so the suffix has a fixed length.
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", low);
  return scene_stem(scene_path) + "-" + hex;
}

SubmissionId derive_submission_id(std::string_view scene_path) {
  std::string stem = scene_stem(scene_path);
  // "/p/a.max" gives "/p/a_scene_info.json"; a path without a folder gives a relative name.
  std::string sidecar = std::string(scene_path.substr(0, name_start(scene_path))) + stem + "_scene_info.json";
  if (auto doc = read_json_file(std::filesystem::path(sidecar)); doc && doc->is_object()) {
    auto it = doc->find("submission_id");
    if (it != doc->end() && it->is_string()) {
      const auto& id = it->get_ref<const std::string&>();
      if (is_valid_job_id(id)) return SubmissionId{id, false};
    }
  }
  return SubmissionId{derived_submission_id(scene_path), true};
}

}  // namespace pmf::bridge
