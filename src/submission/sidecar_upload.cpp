/*
 * Reads the sidecar files beside a scene, has their PUT URLs signed in one request and sends the
 * bytes, returning the keys they were stored under. Each Sidecar is filled once, with key, path,
 * bytes and checksum, and is then passed along, so the bytes sent are the ones whose checksum went
 * into the signing request. Order matters: signing may drop the manifest, the required PUTs run
 * next, and the manifest goes last. A failure over a required sidecar throws CmdError, while one
 * over the manifest is mostly logged and the submission carries on without it.
 */
#include "submission/sidecar_upload.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "api/endpoints.hpp"
#include "command/cmd_error.hpp"
#include "log/log.hpp"
#include "log/redact.hpp"
#include "submission/sidecars.hpp"
#include "submission/types.hpp"
#include "transport/upload/integrity.hpp"
#include "util/error.hpp"
#include "util/http/status.hpp"
#include "util/random_bytes.hpp"
#include "util/runtime.hpp"
#include "util/utf8.hpp"

namespace pmf::submission {

namespace fs = std::filesystem;

namespace {

// `kind` names the sidecar in error texts. `ending` is used twice, for the local file name and for
// the storage key, so a change to it moves both.
struct Sidecar {
  const char* kind;
  const char* ending;
  std::string key, path, bytes, crc;
};

// None when the file does not exist; throws the system's error text.
std::optional<std::string> read_whole(const std::string& path) {
  // status() also sets `ec` for a missing file, so not_found has to be tested first; otherwise an
  // absent sidecar would be thrown as an error instead of giving nullopt.
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (st.type() == fs::file_type::not_found) return std::nullopt;
  if (ec) throw std::runtime_error(ec.message());
  // A directory can open as a stream and fail only once it is read, so it is turned away here with
  // the system's own text for it.
  if (fs::is_directory(st)) throw std::runtime_error(std::strerror(EISDIR));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::runtime_error(std::strerror(errno));
  return ss.str();
}

// The checksum in the text form that goes into the signing request beside the key.
std::string crc_of(const std::string& bytes) {
  return transport::upload::checksum_text(transport::upload::crc32_update(0, bytes.data(), bytes.size()));
}

// Exactly one of the two is set: `status` when an answer came, whatever its number, or `failure`
// when sending threw. Readers test `failure` first and may then dereference `status`.
struct PutResult {
  std::optional<int> status;
  std::exception_ptr failure;
};

// An exception from the send is handed back as a value, so a background task can pass it through
// its promise and the caller decides whether it is fatal. Redirects are not followed: a 3xx comes
// back as a plain status and fails the callers' 2xx test.
PutResult put(const api::ApiClient& api, const std::string& url, const std::string& bytes,
              std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  util::http::Request r;
  r.method = "PUT";
  r.url = url;
  r.body = bytes;  // Content-Length follows from the body
  r.timeout = timeout;
  r.follow_redirects = false;
  try {
    return {api.http().send(r).status, nullptr};
  } catch (...) {
    return {std::nullopt, std::current_exception()};
  }
}

}  // namespace

std::string sidecar_nonce(const std::function<bool(std::span<std::uint8_t>)>& fill) {
  std::array<std::uint8_t, 8> b{};
  const bool ok = fill ? fill(b) : util::os_random_fill(b);
  if (!ok) {
    // The fallback overwrites all eight bytes, so nothing of a partial fill remains. The counter
    // is shared by the whole process and fills the first four bytes, lowest byte first: the first
    // fallback nonce begins "00000000", the second "01000000". Two calls in one process therefore
    // differ even at the same clock reading, until the 32-bit counter wraps.
    static std::atomic<std::uint64_t> counter{0};
    const auto n = static_cast<std::uint32_t>(counter.fetch_add(1));
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    std::uint64_t x = ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
    x ^= static_cast<std::uint64_t>(::getpid()) << 32;
    x *= 0x9E3779B97F4A7C15ULL;
    // Folds the upper half onto the lower one, so that all 64 bits of the product have a say in
    // the 32 that are kept.
    const auto mix = static_cast<std::uint32_t>((x >> 32) ^ (x & 0xFFFFFFFFULL));
    for (int i = 0; i < 4; ++i) {
      b[i] = static_cast<std::uint8_t>(n >> (8 * i));
      b[4 + i] = static_cast<std::uint8_t>(mix >> (8 * i));
    }
  }
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (auto v : b) {
    out += kHex[v >> 4];
    out += kHex[v & 15];
  }
  return out;
}

std::string sidecar_key(const std::string& nonce, const std::string& user_name, const std::string& scene_file,
                        const std::string& ending) {
  // With nonce "00112233aabbccdd", user "ann", scene "/p/shot.v2.ma" and ending "_files.json" the
  // key is "00112233aabbccdd_ann_shot.v2_files.json". Replacing invalid UTF-8 alters the key
  // alone; the local file is still found by its original bytes, through sidecar_stem.
  std::string stem = fs::path(scene_file).stem().string();
  if (!util::is_valid_utf8(stem)) stem = util::utf8_lossy(stem);
  if (stem.empty()) stem = "scene";
  return nonce + "_" + user_name + "_" + stem + ending;
}

command::CmdError sidecar_put_error(const std::string& key, const std::exception& transport_error) {
  return command::CmdError(command::Code::uploads_sidecar_put_failed,
                           "sidecar PUT " + key + ": " + log::redact_urls_in(util::error_chain_text(transport_error)));
}

namespace {

// The three sidecars a submission needs; one that does not exist goes as "{}".
std::vector<Sidecar> read_required_sidecars(const std::string& nonce, const std::string& user_name,
                                            const std::string& scene_file, const std::string& stem_name) {
  // The order is a contract: upload_sidecars takes the keys out by position, so a reordered or
  // inserted entry would put a key under the wrong name.
  std::vector<Sidecar> req{{"scene_info", "_scene_info.json", {}, {}, {}, {}},
                           {"analyze", "_analyze.json", {}, {}, {}, {}},
                           {"files", "_files.json", {}, {}, {}, {}}};
  for (auto& s : req) {
    s.key = sidecar_key(nonce, user_name, scene_file, s.ending);
    s.path = sibling_path(scene_file, stem_name + s.ending);
    try {
      // Only a missing file becomes "{}". A file that exists but is empty is sent as zero bytes,
      // and one that cannot be read ends the submission.
      s.bytes = read_whole(s.path).value_or("{}");
    } catch (const std::exception& e) {
      throw command::CmdError(command::Code::uploads_sidecar_read_failed,
                              std::string(s.kind) + " read (" + s.path + "): " + e.what());
    }
    s.crc = crc_of(s.bytes);
  }
  return req;
}

// The optional manifest sidecar, when it exists and reads.
std::optional<Sidecar> read_optional_manifest(const std::string& nonce, const std::string& user_name,
                                              const std::string& scene_file, const std::string& stem_name) {
  Sidecar m{"manifest",
            "_manifest.json",
            sidecar_key(nonce, user_name, scene_file, "_manifest.json"),
            sibling_path(scene_file, stem_name + "_manifest.json"),
            {},
            {}};
  try {
    // A missing manifest gives nullopt without a log line, an unreadable one with a warning. The
    // test is on the optional, not on its text, so an empty manifest file still counts as present.
    if (auto bytes = read_whole(m.path)) {
      m.bytes = std::move(*bytes);
      m.crc = crc_of(m.bytes);
      return m;
    }
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "optional manifest sidecar unreadable; submitting without it",
              {log::display("path", m.path), log::display("error", e.what())});
  }
  return std::nullopt;
}

// The signed PUT URLs by key. A refusal of the request that carries the
// manifest is asked again without it (and `manifest` is dropped), unless the
// sign-in itself was refused.
std::map<std::string, std::string> sign_sidecars(const api::ApiClient& api, const std::vector<Sidecar>& req,
                                                 std::optional<Sidecar>& manifest) {
  // The pairs of key and checksum to sign. `entries(true)` dereferences the manifest, so it may be
  // called only while there is one.
  auto entries = [&](bool with_manifest) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& s : req) files.emplace_back(s.key, s.crc);
    if (with_manifest) files.emplace_back(manifest->key, manifest->crc);
    return files;
  };
  std::vector<api::SignedPutUrl> urls;
  if (manifest) {
    try {
      urls = api::sign_sidecar_puts(api, entries(true));
    } catch (const std::exception& e) {
      auto ce = command::into_command_error(e);
      // Leaving the manifest out cannot cure a refused sign-in, so this goes straight to the
      // caller. Any other standard exception, a transport failure included, leads to the second
      // request.
      if (in_group(ce.code, command::Group::auth)) throw ce;
      log::warn(kLogTarget,
                "sign-sidecars refused the request carrying the optional manifest; retrying with the three "
                "required sidecars",
                {log::display("error", log::redact_urls_in(util::error_chain_text(e)))});
      // The reset does two things: it lets the block below run, and it tells upload_sidecars,
      // which owns the optional, that there is no manifest to put.
      manifest.reset();
    }
  }
  // Reached with no manifest from the start or after the refusal above. When the first request
  // succeeded, `manifest` is still set and this is skipped.
  if (!manifest) {
    try {
      urls = api::sign_sidecar_puts(api, entries(false));
    } catch (const std::exception& e) {
      // The farm's refusal as the stage's code, its kind kept beneath it.
      std::throw_with_nested(command::into_command_error(e));
    }
  }
  std::map<std::string, std::string> by_key;
  for (const auto& u : urls) by_key[u.key] = u.url;
  return by_key;
}

