/*
 * Finds the JSON sidecars beside a scene by its stem, reads them with a size limit and turns them
 * into values the submission can act on. The analyze and files readers put a failure into their
 * verdict as SidecarUnusable, whereas the scene_info reader throws CmdError. In each case file
 * access is kept apart from a parser that works on text alone. check_sidecar_agreement then takes
 * the three results and compares the ids they carry.
 */
#include "submission/sidecars.hpp"

#include <filesystem>
#include <stdexcept>

#include "bridge/json_file.hpp"
#include "command/cmd_error.hpp"
#include "platform/bounded_read.hpp"
#include "util/utf8.hpp"

namespace pmf::submission {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// None when the file does not exist; throws a text for other failures
// (a folder, a FIFO or another file that is not regular, one too large).
std::optional<std::string> read_text(const std::string& path) {
  auto read = platform::read_regular_file(path, bridge::kMaxSidecarBytes);
  if (auto* refused = std::get_if<platform::ReadRefusal>(&read)) {
    if (refused->kind == platform::ReadRefusal::Kind::missing) return std::nullopt;
    throw std::runtime_error(refused->text);
  }
  std::string& text = std::get<std::string>(read);
  // Checked ahead of parsing, so bad bytes are reported as a read error and not as a JSON syntax
  // error.
  if (!util::is_valid_utf8(text)) throw std::runtime_error("stream did not contain valid UTF-8");
  // `text` is a reference into the variant, so a plain return would copy the whole file; the move
  // avoids that.
  return std::move(text);
}

std::string_view skip_bom(std::string_view t) { return t.starts_with(kBom) ? t.substr(kBom.size()) : t; }

// A member of another type counts as missing: {"submission_id": 7} gives nullopt, the same as no
// member at all.
std::optional<std::string> text_member(const util::Json& doc, const char* key) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Meant for values already known not to be objects. The default covers the signed, unsigned and
// floating types, and an object would wrongly land there too.
const char* kind_name(const util::Json& v) {
  switch (v.type()) {
    case util::Json::value_t::null:
      return "null";
    case util::Json::value_t::boolean:
      return "a bool";
    case util::Json::value_t::string:
      return "a string";
    case util::Json::value_t::array:
      return "an array";
    default:
      return "a number";
  }
}

// `Verdict` must be a variant holding SidecarAbsent and SidecarUnusable. `parse` runs outside the
// try block, so it has to turn its own syntax errors into a verdict, as both parsers used here do.
template <class Verdict, class Parse>
Verdict read_sidecar(const std::string& path, const char* suffix, Parse parse) {
  std::optional<std::string> text;
  try {
    text = read_text(path);
  } catch (const std::exception& e) {
    return SidecarUnusable{std::string(suffix) + " read error: " + e.what()};
  }
  if (!text) return SidecarAbsent{};
  return parse(*text);
}

}  // namespace

