#pragma once
// A plug-in's scene on disk and the jobs the farm made of it, for the tests
// that post through the whole application.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support/farm_emulator_process.hpp"

namespace pmf::test {

// A Maya scene with its plug-in's sidecars (the manifest road); answers the
// scene's path. An empty sid leaves the sidecars without one; a texture of
// `texture_bytes` takes that long on a paced line.
inline std::string manifest_scene(const std::filesystem::path& dir, const std::string& sid,
                                  std::size_t texture_bytes = 0) {
  using nlohmann::json;
  auto put = [&](const std::string& rel, const std::string& text) {
    auto p = dir / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  };
  const std::string scene = put("proj/shot.mb", "maya binary");
  const std::string tex = put("proj/tex/a.png", texture_bytes ? std::string(texture_bytes, 'p') : "pixels");
  json info{{"generated_at", "t1"}, {"software", "Maya2024"}};
  json files{{"generated_at", "t1"},
             {"project_files",
              {{{"path_local", scene}, {"path_server", "proj/shot.mb"}},
               {{"path_local", tex}, {"path_server", "proj/tex/a.png"}}}}};
  if (!sid.empty()) info["submission_id"] = files["submission_id"] = sid;
  put("proj/shot_scene_info.json", info.dump());
  put("proj/shot_files.json", files.dump());
  return scene;
}

// Polls until `done` holds or `limit` has passed; answers whether it held.
inline bool comes_true(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return done();
}

inline std::size_t jobs_made(const FarmEmulatorProcess& farm) {
  std::size_t n = 0;
  const nlohmann::json keys = farm.control_ok("GET", "/render/keys");  // held: the loop reads into it
  for (const auto& k : keys["keys"])
    if (k.value("state", "") == "created") ++n;
  return n;
}

}  // namespace pmf::test
