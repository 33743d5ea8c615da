#pragma once
// Plug-in archives for install tests: a tree written as a ZIP (optionally
// under one top folder), saved where the download would put it.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "dcc/install/registry_download.hpp"
#include "dcc/install/staged_install.hpp"
#include "dcc/targets.hpp"
#include "support/dcc_sandbox.hpp"
#include "support/zip_craft.hpp"
#include "util/digest.hpp"

namespace pmf::test {

inline std::string zip_of(const std::map<std::string, std::string>& files,
                          const std::optional<std::string>& root = std::nullopt) {
  ZipCraft z;
  if (root) z.entry(ZipCraft::Header(*root + "/", ""));
  for (const auto& [name, data] : files) z.entry(ZipCraft::Header(root ? *root + "/" + name : name, data));
  return z.finish();
}

struct Bundle {
  std::filesystem::path path;
  std::string sha256;
};

// Written into the host's private download folder.
inline Bundle save_bundle(const DccSandbox& box, const std::string& bytes, const std::string& name = "bundle.zip") {
  const auto dir = dcc::install::private_download_dir(box.host());
  const auto p = box.file(dir / name, bytes);
  return Bundle{p, sha256_hex(bytes)};
}

// The staged install of a bundle as Blender 4.2's plug-in of this version.
inline dcc::install::StagedInstallRequest blender_request(const dcc::DccHost& host, const Bundle& b,
                                                          const std::string& plugin_version = "2.0") {
  dcc::install::StagedInstallRequest r;
  r.expected_sha256 = b.sha256;
  r.dcc_version = "4.2";
  r.plugin_version = plugin_version;
  r.archive = b.path;
  r.kind = dcc::DccKind::blender;
  r.target = dcc::plugin_target_dirs(host, dcc::DccKind::blender, "4.2", "windows", "");
  return r;
}

}  // namespace pmf::test
