// Texts the plug-ins write beside a scene and the file names a scene
// references: every reader answers for any input, and a sequence pattern
// compiles and matches its own name with digits in each placeholder.
#include <cstdint>
#include <string>
#include <string_view>

#include "command/cmd_error.hpp"
#include "fuzz_check.hpp"
#include "submission/enumerate.hpp"
#include "submission/manifest.hpp"
#include "submission/sequence.hpp"
#include "submission/sidecars.hpp"
#include "util/regex.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pmf::submission;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)analyze_verdict_of(text);
  auto files = files_sidecar_of(text);
  try {
    (void)scene_info_of(text, "/x_scene_info.json");
  } catch (const std::exception&) {
  }
  (void)check_sidecar_agreement(pmf::util::Json::object(), files, AnalyzeClear{});

  // Manifest rows: every refusal is the not-packaged kind; keys stay under the prefix.
  if (auto* present = std::get_if<FilesPresent>(&files)) {
    try {
      (void)read_files_manifest_rows(present->rows);
    } catch (const pmf::command::CmdError& e) {
      PMF_FUZZ_CHECK(e.code == pmf::command::Code::render_not_packaged);
    }
    (void)manifest_is_content_addressed(present->rows);
    try {
      auto plan = plan_from_files_manifest(present->rows, "/nonexistent-pmf-fuzz/scene.mb", "u7/");
      for (const auto& e : plan.entries) PMF_FUZZ_CHECK(e.key.rfind("u7/", 0) == 0);
    } catch (const pmf::command::CmdError& e) {
      PMF_FUZZ_CHECK(e.code == pmf::command::Code::render_not_packaged);
    }
  }

  // Interpreter output, the Maya ASCII scan and 3ds Max settings files.
  std::size_t whole = 0;
  LineSplitter lines(1 << 20, [&](std::string_view l) {
    ++whole;
    if (auto r = parse_json_line(l)) PMF_FUZZ_CHECK(!r->path.empty());
    if (auto r = parse_tab_line(l)) PMF_FUZZ_CHECK(!r->path.empty());
  });
  for (std::size_t at = 0; at < size; at += 7) lines.feed(text.substr(at, 7));
  lines.finish();
  try {
    (void)scan_maya_ascii_text(text);
  } catch (const std::exception&) {
  }
  for (const auto& f : max_settings_folders(text)) PMF_FUZZ_CHECK(!f.empty());

  if (size > 4096 || !pmf::util::is_valid_utf8(text)) return 0;
  const auto holders = sequence_placeholders(text);
  const auto pattern = sequence_pattern(text);
  PMF_FUZZ_CHECK(pattern.has_value() == !holders.empty());
  if (!pattern) return 0;
  PMF_FUZZ_CHECK(pattern->front() == '^' && pattern->back() == '$');
  std::string member;
  std::size_t at = 0;
  for (const auto& h : holders) {
    if (h.width > 4096) return 0;  // past the library's repeat limit
    member.append(text.substr(at, h.begin - at));
    member.append(h.width ? h.width : 4, '7');
    at = h.end;
  }
  member.append(text.substr(at));
  auto re = compile_sequence_pattern(*pattern);
  PMF_FUZZ_CHECK(re->matches(member));
  PMF_FUZZ_CHECK(!re->matches(member + "\n"));
  return 0;
}
