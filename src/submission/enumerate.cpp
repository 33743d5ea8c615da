/*
 * Finds the files a scene refers to, either by running an outside program and reading what it
 * prints or by scanning Maya ASCII text directly. For a program run, output chunks go through a
 * LineSplitter, each whole line goes to a JSON or tab parser, and the results gather in one vector
 * that is returned only if the run ends well. The direct scan feeds lines to a MayaAsciiScan,
 * which remembers the current node type between lines, so lines must arrive in file order.
 * Failures of a whole run or scan surface as util::Error, while a printed line that doesn't parse
 * is just skipped.
 */
#include "submission/enumerate.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/owner_only_file.hpp"
#include "platform/process_spawner.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/regex.hpp"
#include "util/utf8.hpp"

namespace pmf::submission {

namespace fs = std::filesystem;

namespace {

// A fixed ASCII set, so the result doesn't depend on the locale and bytes above 127 are never
// passed to std::isspace as negative values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Changes a to z alone, so the bytes of multi-byte UTF-8 characters pass through untouched.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Picks the largest unit that divides the limit evenly: 120000 gives "2 min", 90000 gives "90 s"
// and 1500 gives "1500 ms".
std::string limit_text(std::chrono::milliseconds d) {
  if (d.count() % 60000 == 0) return std::to_string(d.count() / 60000) + " min";
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// A private folder for one run's script: nobody else can plant or swap it.
class ScriptFolder {
 public:
  ScriptFolder(std::string_view name, std::string_view text, const char* context) {
    std::string tmpl = (fs::temp_directory_path() / "pmf-enum-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in this buffer, so tmpl must be a writable
    // string and dir_ is copied from it only afterwards. The folder is created with access for its
    // owner alone.
    if (!::mkdtemp(tmpl.data())) throw util::Error(std::string(context) + ": " + std::strerror(errno));
    dir_ = tmpl;
    path_ = (fs::path(dir_) / std::string(name)).string();
    try {
      platform::write_owner_only_file(path_, text, /*exclusive=*/true);
    } catch (const std::exception& e) {
      // Puts the caller's context in front, so the message tells which kind of script could not be
      // written.
      throw util::Error(std::string(context) + ": " + e.what());
    }
  }
  ~ScriptFolder() {
    std::error_code ec;
    // The error_code overload reports a failed removal instead of throwing, which a destructor
    // must not do. A folder that can't be removed is left behind silently.
    fs::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

const char* write_context(ScriptKind k) {
  // There is no default label, so a compiler can warn here when a new kind is added without its
  // text.
  switch (k) {
    case ScriptKind::maya:
      return "write mayapy script";
    case ScriptKind::max:
      return "write MAXScript";
    case ScriptKind::blender:
      return "write blender script";
    case ScriptKind::houdini:
      return "write hython script";
    case ScriptKind::c4d:
      return "write c4dpy script";
  }
  return "write script";
}

// Runs a host program on a script that is written afresh for each listing. The program is expected
// to print one JSON object per reference.
class ScriptEnumerator final : public SceneEnumerator {
 public:
  ScriptEnumerator(ScriptKind kind, std::string program, EnumeratorLimits limits, std::vector<std::string> settings)
      : kind_(kind), program_(std::move(program)), limits_(limits), settings_(std::move(settings)) {}
  std::vector<SceneRef> list_references(const std::string& scene) override {
    // This local owns the script's folder and must outlive the run below. Its destructor deletes
    // the folder once run_enumerator has returned or thrown; as a temporary it would be gone
    // before the program started.
    ScriptFolder script(enum_script_name(kind_), enum_script_text(kind_), write_context(kind_));
    std::vector<std::string> argv{program_};
    for (auto& a : enum_script_args(kind_, script.path(), scene)) argv.push_back(std::move(a));
    return run_enumerator(argv, OutputForm::json_lines, limits_);
  }
  // Only the max kind has settings files to read; the other kinds return an empty list. A file
  // that can't be opened is passed over, so one missing file doesn't cost the folders of the
  // others.
  std::vector<std::string> extra_folders(const std::string&) override {
    std::vector<std::string> out;
    if (kind_ != ScriptKind::max) return out;
    for (const auto& f : settings_) {
      // Binary mode matters because max_settings_folders pairs up raw bytes as UTF-16.
      std::ifstream in(f, std::ios::binary);
      if (!in) continue;
      std::ostringstream ss;
      ss << in.rdbuf();
      if (in.bad()) continue;
      for (auto& d : max_settings_folders(ss.str())) out.push_back(std::move(d));
    }
    return out;
  }

 private:
  ScriptKind kind_;
  std::string program_;
  EnumeratorLimits limits_;
  std::vector<std::string> settings_;
};

// Runs a program that has its own "list" command, so no script is written and the answer comes as
// tab-separated lines.
class BatchEnumerator final : public SceneEnumerator {
 public:
  BatchEnumerator(std::string program, EnumeratorLimits limits) : program_(std::move(program)), limits_(limits) {}
  std::vector<SceneRef> list_references(const std::string& scene) override {
    try {
      return run_enumerator({program_, "list", scene}, OutputForm::tab_lines, limits_);
    } catch (const util::Error& e) {
      std::string text = e.what();
      // Relies on the wording run_enumerator uses for a failed start. The 6 is the length of
      // "spawn ", so "spawn /x/tool: reason" becomes "spawn bat /x/tool: reason". Change both
      // places together. Other errors go on unchanged.
      if (text.starts_with("spawn ")) throw util::Error("spawn bat " + text.substr(6));
      throw;
    }
  }
  std::vector<std::string> extra_folders(const std::string&) override { return {}; }

 private:
  std::string program_;
  EnumeratorLimits limits_;
};

// Starts no program: the scene file itself is read and scanned in this process.
class MayaAsciiEnumerator final : public SceneEnumerator {
 public:
  std::vector<SceneRef> list_references(const std::string& scene) override { return scan_maya_ascii(scene); }
  std::vector<std::string> extra_folders(const std::string&) override { return {}; }
};

}  // namespace

// The match is exact and case-sensitive. Any word not listed, including the "general" that
// parse_json_line fills in for a missing type, becomes RefKind::other.
RefKind kind_of_type_word(std::string_view w) {
  if (w == "image" || w == "bitmap" || w == "texture" || w == "image_sequence") return RefKind::image;
  if (w == "xref_object") return RefKind::object_reference;
  if (w == "library" || w == "reference" || w == "xref_scene") return RefKind::nested_scene;
  if (w == "proxy" || w == "redshift") return RefKind::proxy;
  if (w == "ies" || w == "photometric_ies") return RefKind::light_profile;
  if (w == "cache" || w == "volume" || w == "movieclip") return RefKind::cache;
  return RefKind::other;
}

// Turns one printed line into a reference, or none when the line is something else, such as the
// program's own log output. For example {"path": "/t/a.vdb", "type": "volume"} gives /t/a.vdb as a
// cache.
std::optional<SceneRef> parse_json_line(std::string_view raw) {
  // Bad bytes are replaced rather than rejected, so the line can still be parsed. The view below
  // points into this string, which therefore has to stay in scope.
  std::string text = util::is_valid_utf8(raw) ? std::string(raw) : util::utf8_lossy(raw);
  std::string_view line = trim(text);
  // A cheap test that spares the parser the ordinary log lines.
  if (line.empty() || line.front() != '{') return std::nullopt;
  util::Json j;
  try {
    j = util::Json::parse(line);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!j.is_object()) return std::nullopt;
  auto p = j.find("path");
  // The order of the tests counts: the value is read as a string only after it is known to exist
  // and to be one.
  if (p == j.end() || !p->is_string() || p->get_ref<const std::string&>().empty()) return std::nullopt;
  auto t = j.find("type");
  // A type that is missing or not a string doesn't discard the path; it only loses the specific
  // kind.
  std::string word = t != j.end() && t->is_string() ? t->get<std::string>() : "general";
  return classify_scene_ref(p->get<std::string>(), kind_of_type_word(word));
}

// Splits at the first tab into path and type word, so "/t/a.vdb<tab>volume" gives a cache. Without
// a tab the whole line is the path and the kind is other. The word is compared in upper case,
// unlike in the JSON form, and the list of words is shorter.
std::optional<SceneRef> parse_tab_line(std::string_view raw) {
  std::string text = util::is_valid_utf8(raw) ? std::string(raw) : util::utf8_lossy(raw);
  std::string_view line = trim(text);
  if (line.empty()) return std::nullopt;
  std::string_view path = line, word = "general";
  if (auto tab = line.find('\t'); tab != std::string_view::npos) {
    path = trim(line.substr(0, tab));
    word = trim(line.substr(tab + 1));
  }
  if (path.empty()) return std::nullopt;
  const std::string w = ascii_upper(word);
  RefKind kind = RefKind::other;
  if (w == "IMAGE")
    kind = RefKind::image;
  else if (w == "CACHE" || w == "VOLUME" || w == "MOVIECLIP")
    kind = RefKind::cache;
  else if (w == "LIBRARY")
    kind = RefKind::nested_scene;
  return classify_scene_ref(std::string(path), kind);
}

// Rebuilds lines from chunks that may be cut anywhere. The unfinished part waits in pending_ for
// the next call. A line longer than max_line_ is dropped whole, never delivered in part.
void LineSplitter::feed(std::string_view chunk) {
  while (!chunk.empty()) {
    auto nl = chunk.find('\n');
    // Without a newline the count is npos, which takes the rest of the chunk.
    std::string_view piece = chunk.substr(0, nl);
    if (!skipping_) {
      // The newline isn't counted. With a limit of 10, a pending part of 8 bytes plus a piece of 2
      // still fits, while a piece of 3 starts skipping.
      if (pending_.size() + piece.size() > max_line_) {
        skipping_ = true;
        pending_.clear();
      } else {
        pending_.append(piece);
      }
    }
    if (nl == std::string_view::npos) return;
    if (!skipping_) on_line_(pending_);
    pending_.clear();
    // The newline ends the overlong line, so the next one is read normally.
    skipping_ = false;
    chunk.remove_prefix(nl + 1);
  }
}

// Delivers a last line that had no newline. Call it once the output has ended; earlier it would
// cut a line in two.
void LineSplitter::finish() {
  if (!skipping_ && !pending_.empty()) on_line_(pending_);
  pending_.clear();
  skipping_ = false;
}

// Runs argv and returns the parsed references, or throws without returning a partial list. argv
// must hold at least the program, as its first element is read at once.
std::vector<SceneRef> run_enumerator(const std::vector<std::string>& argv, OutputForm form,
                                     const EnumeratorLimits& limits) {
  const std::string& program = argv.front();
  std::vector<SceneRef> refs;
  bool too_many = false;
  LineSplitter lines(limits.max_line, [&](std::string_view line) {
    auto r = form == OutputForm::json_lines ? parse_json_line(line) : parse_tab_line(line);
    if (!r) return;
    // With max_refs at 3, the first three references are kept and a fourth sets the flag. Lines
    // that parse to nothing don't count.
    if (refs.size() >= limits.max_refs) {
      too_many = true;
      return;
    }
    refs.push_back(std::move(*r));
  });
  platform::ChildRun run{argv, limits.time_limit, limits.max_output, [&](std::string_view chunk) {
                           lines.feed(chunk);
                           // False asks run_child to stop, since the result will be refused
                           // anyway.
                           return !too_many;
                         }};
  const platform::ChildExit exit = platform::run_child(run);
  if (exit.spawn_error) throw util::Error("spawn " + program + ": " + std::strerror(exit.spawn_error));
  // The limits are tested ahead of signal and exit status, so a run that was cut short is reported
  // by its cause and not by the way the child ended.
  if (too_many) throw util::Error(program + " listed more than " + std::to_string(limits.max_refs) + " references");
  if (exit.output_exceeded)
    throw util::Error(program + " printed more than " + std::to_string(limits.max_output) + " bytes");
  if (exit.timed_out) throw util::Error(program + " did not finish within " + limit_text(limits.time_limit));
  if (exit.signal) throw util::Error(program + " was killed by signal " + std::to_string(*exit.signal));
  if (exit.exit_status && *exit.exit_status != 0)
    throw util::Error(program + " exited with status " + std::to_string(*exit.exit_status));
  // Only a run that passed the checks above has its last unterminated line read. That line can be
  // the one reference too many, hence the second test below.
  lines.finish();
  if (too_many) throw util::Error(program + " listed more than " + std::to_string(limits.max_refs) + " references");
  return refs;
}

namespace {

// The kind of a kept attribute by its long name, as the text scan reads it.
std::optional<RefKind> maya_attr_kind(std::string_view attr) {
  // Letter case decides here: "fileName" is an image, but "filename" is other.
  if (attr == "fileTextureName" || attr == "fileName" || attr == "imageName") return RefKind::image;
  if (attr == "cacheName" || attr == "cachePath") return RefKind::cache;
  if (attr == "filename") return RefKind::other;
  return std::nullopt;
}

// Maya saves attributes by their short names; a short name means the kept
// attribute only on the node types that carry it (a camera's "imn" is its
// output image name, not a file).
std::optional<std::string_view> maya_long_name(std::string_view node_type, std::string_view attr) {
  struct Short {
    std::string_view type, short_name, long_name;
  };
  static constexpr Short kShort[] = {
      {"file", "ftn", "fileTextureName"},  {"psdFileTex", "ftn", "fileTextureName"},
      {"movie", "ftn", "fileTextureName"}, {"imagePlane", "imn", "imageName"},
      {"cacheFile", "cn", "cacheName"},    {"cacheFile", "cp", "cachePath"},
      {"diskCache", "cn", "cacheName"},    {"audio", "f", "filename"},
      {"VRayMesh", "fn", "fileName"},      {"RedshiftProxyMesh", "fn", "fileName"},
  };
  // Both type and short name must agree. "ftn" on a "file" node gives "fileTextureName", while
  // "imn" on a "camera" gives none. The returned view points at a string literal, so it stays
  // valid.
  for (const auto& s : kShort)
    if (s.type == node_type && s.short_name == attr) return s.long_name;
  return std::nullopt;
}

}  // namespace

// Tries the patterns in order and acts on the first that matches: a file reference, a string
// attribute, then a change of node.
void MayaAsciiScan::line(std::string_view line) {
  // Needs the flag -r itself; "-rdi" has no word boundary after the r and doesn't count. From file
  // -r -ns "a" "/p/b.ma"; it takes /p/b.ma.
  static const util::Regex ref_re(R"re(\bfile\b.*-r\b.*"([^"]+\.m[ab])")re", util::RegexOptions{false, false, false});
  static const util::Regex attr_re(R"re(setAttr\s+"\.(\w+)"\s+-type\s+"string"\s+"([^"]+)")re",
                                   util::RegexOptions{false, false, false});
  // The node the following setAttr lines belong to: the last one created;
  // a select names a node of unknown type.
  static const util::Regex node_re(R"re(^\s*(?:createNode\s+(\w+)|(select)\b))re",
                                   util::RegexOptions{false, false, false});
  // One line of invalid UTF-8 fails the whole scan.
  if (!util::is_valid_utf8(line)) throw util::Error("stream did not contain valid UTF-8");
  if (auto m = ref_re.checked_match(line)) {
    refs_.push_back(classify_scene_ref(*(*m)[1], RefKind::nested_scene));
  } else if (auto a = attr_re.checked_match(line)) {
    std::string_view attr = *(*a)[1];
    std::optional<RefKind> kind = maya_attr_kind(attr);
    // Long names count on any node; short names need the node type. After createNode file, a
    // setAttr ".ftn" line is resolved to "fileTextureName" and kept as an image.
    if (!kind)
      if (auto long_name = maya_long_name(node_type_, attr)) kind = maya_attr_kind(*long_name);
    if (kind) refs_.push_back(classify_scene_ref(*(*a)[2], *kind));
  } else if (auto n = node_re.checked_match(line)) {
    // After a select the type is empty, so short names match nothing until the next createNode.
    node_type_ = (*n)[1] ? *(*n)[1] : std::string();
  }
}

std::vector<SceneRef> scan_maya_ascii_text(std::string_view text) {
  MayaAsciiScan scan;
  scan.text(text);
  return scan.take();
}

// Can be called repeatedly, and the node type carries over. Each call treats the end of its text
// as a line end, so callers must cut between lines.
void MayaAsciiScan::text(std::string_view text) {
  std::size_t at = 0;
  while (at <= text.size()) {
    auto nl = text.find('\n', at);
    line(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
}

// Reads the file in pieces of up to 1 MiB and scans just the complete lines, so the whole scene
// needn't be in memory at once.
std::vector<SceneRef> scan_maya_ascii(const std::string& scene_path) {
  int fd = ::open(scene_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw util::Error(scene_path + ": " + std::strerror(errno));
  MayaAsciiScan scan;
  std::string pending;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal interrupted the read before any data came, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      throw util::Error(scene_path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    pending.append(buf.data(), static_cast<std::size_t>(n));
    auto last = pending.rfind('\n');
    if (last == std::string::npos) continue;
    try {
      // Cutting at a newline also keeps multi-byte characters whole for the UTF-8 test in line().
      // From "a\nb\ncd" this scans "a\nb" and leaves "cd" for the next round.
      scan.text(std::string_view(pending).substr(0, last));
    } catch (...) {
      ::close(fd);
      throw;
    }
    pending.erase(0, last + 1);
  }
  ::close(fd);
  // The rest after the last newline, possibly empty. The descriptor is already closed, so a throw
  // here leaks nothing.
  scan.text(pending);
  return scan.take();
}

// Reads the bytes as little-endian UTF-16, so 44 00 becomes "D". An odd last byte is ignored.
// Folders come back in file order; the number after Dir is required but not used for sorting.
std::vector<std::string> max_settings_folders(std::string_view bytes) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    units.push_back(
        static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  // A byte order mark would otherwise stay in front of the first line's text.
  if (!units.empty() && units.front() == 0xFEFF) units.erase(0, 1);
  const std::string text = util::utf16_to_utf8_lossy(units);
  static const util::Regex dir_re(R"re(^.*Dir(\d+)=(.*)$)re", util::RegexOptions{false, false, false});
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto nl = text.find('\n', at);
    std::string_view line = std::string_view(text).substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    // "Dir1=C:\maps" followed by a carriage return yields "C:\maps". An entry with nothing after
    // the equals sign is left out.
    if (auto m = dir_re.first_match(line)) {
      std::string_view v = *(*m)[2];
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
      v = trim(v);
      if (!v.empty()) out.emplace_back(v);
    }
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

// Argument order is part of each program's command line and must not be rearranged.
std::vector<std::string> enum_script_args(ScriptKind kind, const std::string& script, const std::string& scene) {
  switch (kind) {
    case ScriptKind::maya:
    case ScriptKind::houdini:
      return {script, scene};
    case ScriptKind::max:
      return {"-sceneFile", scene, script};
    case ScriptKind::blender:
      // Blender handles its arguments in order, so the scene has to come before -P for the script
      // to find it loaded.
      return {"-b", scene, "-P", script};
    case ScriptKind::c4d:
      return {script, "--", scene};
  }
  return {};
}

std::unique_ptr<SceneEnumerator> make_script_enumerator(ScriptKind kind, std::string program, EnumeratorLimits limits,
                                                        std::vector<std::string> settings_files) {
  return std::make_unique<ScriptEnumerator>(kind, std::move(program), limits, std::move(settings_files));
}

std::unique_ptr<SceneEnumerator> make_batch_enumerator(std::string program, EnumeratorLimits limits) {
  return std::make_unique<BatchEnumerator>(std::move(program), limits);
}

std::unique_ptr<SceneEnumerator> make_maya_ascii_enumerator() { return std::make_unique<MayaAsciiEnumerator>(); }

}  // namespace pmf::submission
