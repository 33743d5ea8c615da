// Signing of a plug-in submission's sidecar files: bare keys placed in a
// farm-chosen area of the account, URLs signed without a checksum header,
// and the crc32 each client announced kept for the control API to compare
// with what was stored.
#include "crypto.hpp"
#include "farm.hpp"

namespace farm_emu {

void Farm::register_sidecar_routes() {
  route(api_routes_, "POST", "/render/plugin/sign-sidecars", [this](Call& c) {
    auto id = bearer(c);
    if (!id) return;
    json b = body_json(c);
    if (!b.contains("files") || !b["files"].is_array()) throw BadRequest("missing array member files");
    std::lock_guard lk(mu);
    const Account& a = accounts.at(*id);
    json urls = json::array();
    for (const auto& f : b["files"]) {
      std::string key = string_member(f, "key");
      if (key.empty() || key.find('/') != std::string::npos || key == "." || key == "..")
        throw BadRequest("a sidecar key is a bare name");
      std::string crc = f.contains("crc32") && f["crc32"].is_string() ? f["crc32"].get<std::string>() : "";
      std::string stored = space_prefix_trimmed(a) + "/_plugin_sidecars/" + key;
      sidecar_signs.push_back(SidecarSign{a.id, key, stored, crc});
      bool omit = false;
      for (const auto& suffix : sidecar_omit_suffixes)
        omit = omit ||
               (key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0);
      if (omit) continue;
      urls.push_back(json{{"key", key}, {"url", presigned_url("PUT", stored, {}, {}, 900)}});
    }
    send_json(c.res, 200, json{{"data", {{"urls", urls}}}});
  });

  // What was signed, where it went, and whether the stored body has the
  // crc32 the client announced.
  route(control_routes_, "GET", "/sidecars", [this](Call& c) {
    std::lock_guard lk(mu);
    json out = json::array();
    for (const auto& s : sidecar_signs) {
      auto o = objects.find(s.stored_key);
      json row{{"account", s.account},
               {"key", s.key},
               {"stored_key", s.stored_key},
               {"crc32", s.crc32},
               {"stored", o != objects.end()}};
      if (o != objects.end()) {
        row["stored_crc32"] = o->second.crc32;
        row["size"] = o->second.size;
        row["crc32_matches"] = o->second.crc32 == s.crc32;
      }
      out.push_back(row);
    }
    send_json(c.res, 200, json{{"sidecars", out}});
  });
  // {"omit_suffixes": [...]}: answers leave out the URLs of keys so ending.
  route(control_routes_, "PUT", "/sidecars/options", [this](Call& c) {
    json b = body_json(c);
    std::lock_guard lk(mu);
    sidecar_omit_suffixes.clear();
    if (b.contains("omit_suffixes") && b["omit_suffixes"].is_array())
      for (const auto& s : b["omit_suffixes"])
        if (s.is_string()) sidecar_omit_suffixes.push_back(s.get<std::string>());
    send_json(c.res, 200, json{{"omit_suffixes", sidecar_omit_suffixes}});
  });
}

}  // namespace farm_emu
