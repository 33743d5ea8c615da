// The cloud-space screen's farm calls: folder creation and deletion, each
// answering JSON (also on success), and a control knob that makes the
// storage refuse the signatures of every session.
#include <filesystem>
#include <fstream>

#include "crypto.hpp"
#include "farm.hpp"

namespace farm_emu {
namespace fs = std::filesystem;

namespace {

// One folder name: not empty, not "." or "..", no "/". A "\" is an ordinary
// character of an object key, as in S3.
bool plain_name(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos;
}

bool plain_path(const std::string& p) {
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = p.find('/', start);
    if (!plain_name(p.substr(start, slash == std::string::npos ? std::string::npos : slash - start))) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

void Farm::register_spaces_routes() {
  // A folder is an empty object whose key ends in "/": "<space>/<parent>/<name>/".
  route(api_routes_, "POST", "/aws/folders", [this](Call& c) {
    auto id = bearer(c);
    if (!id) return;
    json b = body_json(c);
    std::string name = string_member(b, "folderName");
    std::optional<std::string> parent;
    if (b.contains("parentPath")) parent = string_member(b, "parentPath");
    if (!plain_name(name) || (parent && !plain_path(*parent))) {
      send_message(c.res, 422, "aws.invalid-folder-name");
      return;
    }
    std::lock_guard lk(mu);
    const Account& a = accounts.at(*id);
    std::string key = space_prefix_trimmed(a) + "/" + (parent ? *parent + "/" : "") + name + "/";
    std::ofstream(object_file(key), std::ios::binary | std::ios::trunc);
    objects[key] = ObjectMeta{0, "\"" + md5_hex("") + "\"", s3_now(), crc32_checksum_text(0)};
    send_json(c.res, 201, json{{"data", {{"key", key}}}, {"message", "folder created"}});
  });

  // Deletes one object, or everything under a key that ends in "/" (the
  // space root included: the farm trusts the client there).
  route(api_routes_, "DELETE", "/aws/objects", [this](Call& c) {
    auto id = bearer(c);
    if (!id) return;
    std::string key = string_member(body_json(c), "key");
    std::lock_guard lk(mu);
    if (!key_in_space(accounts.at(*id), key)) {
      send_message(c.res, 403, "aws.forbidden-prefix");
      return;
    }
    std::uint64_t deleted = 0;
    std::error_code ec;
    for (auto it = objects.lower_bound(key); it != objects.end();) {
      bool hit = key.back() == '/' ? starts_with(it->first, key) : it->first == key;
      if (!hit) break;
      fs::remove(object_file(it->first), ec);
      it = objects.erase(it);
      ++deleted;
    }
    send_json(c.res, 200, json{{"data", {{"deleted", deleted}}}, {"message", "deleted"}});
  });

  // While on, the storage no longer knows the secret of any session (those
  // issued later too): every signed request answers SignatureDoesNotMatch,
  // echoing what was signed (session token included), as S3 does.
  route(control_routes_, "POST", "/sts/forget-secrets", [this](Call& c) {
    json b = c.req.body.empty() ? json::object() : body_json(c);
    std::lock_guard lk(mu);
    forget_sts_secrets = b.value("on", true);
    send_json(c.res, 200, json{{"on", forget_sts_secrets}});
  });
}

}  // namespace farm_emu
