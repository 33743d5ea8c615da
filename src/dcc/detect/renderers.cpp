/*
 * Works out which renderers an installation has, and their versions where uninstall entries or a
 * module file tell them. A base list comes from the environment and the install folder; for 3ds
 * Max, Maya and Cinema 4D the year in the version then drives lookups whose results are merged
 * into it by name. Uninstall entries are matched by token groups on the lower-cased display name
 * and ranked by how exactly they name the year, then by version. The list is also turned into JSON
 * text for storage and read back from it.
 */
#include "dcc/detect/renderers.hpp"

#include <charconv>
#include <limits>

#include "dcc/versions.hpp"
#include "platform/windows_paths.hpp"
#include "util/json.hpp"
#include "util/unicode_case.hpp"
#include "util/unicode_trim.hpp"

namespace pmf::dcc::detect {

namespace {

namespace fs = std::filesystem;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Every group needs a hit, and one token is enough for a group: with kVrayMax, "v-ray 6 for 3ds
// max 2024" matches, while "v-ray 6 for maya 2024" fails on the second group. The name must
// already be lower-cased.
bool matches_groups(const std::string& lowered, const TokenGroups& groups) {
  for (const auto& g : groups) {
    bool any = false;
    for (auto t : g)
      if (lowered.find(t) != std::string::npos) {
        any = true;
        break;
      }
    if (!any) return false;
  }
  return true;
}

struct YearToken {
  std::size_t at;
  std::uint32_t year;
};

// Finds standalone years from 2000 to 2099. "max2024" and "2024.1" count, because a letter before
// or a dot after is allowed; "12024", "20245", "2024a" and "6.2024" do not, being parts of longer
// numbers, words or versions.
std::vector<YearToken> year_tokens(const std::string& s) {
  std::vector<YearToken> out;
  for (std::size_t i = 0; i + 4 <= s.size(); ++i) {
    if (s[i] != '2' || s[i + 1] != '0' || !is_digit(s[i + 2]) || !is_digit(s[i + 3])) continue;
    if (i > 0 && (is_digit(s[i - 1]) || s[i - 1] == '.')) continue;
    if (i + 4 < s.size() && (is_digit(s[i + 4]) || is_alpha(s[i + 4]))) continue;
    out.push_back(YearToken{i, static_cast<std::uint32_t>(std::stoul(s.substr(i, 4)))});
  }
  return out;
}

// The years a name stands for, ranges of at most ten years filled in.
std::vector<std::uint32_t> name_years(const std::string& lowered) {
  const auto tokens = year_tokens(lowered);
  std::vector<std::uint32_t> years;
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    years.push_back(tokens[k].year);
    if (k + 1 == tokens.size()) break;
    const auto& a = tokens[k];
    const auto& b = tokens[k + 1];
    const std::string between = util::trim_unicode_ws(lowered.substr(a.at + 4, b.at - a.at - 4));
    // Only a lone dash between two rising years makes a range. "2022-2025" pushes 2022, then fills
    // in 2023 and 2024; 2025 is added by the next round. With a wider gap or other text between
    // them, just the two named years count.
    if ((between == "-" || between == "\xE2\x80\x93" || between == "\xE2\x80\x94") && a.year < b.year &&
        b.year - a.year <= 10)
      for (std::uint32_t y = a.year + 1; y < b.year; ++y) years.push_back(y);
  }
  return years;
}

// The version text up to its first "." as a whole u32 ("+" allowed).
std::optional<std::uint32_t> version_year(std::string_view version) {
  std::string_view head = version.substr(0, version.find('.'));
  // std::from_chars does not accept a leading "+", so one is removed first.
  if (!head.empty() && head.front() == '+') head.remove_prefix(1);
  if (head.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(head.data(), head.data() + head.size(), v);
  // The whole head must be digits that fit 32 bits: "2024.2" gives 2024, while "unknown" and
  // "2024a" give none.
  if (ec != std::errc() || p != head.data() + head.size()) return std::nullopt;
  return v;
}

fs::path join(fs::path base, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) base /= std::string(p);
  return base;
}

// Names stay unique in the list. A known version is kept and a missing one is filled in: a base
// "vray" without version merged with "vray" 6.20 becomes 6.20 in its old position.
void merge(std::vector<RendererInstall>& list, RendererInstall add) {
  for (auto& r : list)
    if (r.name == add.name) {
      if (!r.version) r.version = std::move(add.version);
      return;
    }
  list.push_back(std::move(add));
}

std::optional<std::string> arnold_from_module_file(const DccHost& host, const fs::path& file) {
  std::string text;
  try {
    text = host.files().read_file(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto m = mtoa_mod_regex().first_match(text);
  // The captured word must start with a digit, so other text after "mtoa" is not reported as a
  // version.
  if (!m || m->size() < 2 || !(*m)[1] || (*m)[1]->empty() || !is_digit((*m)[1]->front())) return std::nullopt;
  return *(*m)[1];
}

// Each lookup pairs a renderer with its host application, which keeps a Maya build of V-Ray from
// counting for 3ds Max. Tokens must be lower case; alternatives in one group cover the different
// spellings.
const TokenGroups kVrayMax = {{"v-ray", "vray"}, {"3dsmax", "3ds max"}};
const TokenGroups kCoronaMax = {{"corona"}, {"3dsmax", "3ds max"}};
const TokenGroups kArnoldMax = {{"maxtoa"}, {"3dsmax", "3ds max"}};
const TokenGroups kVrayMaya = {{"v-ray", "vray"}, {"maya"}};
const TokenGroups kArnoldMaya = {{"mtoa"}, {"maya"}};
const TokenGroups kVrayC4d = {{"v-ray", "vray"}, {"cinema 4d"}};
const TokenGroups kCoronaC4d = {{"corona"}, {"cinema 4d"}};
const TokenGroups kArnoldC4d = {{"c4dtoa"}, {"cinema 4d"}};

}  // namespace

std::vector<RendererInstall> detect_renderers(const DccHost& host, DccKind kind, const fs::path& folder) {
  std::vector<RendererInstall> list;
  auto& files = host.files();
  bool redshift = false;
  // A variable that points to a missing folder does not count, and the fixed folder is then tried.
  if (auto v = platform::env_unicode(host.env, "REDSHIFT_COREDATAPATH"); v && files.exists(*v)) redshift = true;
  if (!redshift)
    if (auto fixed = platform::windows_fixed_path("C:\\ProgramData\\Redshift", host.env); fixed && files.exists(*fixed))
      redshift = true;
  if (redshift) list.push_back({"redshift", std::nullopt});
  switch (kind) {
    case DccKind::max3ds:
      // 3ds Max gets nothing here beyond Redshift; its other renderers come from
      // installation_renderers.
      break;
    case DccKind::maya:
      if (files.exists(join(folder, {"vray", "plug-ins", "vrayformaya.mll"})) ||
          files.exists(join(folder, {"vray", "plug-ins", "vrayformaya.bundle"})))
        list.push_back({"vray", std::nullopt});
      break;
    case DccKind::blender:
      // Listed without looking into the folder, as are the entries of Cinema 4D and Houdini below.
      list.push_back({"cycles", std::nullopt});
      list.push_back({"eevee", std::nullopt});
      break;
    case DccKind::cinema4d:
      list.push_back({"standard", std::nullopt});
      list.push_back({"physical", std::nullopt});
      break;
    case DccKind::houdini:
      list.push_back({"karma", std::nullopt});
      break;
  }
  return list;
}

std::vector<RendererInstall> installation_renderers(const DccHost& host, DccKind kind, std::string_view version,
                                                    const fs::path& install_path,
                                                    const std::vector<UninstallEntry>& entries,
                                                    const RendererProbePaths& paths) {
  std::vector<RendererInstall> list = detect_renderers(host, kind, install_path);
  if (kind == DccKind::blender || kind == DccKind::houdini) return list;
  const auto year = version_year(version);
  // Without a year neither the entries nor the year-named folders can be matched, so the base list
  // is the whole answer.
  if (!year) return list;
  const std::string y = std::to_string(*year);
  auto& files = host.files();
  std::vector<RendererInstall> adds;
  // No version means no matching entry, and the renderer is then not added. Corona and
  // module-found Arnold bypass this, as a file or folder already shows their presence.
  auto add_if = [&](const char* name, std::optional<std::string> v) {
    if (v) adds.push_back({name, std::move(v)});
  };
  if (kind == DccKind::max3ds) {
    add_if("vray", year_matched_uninstall_version(entries, kVrayMax, *year));
    bool corona = files.exists(install_path / "Plugins" / ("CoronaMax" + y + ".dlr"));
    if (paths.program_files &&
        files.exists(
            join(*paths.program_files, {"Chaos", "Corona", "Corona Renderer for 3ds Max", y, "Corona_Release.dll"})))
      corona = true;
    // Presence is settled by the files; the version comes from the best matching entry whatever
    // year it names, and may be none.
    if (corona) adds.push_back({"corona", best_uninstall_version(entries, kCoronaMax)});
    add_if("arnold", year_matched_uninstall_version(entries, kArnoldMax, *year));
  } else if (kind == DccKind::maya) {
    add_if("vray", year_matched_uninstall_version(entries, kVrayMaya, *year));
    const auto u = year_matched_uninstall_version(entries, kArnoldMaya, *year);
    std::optional<fs::path> module;
    // The shared module folder is tried before the user's own, for example "Autodesk
    // Shared\Modules\Maya\2024\mtoa.mod".
    if (paths.common_files) {
      fs::path c = join(*paths.common_files, {"Autodesk Shared", "Modules", "Maya", y, "mtoa.mod"});
      if (files.exists(c)) module = c;
    }
    if (!module && paths.maya_app_dir) {
      fs::path c = join(*paths.maya_app_dir, {y, "modules", "mtoa.mod"});
      if (files.exists(c)) module = c;
    }
    // An uninstall version wins, and the module file is read only without one. If it cannot be
    // read or parsed, Arnold is still listed, without a version.
    if (u)
      adds.push_back({"arnold", u});
    else if (module)
      adds.push_back({"arnold", arnold_from_module_file(host, *module)});
  } else if (kind == DccKind::cinema4d) {
    add_if("vray", year_matched_uninstall_version(entries, kVrayC4d, *year));
    if (files.exists(join(install_path, {"plugins", "Corona"})))
      adds.push_back({"corona", best_uninstall_version(entries, kCoronaC4d)});
    add_if("arnold", year_matched_uninstall_version(entries, kArnoldC4d, *year));
  }
  for (auto& a : adds) merge(list, std::move(a));
  return list;
}

std::optional<std::string> year_matched_uninstall_version(const std::vector<UninstallEntry>& entries,
                                                          const TokenGroups& groups, std::uint32_t year) {
  std::optional<std::string> best;
  bool best_exact = false;
  std::vector<std::uint64_t> best_key;
  for (const auto& e : entries) {
    const std::string lowered = util::unicode_lower(e.display_name);
    if (!matches_groups(lowered, groups)) continue;
    const auto years = name_years(lowered);
    // An entry is exact when the wanted year is the only one it names. For 2024, "V-Ray for 3ds
    // Max 2024" is exact and "V-Ray for 3ds Max 2022-2024" is merely a match.
    bool has = false, exact = !years.empty();
    for (auto y : years) {
      if (y == year) has = true;
      if (y != year) exact = false;
    }
    std::string v = util::trim_unicode_ws(e.display_version);
    if (!has || v.empty()) continue;
    auto key = version_key(v);
    // Pairs compare the exact flag first, so an exact entry with version 6.1 beats a range entry
    // with 6.2. Using >= lets the later entry win a tie.
    if (!best || std::pair(exact, key) >= std::pair(best_exact, best_key)) {
      best = std::move(v);
      best_exact = exact;
      best_key = std::move(key);
    }
  }
  return best;
}

std::optional<std::string> best_uninstall_version(const std::vector<UninstallEntry>& entries,
                                                  const TokenGroups& groups) {
  std::optional<std::string> best;
  std::vector<std::uint64_t> best_key;
  for (const auto& e : entries) {
    if (!matches_groups(util::unicode_lower(e.display_name), groups)) continue;
    std::string v = util::trim_unicode_ws(e.display_version);
    // An entry without a version cannot answer the lookup, even if its name matches.
    if (v.empty()) continue;
    auto key = version_key(v);
    if (!best || key >= best_key) {
      best = std::move(v);
      best_key = std::move(key);
    }
  }
  return best;
}

std::string serialize_renderer_list(const std::vector<RendererInstall>& list) {
  util::OrderedJson a = util::OrderedJson::array();
  for (const auto& r : list) {
    util::OrderedJson o;
    o["name"] = r.name;
    // The version key is written even when unknown, as null, so each record has both fields.
    o["version"] = r.version ? util::OrderedJson(*r.version) : util::OrderedJson(nullptr);
    a.push_back(std::move(o));
  }
  try {
    return a.dump();
  } catch (const std::exception&) {
    // A list that cannot be written as JSON is stored as an empty array, which parse_renderer_list
    // accepts.
    return "[]";
  }
}

std::vector<RendererInstall> parse_renderer_list(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value, which fails the array test
  // below.
  util::Json v = util::Json::parse(text, nullptr, false);
  std::vector<RendererInstall> out;
  if (!v.is_array()) return {};
  for (const auto& e : v) {
    if (!e.is_object()) return {};
    auto n = e.find("name");
    if (n == e.end() || !n->is_string()) return {};
    RendererInstall r{n->get<std::string>(), std::nullopt};
    // A missing version reads like null. Any other non-string version, such as 6, rejects the
    // whole list, including records already read.
    if (auto ver = e.find("version"); ver != e.end() && !ver->is_null()) {
      if (!ver->is_string()) return {};
      r.version = ver->get<std::string>();
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Group 1 is the word after "mtoa": "+ MAYAVERSION:2024 mtoa 5.3.4 C:/arnold" gives "5.3.4". The
// pattern is compiled once, on first use.
const util::Regex& mtoa_mod_regex() {
  static const util::Regex re(R"((?m)^\+\s+(?:\S+\s+)*?mtoa\s+(\S+))", /*multiline=*/true);
  return re;
}

const util::Regex& maya_scene_renderer_regex() {
  // The "re" delimiter is needed because the pattern itself contains )" and would otherwise end
  // the literal early. An empty renderer name does not match.
  static const util::Regex re(R"re(setAttr\s+"\.currentRenderer"\s+-type\s+"string"\s+"([^"]+)")re");
  return re;
}

}  // namespace pmf::dcc::detect