// The three PUTs at once; all three are waited for, whatever each gives.
void put_required_sidecars(const api::ApiClient& api, const std::vector<Sidecar>& req,
                           const std::map<std::string, std::string>& by_key) {
  // All URLs are looked up before the first PUT starts, so a missing one throws while nothing is
  // running yet.
  std::vector<std::string> req_urls;
  for (const auto& s : req) {
    auto it = by_key.find(s.key);
    if (it == by_key.end())
      throw command::CmdError(command::Code::uploads_sidecar_sign_failed,
                              std::string("no presigned URL for ") + s.kind + " sidecar");
    req_urls.push_back(it->second);
  }
  std::vector<std::future<PutResult>> running;
  for (std::size_t i = 0; i < req.size(); ++i) {
    // Shared between this frame and the task, since the task sets the value on another thread. The
    // lambda copies its URL but only refers to `api` and to the bytes in `req`, so both must
    // outlive it.
    auto p = std::make_shared<std::promise<PutResult>>();
    running.push_back(p->get_future());
    util::Runtime::shared().spawn(
        [p, &api, url = req_urls[i], &bytes = req[i].bytes] { p->set_value(put(api, url, bytes)); });
  }
  std::vector<PutResult> results;
  // Collects all results before any is judged. Throwing at the first failure would unwind the
  // caller's `req` while other tasks still read their bytes from it.
  for (auto& f : running) results.push_back(f.get());
  // Judged in the order of `req`, not of completion: when several PUTs fail, the error names the
  // first in the list.
  for (std::size_t i = 0; i < req.size(); ++i) {
    const auto& r = results[i];
    if (r.failure) {
      try {
        std::rethrow_exception(r.failure);
      } catch (const std::exception& e) {
        throw sidecar_put_error(req[i].key, e);
      }
    }
    if (!util::http::is_2xx(*r.status))
      throw command::CmdError(command::Code::uploads_sidecar_put_failed,
                              "sidecar PUT " + req[i].key + " failed: " + util::http::status_text(*r.status));
  }
}