std::string sidecar_stem(const std::string& scene_path) {
  fs::path p(scene_path);
  if (!p.has_filename()) return {};
  std::string name = p.filename().string();
  if (name == "." || name == "..") return {};
  // "shot.v2.ma" gives "shot.v2", and ".ma" stays ".ma" because a leading dot does not start an
  // extension. "dir/" has no file name and has already given an empty stem.
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string sibling_path(const std::string& scene_path, const std::string& name) {
  return fs::path(scene_path).replace_filename(name).string();
}

std::string files_sidecar_path(const std::string& scene_path) {
  return sibling_path(scene_path, sidecar_stem(scene_path) + "_files.json");
}

// Blocks on the first entry of a non-empty "error" array, whatever its shape, and failing that on
// the first FATAL finding nobody has overridden. Ids are kept only in the clear verdict, so a
// blocking one takes no part in the agreement check.
AnalyzeVerdict analyze_verdict_of(std::string_view text) {
  util::Json doc;
  try {
    doc = util::Json::parse(skip_bom(text));
  } catch (const std::exception& e) {
    return SidecarUnusable{std::string("_analyze.json parse error: ") + e.what()};
  }
  // Valid JSON that is not an object, such as [], holds no findings to look at and gives a clear
  // verdict without ids.
  if (!doc.is_object()) return AnalyzeClear{};
  if (auto it = doc.find("error"); it != doc.end() && it->is_array() && !it->empty()) {
    const util::Json& first = it->front();
    if (first.is_string()) return AnalyzeBlocking{first.get<std::string>()};
    if (first.is_object()) {
      if (auto m = text_member(first, "message")) return AnalyzeBlocking{*m};
    }
    return AnalyzeBlocking{"scene has blocking validation errors"};
  }
  if (auto it = doc.find("findings"); it != doc.end() && it->is_array()) {
    for (const util::Json& f : *it) {
      // The match is exact and case-sensitive; a finding with no severity, or one that is not a
      // string, is passed over.
      if (!f.is_object() || text_member(f, "severity") != std::optional<std::string>("FATAL")) continue;
      auto o = f.find("override");
      if (o != f.end() && o->is_object()) {
        auto ov = o->find("overridden");
        // Only the boolean true lifts a fatal finding. With "overridden" as "true" or 1 it still
        // blocks, and the loop goes on to later findings only after a real override.
        if (ov != o->end() && ov->is_boolean() && ov->get<bool>()) continue;
      }
      return AnalyzeBlocking{text_member(f, "detail").value_or("scene has a fatal validation error")};
    }
  }
  return AnalyzeClear{text_member(doc, "submission_id"), text_member(doc, "generated_at")};
}

FilesSidecar files_sidecar_of(std::string_view text) {
  util::Json doc;
  try {
    doc = util::Json::parse(skip_bom(text));
  } catch (const std::exception& e) {
    return SidecarUnusable{std::string("_files.json parse error: ") + e.what()};
  }
  // Once the text parses, the result is FilesPresent, even when "project_files" is missing or not
  // an array: `rows` is then empty. The rows are taken as they stand, with no check of their
  // shape.
  FilesPresent out;
  if (doc.is_object()) {
    if (auto it = doc.find("project_files"); it != doc.end() && it->is_array()) out.rows.assign(it->begin(), it->end());
    out.submission_id = text_member(doc, "submission_id");
    out.generated_at = text_member(doc, "generated_at");
  }
  return out;
}

// Stricter than the other two parsers: a byte-order mark, a syntax error or a document that is not
// an object all throw under the same code, with the path in the text.
util::Json scene_info_of(std::string_view text, const std::string& path) {
  util::Json doc;
  try {
    // Parsed exactly as stored: the parser would skip a byte-order mark.
    if (text.starts_with(kBom)) throw std::runtime_error("syntax error at byte 1: unexpected byte-order mark");
    doc = util::Json::parse(text);
  } catch (const std::exception& e) {
    throw command::CmdError(command::Code::render_scene_info_invalid,
                            "scene_info sidecar is not valid JSON (" + path + "): " + e.what());
  }
  if (!doc.is_object())
    throw command::CmdError(
        command::Code::render_scene_info_invalid,
        std::string("scene_info sidecar must be a JSON object, got ") + kind_name(doc) + " (" + path + ")");
  return doc;
}

AnalyzeVerdict read_analyze_sidecar(const std::string& scene_path) {
  return read_sidecar<AnalyzeVerdict>(sibling_path(scene_path, sidecar_stem(scene_path) + "_analyze.json"),
                                      "_analyze.json", analyze_verdict_of);
}

FilesSidecar read_files_sidecar(const std::string& scene_path) {
  return read_sidecar<FilesSidecar>(files_sidecar_path(scene_path), "_files.json", files_sidecar_of);
}

util::Json parse_scene_info_sidecar(const std::string& scene_path) {
  const std::string path = sibling_path(scene_path, sidecar_stem(scene_path) + "_scene_info.json");
  std::optional<std::string> text;
  try {
    text = read_text(path);
  } catch (const std::exception& e) {
    throw command::CmdError(command::Code::render_scene_info_invalid,
                            "scene_info sidecar unreadable (" + path + "): " + e.what());
  }
  // An absent file acts like "{}", the same content upload_sidecars sends in its place, and so
  // brings no ids to the agreement check.
  if (!text) return util::Json::object();
  return scene_info_of(*text, path);
}

std::optional<std::string> check_sidecar_agreement(const util::Json& scene_info, const FilesSidecar& files,
                                                   const AnalyzeVerdict& analyze) {
  // Null for an absent or unusable sidecar, and for a blocking analyze verdict. Its ids then count
  // as not given, which is no mismatch.
  const auto* f = std::get_if<FilesPresent>(&files);
  const auto* a = std::get_if<AnalyzeClear>(&analyze);
  auto check = [&](const char* key, std::optional<std::string> fv, std::optional<std::string> av,
                   const char* head) -> std::optional<std::string> {
    std::optional<std::string> sv = text_member(scene_info, key);
    std::vector<const std::string*> present;
    // Collects pointers to the values that are there; they point at `sv` and the by-value
    // parameters, so they hold for this call of the lambda only.
    for (const auto* v : {&sv, &fv, &av})
      if (*v) present.push_back(&**v);
    // Comparing neighbours is enough, as equality carries along the list. With "a" in scene_info,
    // nothing in files and "b" in analyze, the text ends in "scene_info=a files=? analyze=b". With
    // fewer than two values the loop does not run and there is no mismatch.
    for (std::size_t i = 1; i < present.size(); ++i) {
      if (*present[i - 1] != *present[i])
        return std::string(head) + ": scene_info=" + sv.value_or("?") + " files=" + fv.value_or("?") +
               " analyze=" + av.value_or("?");
    }
    return std::nullopt;
  };
  if (auto m = check("submission_id", f ? f->submission_id : std::nullopt, a ? a->submission_id : std::nullopt,
                     "sidecar submission_id mismatch"))
    return m;
  return check("generated_at", f ? f->generated_at : std::nullopt, a ? a->generated_at : std::nullopt,
               "sidecar generated_at mismatch (stale set)");
}

}  // namespace pmf::submission
