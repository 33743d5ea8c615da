// The registry stand-in and its value rule, the Windows path texts, the
// process list and the known folders of this platform.
#include <gtest/gtest.h>

#include "platform/process_list.hpp"
#include "platform/registry.hpp"
#include "platform/windows_paths.hpp"
#include "support/dcc_sandbox.hpp"
#include "util/error.hpp"

using namespace pmf;
using namespace pmf::platform;
using nlohmann::json;
using pmf::test::DccSandbox;
using namespace std::literals;

namespace {

// Writes each unit low byte first, so u"a" (0x0061) becomes the bytes 61 00. The result is a byte
// buffer, not text: NULs count towards its size. Callers pass sv literals because a view made from
// a plain pointer would stop at the first NUL and lose the terminators under test.
std::string utf16le(std::u16string_view s) {
  std::string out;
  for (char16_t u : s) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

// Collects the names in enumeration order by raising the index until the key reports the end. A
// failed entry becomes "<error>" and the walk goes on, so the entries behind it are still checked.
// The loop has no bound of its own and relies on the key reporting the end at some index.
std::vector<std::u16string> subkeys(RegistryKey& k) {
  std::vector<std::u16string> out;
  for (std::uint32_t i = 0;; ++i) {
    auto s = k.subkey_at(i);
    if (s.kind == RegSubkey::Kind::end) return out;
    out.push_back(s.kind == RegSubkey::Kind::error ? u"<error>" : s.name);
  }
}

}  // namespace

TEST(RegistryValues, TextRuleByTypeAndData) {
  struct Case {
    std::uint32_t type;
    std::string data;
    // nullopt means that the type has no text form, which is not the same as an empty text: REG_SZ
    // without data gives "", while REG_BINARY gives nullopt even when its bytes would read as
    // text.
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {reg_type::sz, utf16le(u"C:\\Maya\0"sv), "C:\\Maya"},
      {reg_type::sz, utf16le(u"a\0\0\0"sv), "a"},                                     // every trailing NUL goes
      {reg_type::sz, utf16le(u"a\0b\0"sv), std::string("a\0b", 3)},                   // an inner NUL stays in REG_SZ
      {reg_type::expand_sz, utf16le(u"%ProgramFiles%\\X\0"sv), "%ProgramFiles%\\X"},  // left unexpanded
      {reg_type::multi_sz, utf16le(u"one\0two\0\0"sv), "one\ntwo"},
      {reg_type::sz, utf16le(u"\xD800x\0"sv), "\xEF\xBF\xBDx"},  // an unpaired surrogate
      {reg_type::sz, utf16le(u"\xE9t\xE9\0"sv), "\xC3\xA9t\xC3\xA9"},
      {reg_type::sz, utf16le(u"ab"sv) + "c", "ab"},  // an odd trailing byte is no code unit
      {reg_type::sz, "", ""},
      {reg_type::dword, std::string("\x01\0\0\0", 4), std::nullopt},
      {reg_type::binary, utf16le(u"text\0"sv), std::nullopt},
      {reg_type::none, "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(registry_value_text(c.type, c.data), c.text) << c.type;
}

TEST(RegistryStandIn, KeysValuesOrderCaseAndFaults) {
  DccSandbox box;
  // Each hive holds a list of keys whose names may be whole paths. The _utf16 fields take hex code
  // units, so a name or value can hold an unpaired surrogate, which valid UTF-8 cannot carry.
  // fail_open and fail_enum plant faults on single subkeys.
  box.set_registry(json{{"HKLM",
                         {{{"name", "SOFTWARE\\Vendor"},
                           {"values",
                            {{{"name", "InstallDir"}, {"type", "REG_SZ"}, {"data", "C:\\V"}},
                             {{"name", "Multi"}, {"type", "REG_MULTI_SZ"}, {"data", json::array({"a", "b"})}},
                             {{"name", "Raw"}, {"type", "REG_SZ"}, {"data_utf16", "0061 d800"}},
                             {{"name", "Count"}, {"type", "REG_DWORD"}, {"data", 7}}}},
                           {"keys",
                            {{{"name", "Zeta"}},
                             {{"name", "alpha"}, {"fail_open", true}},
                             {{"name", "Broken"}, {"fail_enum", true}},
                             {{"name_utf16", "0062 dc00"}},
                             {{"name", "Deep\\Deeper"}}}}}}},
                        {"HKCU", {{{"name", "SOFTWARE\\Mine"}}}}});
  auto& reg = *box.registry;
  auto k = reg.open(RegHive::local_machine, "software\\VENDOR");  // names compare without case
  // An ASSERT, because the lines below dereference k and must not run without it.
  ASSERT_TRUE(k);
  // The order is that of the JSON, not alphabetical. alpha is listed although it cannot be opened,
  // Broken yields an error entry without ending the walk, and Deep\Deeper shows only its first
  // part, since Deeper lies one level down.
  EXPECT_EQ(subkeys(*k),
            (std::vector<std::u16string>{u"Zeta", u"alpha", u"<error>", std::u16string(u"b\xDC00"), u"Deep"}));
  auto v = k->value("installdir");
  ASSERT_TRUE(v);
  EXPECT_EQ(registry_value_text(v->type, v->data), "C:\\V");
  EXPECT_EQ(registry_value_text(k->value("Multi")->type, k->value("Multi")->data), "a\nb");
  // The units 0061 d800 become "a" and U+FFFD, the same replacement that raw data gets in the rule
  // above.
  EXPECT_EQ(registry_value_text(k->value("Raw")->type, k->value("Raw")->data), "a\xEF\xBF\xBD");
  EXPECT_EQ(k->value("Count")->type, reg_type::dword);
  EXPECT_FALSE(k->value("Missing"));
  // Being listed does not mean that a key opens: this name came out of the enumeration above.
  EXPECT_FALSE(reg.open(RegHive::local_machine, "SOFTWARE\\Vendor\\alpha"));
  EXPECT_TRUE(reg.open(RegHive::local_machine, "SOFTWARE\\Vendor\\Deep\\Deeper"));
  EXPECT_FALSE(reg.open(RegHive::local_machine, "SOFTWARE\\Mine"));  // that one is in HKCU
  EXPECT_TRUE(reg.open(RegHive::current_user, "SOFTWARE\\Mine"));

  // These faults are added by call instead of by the JSON. Index 0 is the place of Zeta in the
  // enumeration.
  box.registry->fail_subkey("SOFTWARE\\Vendor", 0);
  box.registry->fail_value("SOFTWARE\\Vendor", "Multi");
  box.registry->fail_open("SOFTWARE\\Vendor\\Zeta");
  auto again = reg.open(RegHive::local_machine, "SOFTWARE\\Vendor");
  EXPECT_EQ(again->subkey_at(0).kind, RegSubkey::Kind::error);
  EXPECT_FALSE(again->value("Multi"));
  EXPECT_FALSE(reg.open(RegHive::local_machine, "SOFTWARE\\Vendor\\Zeta"));
  // The record of opened paths includes attempts that failed, as the one just above did.
  EXPECT_EQ(box.registry->opened().back(), "SOFTWARE\\Vendor\\Zeta");

  // No file: an empty registry.
  EXPECT_FALSE(make_json_file_registry(box.path("absent.json"))->open(RegHive::local_machine, "SOFTWARE"));
  EXPECT_FALSE(make_json_file_registry("")->open(RegHive::local_machine, "SOFTWARE"));
}

TEST(WindowsPathTexts, Rules) {
  EXPECT_EQ(trim_trailing_backslashes("C:\\Program Files\\Autodesk\\Maya2024\\\\"),
            "C:\\Program Files\\Autodesk\\Maya2024");
  // Only backslashes are trimmed; a forward slash stays even after a drive letter.
  EXPECT_EQ(trim_trailing_backslashes("C:/x/"), "C:/x/");

  using V = std::vector<std::string>;
  // Quotes keep a semicolon inside an entry and are then dropped, and the empty entry between two
  // semicolons is skipped, so three entries remain.
  EXPECT_EQ(split_path_list_windows("C:\\a;\"C:\\b;c\";;D:\\d"), (V{"C:\\a", "C:\\b;c", "D:\\d"}));
  EXPECT_EQ(split_path_list_windows("\"C:\\Program Files\"\\bin"), (V{"C:\\Program Files\\bin"}));
  // Empty entries are dropped here too, although a POSIX shell reads an empty PATH entry as the
  // current directory.
  EXPECT_EQ(split_path_list_posix("/usr/bin::/opt/maya/bin:"), (V{"/usr/bin", "/opt/maya/bin"}));

  for (auto* yes : {"bin", "BIN", "Bin"}) EXPECT_TRUE(is_bin_component(yes)) << yes;
  // The whole component has to match. The last text holds a dotless i (U+0131), whose Unicode
  // upper case is I, so it would pass if case were folded beyond ASCII.
  for (auto* no : {"bin2", "sbin", "", "b\xC4\xB1n"}) EXPECT_FALSE(is_bin_component(no)) << no;

  const std::pair<const char*, const char*> win_names[] = {
      {"C:\\Apps\\Maya2024\\", "Maya2024"},
      {"C:\\Apps\\Maya2024\\.", "Maya2024"},
      {"C:/Apps/Blender 4.2", "Blender 4.2"},
      {"C:\\Apps\\..", ""},
      {"D:\\", ""},
      {"D:", ""},
      {"\\\\server\\share\\", ""},
      {"\\\\server\\share\\Houdini 20.5", "Houdini 20.5"},
      {"Maya2024", "Maya2024"},
      {"", ""},
  };
  // A final "." is skipped, but ".." gives no name instead of being resolved. A drive or a bare
  // \\server\share is a root and has no name either.
  for (auto [in, out] : win_names) EXPECT_EQ(folder_name_windows(in), out) << in;
  const std::pair<const char*, const char*> posix_names[] = {
      {"/opt/Maya2024/", "Maya2024"}, {"/opt/Maya2024/./", "Maya2024"}, {"/opt/..", ""}, {"/", ""}, {"a\\b", "a\\b"},
  };
  // A backslash is an ordinary character here, so a\b is one name.
  for (auto [in, out] : posix_names) EXPECT_EQ(folder_name_posix(in), out) << in;

  for (auto* yes : {"C:\\maya", "c:/maya", "\\\\server\\share\\maya", "\\\\?\\C:\\maya"})
    EXPECT_TRUE(is_absolute_windows(yes)) << yes;
  // C:maya depends on the current folder of the drive and \maya on the current drive, so neither
  // is absolute.
  for (auto* no : {"maya", "C:maya", "\\maya", "/maya", ""}) EXPECT_FALSE(is_absolute_windows(no)) << no;
  EXPECT_TRUE(is_absolute_posix("/home/u/maya"));
  EXPECT_FALSE(is_absolute_posix("home/u/maya"));

  EXPECT_TRUE(same_path_text("C:\\A\\B\\", "C:/A/./B"));
  EXPECT_TRUE(same_path_text("/tmp/x/", "/tmp/x"));
  // Separators, "." and trailing slashes are evened out, but letter case still counts, even for
  // drive paths.
  EXPECT_FALSE(same_path_text("C:\\A\\B", "C:\\a\\b"));
  EXPECT_FALSE(same_path_text("/tmp/x", "tmp/x"));
}

TEST(WindowsPathTexts, FixedFoldersBelowTheWindowsRoot) {
  Environment env;
  EXPECT_FALSE(windows_fixed_path("C:\\Program Files", env));
  env["PMF_WINDOWS_ROOT"] = "/w";
  // The drive letter becomes a folder below the root: C:\X maps to /w/C/X. A lower-case letter is
  // raised, as the next check shows, so both spellings reach one folder.
  EXPECT_EQ(windows_fixed_path("C:\\Program Files\\Common Files", env),
            std::filesystem::path("/w/C/Program Files/Common Files"));
  EXPECT_EQ(windows_fixed_path("c:\\ProgramData\\Redshift", env), std::filesystem::path("/w/C/ProgramData/Redshift"));
}

TEST(WindowsPathTexts, EnvironmentViewTellsInvalidUnicode) {
  Environment env{{"GOOD", "C:\\x"}, {"BAD", "\xFF\xFE"}};
  EXPECT_EQ(env_unicode(env, "GOOD"), "C:\\x");
  // An invalid value and an unset one both give nothing here; env_raw still returns the bytes of
  // the invalid one.
  EXPECT_FALSE(env_unicode(env, "BAD"));
  EXPECT_EQ(env_raw(env, "BAD"), "\xFF\xFE");
  EXPECT_FALSE(env_unicode(env, "UNSET"));
}

TEST(KnownFolderLookups, XdgStandInsAndUnavailableFolders) {
  Environment env{{"PMF_DATA_HOME", "/data"}, {"HOME", "/home/u"}};
  auto l = xdg_known_folder_lookup(env);
  // PMF_DATA_HOME takes precedence: the profile is /data/home although HOME is set to /home/u.
  EXPECT_EQ(l->folder(KnownFolderId::profile), std::filesystem::path("/data/home"));
  EXPECT_EQ(l->folder(KnownFolderId::documents), std::filesystem::path("/data/Documents"));
  EXPECT_EQ(l->folder(KnownFolderId::roaming_app_data), std::filesystem::path("/data/config"));
  EXPECT_EQ(l->folder(KnownFolderId::local_app_data), std::filesystem::path("/data/data"));
  EXPECT_FALSE(xdg_known_folder_lookup(Environment{{"HOME", "relative"}})->folder(KnownFolderId::profile));
  // Wraps the lookup and hides only the listed folders; other requests still reach l.
  auto without = known_folders_without(l, {KnownFolderId::profile});
  EXPECT_FALSE(without->folder(KnownFolderId::profile));
  EXPECT_TRUE(without->folder(KnownFolderId::documents));
}

TEST(ProcessSnapshot, ListsThisProcessAndInjectedFailures) {
  auto names = machine_process_list()->executable_names();
  // Depends on the test executable being named test_detect.
  EXPECT_NE(std::find(names.begin(), names.end(), "test_detect"), names.end());
  FaultyProcessList faulty;
  int hooked = 0;
  faulty.set_hook([&](int n) { hooked = n; });
  EXPECT_FALSE(faulty.executable_names().empty());
  faulty.fail_snapshots(true);
  EXPECT_THROW(faulty.executable_names(), pmf::util::Error);
  // The failing call still reaches the hook and is counted, so one good and one failing snapshot
  // make two.
  EXPECT_EQ(hooked, 2);
  EXPECT_EQ(faulty.snapshots(), 2);
}

TEST(FileSystemSeam, LinksAreRemovedNotEnteredAndFaultsApply) {
  DccSandbox box;
  auto outside = box.file("outside/keep.txt", "x");
  box.dir("tree/sub");
  // The link leads out of the tree. A removal that followed it would delete keep.txt, which the
  // last check of this block looks for.
  std::filesystem::create_directory_symlink(outside.parent_path(), box.path("tree/sub/link"));
  auto& fs = *box.fs;
  fs.remove_all(box.path("tree"));
  EXPECT_FALSE(std::filesystem::exists(box.path("tree")));
  EXPECT_TRUE(std::filesystem::exists(outside));

  fs.write_file_atomic(box.path("a.json"), "{}");
  EXPECT_EQ(DccSandbox::read(box.path("a.json")), "{}");
  fs.fail(FaultyFileSystem::Op::rename, box.path("a.json"), EBUSY, 1);
  try {
    fs.rename(box.path("a.json"), box.path("b.json"));
    // Reached only if rename returns normally; without it a missing fault would go unnoticed.
    ADD_FAILURE() << "no failure";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EBUSY);
  }
  fs.rename(box.path("a.json"), box.path("b.json"));  // the rule applied once
  fs.panic(FaultyFileSystem::Op::metadata, box.path("b.json"));
  // An injected panic surfaces as std::logic_error, unlike the std::system_error of an injected
  // failure, so tests can tell the two apart.
  EXPECT_THROW(fs.metadata(box.path("b.json")), std::logic_error);
  fs.fail(FaultyFileSystem::Op::metadata, box.path("c"));
  EXPECT_FALSE(fs.metadata(box.path("c")));
  EXPECT_THROW(fs.read_file(box.path("nothing")), std::system_error);
  EXPECT_THROW(fs.list(box.path("nothing")), std::system_error);
}