// The manifest's key once its PUT went through; the submission goes on
// without it otherwise.
std::optional<std::string> put_optional_manifest(const api::ApiClient& api, const Sidecar& manifest,
                                                 const std::map<std::string, std::string>& by_key) {
  auto it = by_key.find(manifest.key);
  if (it == by_key.end()) {
    log::warn(kLogTarget, "sign-sidecars returned no URL for the manifest it was asked to sign; submitting without it",
              {log::text("key", manifest.key)});
    return std::nullopt;
  }
  // The manifest has a time limit of its own, 60 seconds, so an optional file cannot hold the
  // submission up for long; the required PUTs leave the request's timeout unset.
  auto r = put(api, it->second, manifest.bytes, std::chrono::seconds(60));
  if (r.failure) {
    std::string err;
    try {
      std::rethrow_exception(r.failure);
    } catch (const std::exception& e) {
      err = log::redact_urls_in(util::error_chain_text(e));
    }
    log::warn(kLogTarget, "manifest sidecar PUT failed; submitting without it",
              {log::text("key", manifest.key), log::display("error", err)});
    return std::nullopt;
  }
  if (!util::http::is_2xx(*r.status)) {
    log::warn(kLogTarget, "manifest sidecar PUT failed; submitting without it",
              {log::text("key", manifest.key), log::num("status", *r.status)});
    return std::nullopt;
  }
  return manifest.key;
}

}  // namespace

SidecarKeys upload_sidecars(const api::ApiClient& api, const std::string& scene_file, const std::string& user_name,
                            const std::function<bool(std::span<std::uint8_t>)>& nonce_fill) {
  // One nonce for the whole call, so the keys of a set share their prefix and a later call does
  // not reuse them.
  const std::string nonce = sidecar_nonce(nonce_fill);
  const std::string stem_name = sidecar_stem(scene_file);
  std::vector<Sidecar> req = read_required_sidecars(nonce, user_name, scene_file, stem_name);
  std::optional<Sidecar> manifest = read_optional_manifest(nonce, user_name, scene_file, stem_name);
  const std::map<std::string, std::string> by_key = sign_sidecars(api, req, manifest);
  put_required_sidecars(api, req, by_key);
  SidecarKeys keys{req[0].key, req[1].key, req[2].key, std::nullopt};
  // Tested again because sign_sidecars may have dropped it. Coming after the required PUTs, the
  // manifest is not sent when one of those has failed.
  if (manifest) keys.manifest_key = put_optional_manifest(api, *manifest, by_key);
  return keys;
}

}  // namespace pmf::submission
