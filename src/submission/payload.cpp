#include "submission/payload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "command/cmd_error.hpp"
#include "log/log.hpp"
#include "submission/types.hpp"
#include "util/regex.hpp"
#include "util/unicode_case.hpp"
#include "util/utf8.hpp"

namespace pmf::submission {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

const char* default_software(dcc::DccKind k) {
  switch (k) {
    case dcc::DccKind::max3ds:
      return "3dsmax_2025";
    case dcc::DccKind::maya:
      return "maya_2024";
    case dcc::DccKind::blender:
      return "blend_45";
    case dcc::DccKind::cinema4d:
      return "c4d_2024";
    case dcc::DccKind::houdini:
      return "houdini_21_0";
  }
  return "";
}

const char* default_renderer(dcc::DccKind k) {
  switch (k) {
    case dcc::DccKind::max3ds:
    case dcc::DccKind::maya:
      return "vray_6";
    case dcc::DccKind::blender:
      return "blend_cycles_cpu";
    case dcc::DccKind::cinema4d:
      return "standard";
    case dcc::DccKind::houdini:
      return "mantra_cpu";
  }
  return "";
}

// Takes and removes a member; none when absent.
std::optional<util::Json> take(util::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  util::Json v = std::move(*it);
  obj.erase(it);
  return v;
}

// After one "$": exactly "F" (digit 1) or "F" and one digit.
std::optional<char> frame_token_digit(std::string_view part) {
  if (part.starts_with('$')) part.remove_prefix(1);
  if (part == "F") return '1';
  if (part.size() == 2 && part[0] == 'F' && is_ascii_digit(part[1])) return part[1];
  return std::nullopt;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '\r') {
      out += "\\r";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// The length of `s` without a trailing sequence that is still open.
std::size_t complete_utf8_prefix(std::string_view s) {
  auto uc = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  std::size_t i = s.size(), k = 0;
  while (i > 0 && k < 3 && (uc(i - 1) & 0xC0) == 0x80) {
    --i;
    ++k;
  }
  if (i == 0 || uc(i - 1) < 0xC0) return s.size();  // nothing open; the validator judges
  const unsigned char lead = uc(i - 1);
  const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  return need > k + 1 ? i - 1 : s.size();
}

}  // namespace

std::int64_t priority_of(const util::Json& v) {
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > 30) return 10;
    if (n == 10 || n == 20 || n == 30) return n;
    return 10;
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "$0.008/GHz-hrs - 80 nodes" || s == "$0.008/GHz-hrs - 100 nodes") return 20;
    if (s == "$0.012/GHz-hrs - 180 nodes" || s == "$0.012/GHz-hrs - 200 nodes") return 30;
  }
  return 10;
}

