// Updates: GET /updates/{target}/{arch}?current_version= offers the package
// set through the control API (POST /updates {version, notes?, files}), which
// GET /updates/package/{name} serves. Packages are stored ZIP archives signed
// the minisign way (Ed25519 over the BLAKE2b-512 digest) with the
// emulator's own key; its public key is in the ready line.
#include <openssl/evp.h>

#include "crypto.hpp"
#include "farm.hpp"
#include "zip_writer.hpp"

namespace farm_emu {
namespace {

// No digest is named, because Ed25519 does its own hashing and takes the message in a single
// EVP_DigestSign call. Returns the 64 raw bytes, not text.
std::string ed25519_sign(EVP_PKEY* key, std::string_view msg) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  // Freed before the check so that the throw doesn't leak it; a null context is accepted.
  EVP_MD_CTX_free(ctx);
  if (!ok || len != 64) throw std::runtime_error("ed25519 signing failed");
  return std::string(reinterpret_cast<char*>(sig), 64);
}

// Returns the raw digest bytes, which is the form make_update_offer signs.
std::string blake2b512(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_blake2b512(), nullptr) != 1)
    throw std::runtime_error("blake2b failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

// "1.2.3" compared part by part; anything unparsable counts as 0.
bool newer(const std::string& a, const std::string& b) {
  // Stops at the first part that isn't a number and leaves the rest 0: "1.x.5" gives {1,0,0},
  // "1.2" gives {1,2,0} and an empty string {0,0,0}. stol reads leading digits, so "1.2.3-rc1"
  // gives {1,2,3}.
  auto parts = [](const std::string& v) {
    std::array<long, 3> p{};
    std::size_t i = 0, at = 0;
    while (i < 3 && at <= v.size()) {
      std::size_t dot = v.find('.', at);
      try {
        p[i++] = std::stol(v.substr(at, dot - at));
      } catch (const std::exception&) {
        return p;
      }
      if (dot == std::string::npos) break;
      at = dot + 1;
    }
    return p;
  };
  // Arrays compare from the first element on and as numbers, so 1.10.0 is newer than 1.9.5. Equal
  // versions are not newer.
  return parts(a) > parts(b);
}

}  // namespace

// Needs the key and key id that register_update_routes makes. It reads no offer state and returns
// a new value, so the caller can run it without holding mu.
Farm::UpdateOffer Farm::make_update_offer(const std::string& version, const std::string& notes,
                                          const std::vector<std::pair<std::string, std::string>>& files) {
  UpdateOffer o;
  o.version = version;
  o.notes = notes;
  o.pub_date = iso8601(api_now());
  o.package = stored_zip(files);
  auto* key = static_cast<EVP_PKEY*>(updater_key_.get());
  std::string sig = ed25519_sign(key, blake2b512(o.package));
  // The file name here has to stay the one the package route accepts and the offer's url uses.
  std::string comment = "timestamp:" + std::to_string(api_now()) + "\tfile:pmf-desktop-" + version + ".zip";
  // The second signature covers the raw first signature followed by the comment text, without its
  // "trusted comment: " label. It ties the comment to this package; changing one byte of either
  // makes it fail.
  std::string global = ed25519_sign(key, sig + comment);
  // "ED" marks a signature over the BLAKE2b digest rather than over the file itself. The key id
  // after it tells a verifier which public key belongs to it.
  std::string text = "untrusted comment: signature from the farm emulator's test key\n" +
                     base64_encode("ED" + updater_key_id_ + sig) + "\ntrusted comment: " + comment + "\n" +
                     base64_encode(global) + "\n";
  // The four-line text is encoded once more as a whole, as is done with the public key.
  o.signature = base64_encode(text);
  return o;
}

// Makes a new key pair on each call, so signatures from an earlier run don't verify against the
// present updater_pubkey. The key comes before the routes because POST /updates signs with it.
void Farm::register_update_routes() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!kctx || EVP_PKEY_keygen_init(kctx) != 1 || EVP_PKEY_keygen(kctx, &key) != 1)
    throw std::runtime_error("cannot make the update signing key");
  EVP_PKEY_CTX_free(kctx);
  // The shared_ptr<void> owns the key from here on; as it has lost the type, the deleter and
  // make_update_offer cast it back.
  updater_key_ = std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
  unsigned char pub[32];
  std::size_t pub_len = sizeof pub;
  EVP_PKEY_get_raw_public_key(key, pub, &pub_len);
  updater_key_id_ = from_hex(random_hex(8));
  // The public key is labelled "Ed" while the signatures carry "ED": the first names the key type,
  // the second the prehashed way of signing.
  std::string text = "untrusted comment: minisign public key of the farm emulator (tests only)\n" +
                     base64_encode("Ed" + updater_key_id_ + std::string(reinterpret_cast<char*>(pub), 32)) + "\n";
  updater_pubkey = base64_encode(text);

  // The package route first: both have three segments.
  route(api_routes_, "GET", "/updates/package/{}", [this](Call& c) {
    std::lock_guard lk(mu);
    // Serves just the current offer: with version 1.4.0 set, pmf-desktop-1.4.0.zip is found and
    // the name of a replaced version gets 404.
    if (!update_offer || c.params[0] != "pmf-desktop-" + update_offer->version + ".zip") {
      send_message(c.res, 404, "common.requested-resource-not-found");
      return;
    }
    c.res.set_content(update_offer->package, "application/zip");
  });
  route(api_routes_, "GET", "/updates/{}/{}", [this](Call& c) {
    // Without the parameter the client counts as 0.0.0, so any higher version is offered.
    std::string current = c.req.has_param("current_version") ? c.req.get_param_value("current_version") : "";
    std::lock_guard lk(mu);
    // No offer, another platform and an up-to-date client all mean "nothing to update", answered
    // by 204 with no body.
    if (!update_offer || c.params[0] != "linux" || c.params[1] != "x86_64" || !newer(update_offer->version, current)) {
      c.res.status = 204;
      return;
    }
    send_json(
        c.res, 200,
        json{{"version", update_offer->version},
             {"notes", update_offer->notes},
             {"pub_date", update_offer->pub_date},
             {"url", "https://" + api_host + "/api/v2/updates/package/pmf-desktop-" + update_offer->version + ".zip"},
             {"signature", update_offer->signature}});
  });
  route(control_routes_, "POST", "/updates", [this](Call& c) {
    json b = body_json(c);
    std::vector<std::pair<std::string, std::string>> files;
    for (auto& [name, content] : b.at("files").items()) files.emplace_back(name, content.get<std::string>());
    // Zipping and signing happen before the lock is taken, so other requests don't wait for them,
    // and a throw leaves the former offer in place.
    UpdateOffer o = make_update_offer(b.at("version").get<std::string>(), b.value("notes", ""), files);
    std::lock_guard lk(mu);
    update_offer = o;
    send_json(c.res, 200, json{{"ok", true}, {"size", o.package.size()}});
  });
  route(control_routes_, "DELETE", "/updates", [this](Call& c) {
    std::lock_guard lk(mu);
    update_offer.reset();
    send_json(c.res, 200, json{{"ok", true}});
  });
}

}  // namespace farm_emu
