// Plug-in bundles: the control route POST /plugins/bundles builds an archive
// (or takes a crafted one), publishes it in the plug-in registry for a
// registry token and serves it at GET /plugins/bundles/{name} on the API
// server (no token), with the serving quirks a download test needs. And the
// desktop's plug-in state snapshots: POST /desktop/plugin-states.
#include <chrono>
#include <thread>

#include "crypto.hpp"
#include "farm.hpp"
#include "zip_writer.hpp"

namespace farm_emu {
namespace {

// Turns one element of the request's "entries" into a ZIP entry. Its data comes from text, else
// from base64, else from generated bytes of the given size; with none of these s.data keeps its
// default.
ZipEntrySpec entry_spec(const json& e, const std::optional<std::string>& root, std::uint64_t seed) {
  ZipEntrySpec s;
  std::string name = Farm::string_member(e, "name");
  const bool folder = e.value("folder", false);
  // A folder is marked by a trailing slash in its name, added here when absent: "scripts" becomes
  // "scripts/".
  if (folder && (name.empty() || name.back() != '/')) name += "/";
  if (root) name = *root + "/" + name;
  s.name = name;
  const std::string method = e.value("method", std::string("store"));
  if (method != "store" && method != "deflate") throw Farm::BadRequest("method must be store or deflate");
  s.deflate = method == "deflate";
  if (e.contains("text")) {
    s.data = e["text"].get<std::string>();
  } else if (e.contains("base64")) {
    if (!base64_decode(e["base64"].get<std::string>(), s.data)) throw Farm::BadRequest("base64 is not base64");
  } else if (e.contains("size")) {
    s.data = generated_bytes(e["size"].get<std::uint64_t>(), s.deflate, seed);
  }
  if (e.contains("unix_mode")) s.unix_mode = e["unix_mode"].get<std::uint32_t>();
  // Needs the finished s.name, root prefix included, so it comes after the name is set.
  if (e.contains("unicode_path")) s.extra.push_back(unicode_path_field(s.name, e["unicode_path"].get<std::string>()));
  s.bad_crc = e.value("bad_crc", false);
  return s;
}

// How the GET route answers for one bundle; the defaults describe an ordinary download. A number
// in content_length is announced as it stands, whether or not the body has that many bytes.
struct Serve {
  std::string content_length = "honest";  // honest | absent | a number
  std::optional<std::uint64_t> body_size;
  int status = 200;
  std::optional<std::string> location;
  int delay_ms = 0;
  bool cut = false;
};

// A request without "serve" reads as an empty object and so gets the defaults.
Serve serve_of(const json& b) {
  Serve s;
  const json o = b.value("serve", json::object());
  if (o.contains("content_length")) {
    const json& cl = o["content_length"];
    // Kept as text so that one field covers both the words and the numbers: 2000 becomes "2000".
    s.content_length = cl.is_number() ? std::to_string(cl.get<std::uint64_t>()) : cl.get<std::string>();
  }
  if (o.contains("body_size")) s.body_size = o["body_size"].get<std::uint64_t>();
  s.status = o.value("status", 200);
  if (o.contains("location")) s.location = o["location"].get<std::string>();
  s.delay_ms = o.value("delay_ms", 0);
  s.cut = o.value("cut", false);
  return s;
}

}  // namespace

// What the GET route needs for one download. The map holds it by shared_ptr, so a request in
// progress keeps its bundle when a new one takes the name.
struct Farm::Bundle {
  std::shared_ptr<const std::string> archive;
  Serve serve;
};

void Farm::publish_demo_bundles() {
  // Small stand-ins of our own for the programs of `make run`'s stand-in
  // machine (Maya, 3ds Max, Blender), laid out as each program's target
  // expects; their addresses name this emulator, whatever port it got.
  struct Demo {
    const char* registry;
    const char* version;
    const char* root;  // the bundle's top folder, or none
    const char* file;
  };
  const Demo demos[] = {{"maya", "1.3.0", "PloverManticSubmit-maya", "scripts/pmf_submit.py"},
                        {"3dsmax", "1.4.2", "PloverManticSubmit.bundle", "PackageContents.xml"},
                        {"blender", "2.0.1", nullptr, "__init__.py"}};
  for (const auto& d : demos) {
    std::vector<ZipEntrySpec> entries;
    const std::string prefix = d.root ? std::string(d.root) + "/" : "";
    if (d.root) entries.push_back(ZipEntrySpec{prefix, "", false, 040755u, {}, false, true});
    entries.push_back(ZipEntrySpec{prefix + d.file,
                                   "# the local farm's stand-in plug-in for " + std::string(d.registry) + "\n",
                                   true,
                                   std::nullopt,
                                   {},
                                   false,
                                   true});
    auto archive = std::make_shared<std::string>(write_zip(entries));
    // For example maya-1.3.0.zip: both the key in bundles and the last part of the address, so the
    // two must match for the GET route to find it.
    const std::string name = std::string(d.registry) + "-" + d.version + ".zip";
    bundles[name] = std::make_shared<Bundle>(Bundle{archive, Serve{}});
    fixtures["plugins"][d.registry] = json{{"latest_version", d.version},
                                           {"sha256", sha256_hex(*archive)},
                                           {"url", std::string(kOwnHost) + "/api/v2/plugins/bundles/" + name}};
  }
}

void Farm::register_plugin_routes() {
  route(control_routes_, "POST", "/plugins/bundles", [this](Call& c) {
    const json b = body_json(c);
    const std::string registry = string_member(b, "registry");
    const std::string version = string_member(b, "version");
    auto archive = std::make_shared<std::string>();
    // Raw bytes are published as given, with root and entries ignored, so the archive need not be
    // a valid ZIP.
    if (b.contains("raw_base64")) {
      if (!base64_decode(b["raw_base64"].get<std::string>(), *archive)) throw BadRequest("raw_base64 is not base64");
    } else {
      std::optional<std::string> root;
      if (b.contains("root")) root = b["root"].get<std::string>();
      std::vector<ZipEntrySpec> entries;
      if (root) entries.push_back(ZipEntrySpec{*root + "/", "", false, 040755u, {}, false, true});
      // Counts up with each entry, so two entries of the same size are generated from different
      // seeds.
      std::uint64_t seed = 1;
      for (const auto& e : b.value("entries", json::array())) entries.push_back(entry_spec(e, root, seed++));
      *archive = write_zip(entries);
    }
    const std::string name = b.value("name", registry + "-" + version + ".zip");
    // A sha256 from the request is taken unchecked, so the registry can announce a hash that the
    // archive does not have.
    const std::string sha = b.value("sha256", sha256_hex(*archive));
    std::lock_guard lk(mu);
    const std::string url = b.value("url", "https://" + api_host + "/api/v2/plugins/bundles/" + name);
    bundles[name] = std::make_shared<Bundle>(Bundle{archive, serve_of(b)});
    // One announcement per registry: a later version replaces it, while a bundle stored under
    // another name stays downloadable.
    fixtures["plugins"][registry] = json{{"latest_version", version}, {"sha256", sha}, {"url", url}};
    send_json(c.res, 200, json{{"url", url}, {"sha256", sha}, {"size", archive->size()}});
  });

  route(api_routes_, "GET", "/plugins/bundles/{}", [this](Call& c) {
    // Copied out under the lock and used after it, so neither the delay nor a slow transfer holds
    // mu.
    std::shared_ptr<Bundle> bundle;
    {
      std::lock_guard lk(mu);
      auto it = bundles.find(c.params.at(0));
      if (it != bundles.end()) bundle = it->second;
    }
    if (!bundle) {
      send_message(c.res, 404, "common.requested-resource-not-found");
      return;
    }
    const Serve& s = bundle->serve;
    if (s.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.delay_ms));
    c.res.status = s.status;
    if (s.location) c.res.set_header("Location", *s.location);
    // The body: the archive, or that many generated bytes made as they go.
    auto archive = bundle->archive;
    // With body_size the archive's bytes are not sent, and the size may be far larger than the
    // archive since the pieces are made on demand.
    const std::uint64_t size = s.body_size.value_or(archive->size());
    auto piece = [archive, gen = s.body_size.has_value()](std::uint64_t off, std::uint64_t len, std::string& out) {
      if (!gen) {
        out.assign(*archive, static_cast<std::size_t>(off), static_cast<std::size_t>(len));
        return;
      }
      out.assign(static_cast<std::size_t>(len), 'z');
    };
    // A cut body stops halfway: of 1000 bytes 500 are sent.
    const std::uint64_t stop_at = s.cut ? size / 2 : size;
    if (s.content_length == "absent") {
      // The provider is called again for each piece, so the position lives on the heap, shared by
      // copies of the lambda.
      auto sent = std::make_shared<std::uint64_t>(0);
      c.res.set_chunked_content_provider("application/zip", [=](std::size_t, httplib::DataSink& sink) {
        if (*sent >= stop_at) {
          // done() ends the chunked body properly; a cut one skips it and returns false, so the
          // client sees the stream break off.
          if (!s.cut) sink.done();
          return !s.cut;
        }
        std::string out;
        piece(*sent, std::min<std::uint64_t>(1 << 20, stop_at - *sent), out);
        *sent += out.size();
        sink.write(out.data(), out.size());
        return true;
      });
      return;
    }
    // Text other than "honest" must parse as a number here, or stoull throws. Announcing 2000 for
    // a 1000-byte body leaves the client 1000 bytes short.
    const std::uint64_t announced = s.content_length == "honest" ? size : std::stoull(s.content_length);
    const std::uint64_t have = std::min(stop_at, size);
    c.res.set_content_provider(static_cast<std::size_t>(announced), "application/zip",
                               [=](std::size_t off, std::size_t len, httplib::DataSink& sink) {
                                 if (off >= have) return false;  // a lying length: close early
                                 std::string out;
                                 // The smallest of three limits: what the server asks for, 1 MiB,
                                 // and what is left to send.
                                 piece(off, std::min<std::uint64_t>({len, 1 << 20, have - off}), out);
                                 sink.write(out.data(), out.size());
                                 return true;
                               });
  });

  route(api_routes_, "POST", "/desktop/plugin-states", [this](Call& c) {
    if (!bearer(c)) return;
    (void)body_json(c);
    // Nothing is stored: the snapshot is parsed and dropped, and the answer is an empty object.
    send_json(c.res, 200, json::object());
  });
}

}  // namespace farm_emu