std::string software_of(const util::Json& info, dcc::DccKind kind) {
  auto it = info.find("software");
  if (it == info.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return default_software(kind);
  std::string s = util::unicode_lower(it->get_ref<const std::string&>());
  const std::size_t n = s.size();
  if (n >= 4 && is_ascii_digit(s[n - 1]) && is_ascii_digit(s[n - 2]) && is_ascii_digit(s[n - 3]) &&
      is_ascii_digit(s[n - 4]) && (n == 4 || s[n - 5] != '_'))
    s.insert(n - 4, "_");
  return s;
}

std::string renderer_of(const util::Json& info, dcc::DccKind kind) {
  auto it = info.find("renderer");
  if (it != info.end() && it->is_string()) {
    std::string t = trim(it->get_ref<const std::string&>());
    if (!t.empty()) return ascii_lower(std::move(t));
  }
  return default_renderer(kind);
}

std::optional<std::string> camera_name_from_value(const util::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_object()) return std::nullopt;
  for (const char* k : {"name", "camera"}) {
    auto it = v.find(k);
    if (it != v.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> compose_output_name(const util::Json& info) {
  auto f = info.find("outputNameFile");
  auto t = info.find("outputNameType");
  if (f == info.end() || t == info.end() || !f->is_string() || !t->is_string()) return std::nullopt;
  std::string file = trim(f->get_ref<const std::string&>());
  std::string type = trim(t->get_ref<const std::string&>());
  type.erase(0, type.find_first_not_of('.') == std::string::npos ? type.size() : type.find_first_not_of('.'));
  auto bad = [](const std::string& s) { return s.empty() || s.find_first_of("/\\") != std::string::npos; };
  if (bad(file) || bad(type)) return std::nullopt;
  return file + "." + type;
}

std::string normalize_output_file_name(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return name;
  const std::string ext = name.substr(dot + 1), stem = name.substr(0, dot);
  auto sdot = stem.rfind('.');
  if (sdot != std::string::npos && sdot != 0) {
    if (auto d = frame_token_digit(std::string_view(stem).substr(sdot + 1)))
      return stem.substr(0, sdot) + ".F" + *d + "." + ext;
    return stem + ".F4." + ext;
  }
  if (frame_token_digit(stem)) return name;
  return stem + ".F4." + ext;
}

void houdini_output_name(const util::Json& info) {
  auto composed = compose_output_name(info);
  if (!composed)
    throw command::CmdError(command::Code::render_scene_info_invalid,
                            "the Houdini sidecar has no usable outputNameFile / outputNameType — the farm output name "
                            "cannot be composed; nothing was uploaded");
  const std::string name = normalize_output_file_name(*composed);
  bool ok = name.find_first_of("/\\\n\r") == std::string::npos;
  auto last = name.rfind('.');
  auto mid = last == std::string::npos || last == 0 ? std::string::npos : name.rfind('.', last - 1);
  if (ok && mid != std::string::npos && mid > 0) {
    std::string ext = name.substr(last + 1), frame = name.substr(mid + 1, last - mid - 1);
    ok = ext.size() >= 2 && ext.size() <= 5 && frame.size() == 2 && frame[0] == 'F' && is_ascii_digit(frame[1]);
    for (char c : ext) ok = ok && (is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
  } else {
    ok = false;
  }
  if (!ok)
    throw command::CmdError(command::Code::render_scene_info_invalid,
                            "the Houdini sidecar's output name composes to " + quoted(name) +
                                ", which the farm route refuses (needs name.F<n>.ext) — nothing was uploaded");
}

std::optional<std::string> read_maya_ascii_renderer(const std::string& scene_path, std::size_t chunk,
                                                    std::size_t carry) {
  static const util::Regex re(R"re(setAttr\s+"\.currentRenderer"\s+-type\s+"string"\s+"([^"]+)")re",
                              util::RegexOptions{false, false, false});
  const std::size_t kCarry = carry, kChunk = chunk;
  int fd = ::open(scene_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> found;
  std::string window;     // carry-over + the new chunk
  std::size_t valid = 0;  // bytes of `window` already checked as UTF-8
  std::string buf(kChunk, '\0');
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    window.append(buf.data(), static_cast<std::size_t>(n));
    // Check the complete sequences; a split one waits for the next chunk.
    const std::size_t cut = complete_utf8_prefix(window);
    if (!util::is_valid_utf8(std::string_view(window).substr(valid, cut - valid))) {
      ok = false;
      break;
    }
    valid = cut;
    if (!found) {
      if (auto m = re.first_match(std::string_view(window).substr(0, valid)); m && (*m)[1]) found = *(*m)[1];
    }
    if (window.size() > kCarry) {
      const std::size_t drop = window.size() - kCarry;
      window.erase(0, drop);
      valid = valid > drop ? valid - drop : 0;
    }
  }
  ::close(fd);
  if (!ok || valid != window.size()) return std::nullopt;
  return found;
}

namespace {

// The render settings the sidecar names, each checked: a value out of range
// or of another type takes the default.
void take_render_settings(render::RenderRequest& r, util::Json& info, dcc::DccKind kind) {
  r.priority = priority_of(take(info, "render_priority").value_or(util::Json()));
  auto fpt = take(info, "frame_per_task");
  r.frame_per_task = 1;
  if (fpt && fpt->is_number_integer() && !(fpt->is_number_unsigned() && fpt->get<std::uint64_t>() > 100)) {
    auto n = fpt->get<std::int64_t>();
    if (n >= 1 && n <= 100) r.frame_per_task = n;
  }
  auto gcpu = take(info, "job_gcpu");
  r.rendering_processor =
      gcpu && gcpu->is_string() && ascii_lower(trim(gcpu->get_ref<const std::string&>())) == "gpu" ? "gpu" : "cpu";
  r.software_version = software_of(info, kind);
  r.engine_version = renderer_of(info, kind);
}

// The chosen cameras in the form the program's farm route reads: a list and
// the first one for 3ds Max, else one comma-joined text.
void fold_cameras(util::Json& info, dcc::DccKind kind) {
  auto it = info.find("render_cameras");
  if (it == info.end() || !it->is_array()) return;
  std::vector<std::string> names;
  for (const util::Json& v : *it)
    if (auto n = camera_name_from_value(v)) names.push_back(*n);
  info.erase("render_cameras");
  if (names.empty()) return;
  if (kind == dcc::DccKind::max3ds) {
    info["selected_cameras"] = names;
    info["camera"] = names.front();
  } else {
    std::string joined;
    for (std::size_t i = 0; i < names.size(); ++i) joined += (i ? "," : "") + names[i];
    info["render_cameras"] = joined;
  }
}

// Cinema 4D's first named take, as the one selected take.
void fold_takes(util::Json& info) {
  auto it = info.find("render_takes");
  if (it == info.end() || !it->is_array()) return;
  std::optional<std::string> take_name;
  for (const util::Json& v : *it) {
    if (v.is_string() && !v.get_ref<const std::string&>().empty())
      take_name = v.get<std::string>();
    else if (v.is_object() && v.contains("take_name") && v["take_name"].is_string() &&
             !v["take_name"].get_ref<const std::string&>().empty())
      take_name = v["take_name"].get<std::string>();
    if (take_name) break;
  }
  info.erase("render_takes");
  info.erase("use_multiple_takes");
  if (take_name) info["selected_takes"] = util::Json::array({*take_name});
}

}  // namespace

render::RenderRequest build_render_payload(const std::string& scene_file, const std::string& space_prefix,
                                           const std::string& scene_key, util::Json info, const SidecarKeys& keys,
                                           dcc::DccKind kind) {
  if (!info.is_object()) info = util::Json::object();
  std::string stem = std::filesystem::path(scene_file).stem().string();
  stem = util::is_valid_utf8(stem) ? stem : util::utf8_lossy(stem);
  if (stem.empty()) stem = "scene";

  render::RenderRequest r;
  take_render_settings(r, info, kind);
  std::string ext = std::filesystem::path(scene_file).extension().string();
  if (ascii_lower(ext) == ".ma" && !info.contains("active_renderer"))
    if (auto renderer = read_maya_ascii_renderer(scene_file)) info["active_renderer"] = *renderer;
  fold_cameras(info, kind);
  if (kind == dcc::DccKind::cinema4d) fold_takes(info);
  for (auto [from, to] : {std::pair{"startFrame", "start_frame"}, std::pair{"endFrame", "end_frame"},
                          std::pair{"incrementStep", "frame_increment"}}) {
    auto v = take(info, from);
    if (v && !info.contains(to)) info[to] = std::move(*v);
  }
  info["s3_scene_info_path"] = keys.scene_info_key;
  info["s3_analyze_path"] = keys.analyze_key;
  info["s3_file_list_path"] = keys.files_key;
  info["submitted_from"] = "plugin";

  auto out = compose_output_name(info);
  if (!out) {
    log::warn(kLogTarget,
              "render_output_file: sidecar outputNameFile/outputNameType unusable — falling back to the scene stem "
              "(extension-less output, B2503 shape)",
              {log::display("scene", scene_file)});
    out = stem;
  }
  r.render_output_file = kind == dcc::DccKind::houdini ? normalize_output_file_name(*out) : *out;
  r.scene_path = scene_key;
  r.space_prefix = space_prefix;
  if (kind == dcc::DccKind::max3ds) {
    r.type = "animation";
    r.gamma_correction = false;
  }
  r.use_cache_assets = true;
  r.dcc = kind;
  for (auto it = info.begin(); it != info.end(); ++it) r.extra[it.key()] = it.value();
  // The queue writes the typed priority as "priority"; the plug-in routes
  // read "render_priority".
  r.extra["render_priority"] = r.priority;
  return r;
}

}  // namespace pmf::submission
