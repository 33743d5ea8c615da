#pragma once
// Scene enumerators: the 3D programs' own interpreters running our scripts
// (their output read line by line as it arrives), the Blender asset lister,
// and a streaming text scan of Maya ASCII scenes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dcc/submit/scene_refs.hpp"

namespace pmf::dcc {

struct EnumeratorLimits {
  std::chrono::milliseconds time_limit{std::chrono::minutes(20)};
  std::uint64_t max_output = 1ULL << 30;
  std::size_t max_refs = 1'000'000;
  std::size_t max_line = 1 << 20;  // a longer line is skipped like a malformed one
};

RefKind kind_of_type_word(std::string_view word);
// An interpreter's file line ("path", "type"); none for anything else.
std::optional<SceneRef> parse_json_line(std::string_view line);
// The asset lister's "path<TAB>type" line; none for an empty path.
std::optional<SceneRef> parse_tab_line(std::string_view line);

// Splits output into lines as it arrives (the same lines as splitting the
// whole output), skipping lines longer than `max_line`.
class LineSplitter {
 public:
  LineSplitter(std::size_t max_line, std::function<void(std::string_view)> on_line)
      : max_line_(max_line), on_line_(std::move(on_line)) {}
  void feed(std::string_view chunk);
  void finish();

 private:
  std::size_t max_line_;
  std::function<void(std::string_view)> on_line_;
  std::string pending_;
  bool skipping_ = false;
};

enum class OutputForm { json_lines, tab_lines };

// Runs the program and reads its references; throws when it cannot be
// started, does not end well (status, signal, time limit, output bound):
// references printed before such an end are not used.
std::vector<SceneRef> run_enumerator(const std::vector<std::string>& argv, OutputForm form,
                                     const EnumeratorLimits& limits);

// The Maya ASCII scan over lines in file order: a setAttr line belongs to
// the node created last, so the scan carries that node's type from line to
// line. Throws on text that is not UTF-8 or a match that hits its work limit.
class MayaAsciiScan {
 public:
  void line(std::string_view line);
  // Lines split at line feeds.
  void text(std::string_view text);
  std::vector<SceneRef> take() { return std::move(refs_); }

 private:
  std::string node_type_;
  std::vector<SceneRef> refs_;
};

// The Maya ASCII scan of a scene file; throws on a read failure and as
// MayaAsciiScan does.
std::vector<SceneRef> scan_maya_ascii(const std::string& scene_path);
// The same over text (fuzzed).
std::vector<SceneRef> scan_maya_ascii_text(std::string_view text);

// Folders named by "…Dir<n>=<folder>" lines of 3ds Max settings files
// (UTF-16 little-endian).
std::vector<std::string> max_settings_folders(std::string_view bytes);

enum class ScriptKind { maya, max, blender, houdini, c4d };
std::string_view enum_script_name(ScriptKind kind);
std::string_view enum_script_text(ScriptKind kind);
// The interpreter's arguments after its path, as the table orders them.
std::vector<std::string> enum_script_args(ScriptKind kind, const std::string& script, const std::string& scene);

std::unique_ptr<SceneEnumerator> make_script_enumerator(ScriptKind kind, std::string program,
                                                        EnumeratorLimits limits = {},
                                                        std::vector<std::string> settings_files = {});
std::unique_ptr<SceneEnumerator> make_batch_enumerator(std::string program, EnumeratorLimits limits = {});
std::unique_ptr<SceneEnumerator> make_maya_ascii_enumerator();

}  // namespace pmf::dcc
