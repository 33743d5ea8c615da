// Notification preferences: strict writes, tolerant reads, the driver's gate.
#include "notify/prefs.hpp"

#include <gtest/gtest.h>

#include <map>

#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "unit/bell/bell_fixture.hpp"
#include "unit/realtime/realtime_fixture.hpp"

namespace pmf::notify {
namespace {

using Stored = std::map<std::string, std::optional<std::string>>;
using Kinds = std::optional<std::vector<std::string>>;

// The arguments of notify_prefs_set. An absent member leaves its stored key alone, so absent kinds
// differ from an empty list, which is stored as "".
struct SetCall {
  std::optional<bool> enabled;
  Kinds kinds;
  std::optional<bool> asked;
};

struct Case {
  const char* name;
  Stored seed;
  std::optional<SetCall> set;  // none: notify_prefs_get
  std::string answer;          // the JSON answer, or "code: message"
  Stored after;                // keys checked afterwards (none: no row)
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The answer when no key is stored: off, not asked, and all three kinds. A missing notify_kinds
// row thus means every kind, while an empty one means none.
const char* kAll = R"({"enabled":false,"asked":false,"kinds":["failed","completed","marda"]})";

// Writes take exact kind names only, drop duplicates and store a fixed order: completed, failed,
// completed becomes "failed,completed". Reads ignore case, skip unknown words and accept commas,
// semicolons and blanks, so "Completed; MARDA,,x  FAILED" yields all three. Flags are stored as 1
// or 0, but a read also takes " yes " as true.
const Case kCases[] = {
    {"nothing stored", {}, std::nullopt, kAll, {{"notify_enabled", std::nullopt}}},
    {"a kinds list is stored canonical",
     {},
     SetCall{std::nullopt, Kinds({"completed", "failed", "completed"}), {}},
     R"({"enabled":false,"asked":false,"kinds":["failed","completed"]})",
     {{"notify_kinds", "failed,completed"}}},
    {"marda, failed, marda",
     {},
     SetCall{std::nullopt, Kinds({"marda", "failed", "marda"}), {}},
     R"({"enabled":false,"asked":false,"kinds":["failed","marda"]})",
     {{"notify_kinds", "failed,marda"}}},
    {"an empty list stores the empty text",
     {},
     SetCall{std::nullopt, Kinds(std::vector<std::string>{}), {}},
     R"({"enabled":false,"asked":false,"kinds":[]})",
     {{"notify_kinds", ""}}},
    {"an unknown kind writes nothing",
     {{"notify_kinds", "failed"}},
     SetCall{true, Kinds({"completed", "Failed"}), true},
     R"(settings.invalid-notify-kind: unknown notification kind "Failed")",
     {{"notify_enabled", std::nullopt}, {"notify_asked", std::nullopt}, {"notify_kinds", "failed"}}},
    {"quotes, backslashes and control characters are escaped",
     {},
     SetCall{{}, Kinds({"a\"b\\c\x01"}), {}},
     R"(settings.invalid-notify-kind: unknown notification kind "a\"b\\c\u{1}")",
     {}},
    {"no arguments write nothing",
     {{"notify_enabled", "1"}},
     SetCall{},
     R"({"enabled":true,"asked":false,"kinds":["failed","completed","marda"]})",
     {{"notify_enabled", "1"}, {"notify_asked", std::nullopt}, {"notify_kinds", std::nullopt}}},
    {"enabled and asked as 1 and 0",
     {{"notify_enabled", "1"}},
     SetCall{false, {}, true},
     R"({"enabled":false,"asked":true,"kinds":["failed","completed","marda"]})",
     {{"notify_enabled", "0"}, {"notify_asked", "1"}}},
    {"yes is true, TRUE is false",
     {{"notify_enabled", " yes "}, {"notify_asked", "TRUE"}},
     std::nullopt,
     R"({"enabled":true,"asked":false,"kinds":["failed","completed","marda"]})",
     {}},
    {"blank kinds are none",
     {{"notify_kinds", "   "}},
     std::nullopt,
     R"({"enabled":false,"asked":false,"kinds":[]})",
     {}},
    {"stored kinds are read tolerantly",
     {{"notify_kinds", "Completed; MARDA,,x  FAILED"}},
     std::nullopt,
     R"({"enabled":false,"asked":false,"kinds":["failed","completed","marda"]})",
     {}},
    {"semicolon and blank as separators",
     {{"notify_kinds", "completed;marda"}},
     std::nullopt,
     R"({"enabled":false,"asked":false,"kinds":["completed","marda"]})",
     {}},
};

class Prefs : public ::testing::TestWithParam<Case> {};

TEST_P(Prefs, AnswerAndStoreAsTheyShould) {
  const Case& c = GetParam();
  realtime::test::TempHome home;
  auto ctx = home.open("https://127.0.0.1:9/api/v2");
  // Each seed entry must hold a value because it is dereferenced here; nullopt has a meaning only
  // in the after map.
  for (const auto& [k, v] : c.seed) ctx->settings_store.set_app_setting(k, *v);
  std::string answer;
  try {
    // The ordered JSON type keeps members as inserted, so comparing the dumped text also fixes the
    // order enabled, asked, kinds.
    util::OrderedJson j =
        c.set ? notify_prefs_set(*ctx, c.set->enabled, c.set->kinds, c.set->asked) : notify_prefs_get(*ctx);
    answer = j.dump();
  } catch (...) {
    // Errors become text in the same variable, so one comparison covers both outcomes, and a call
    // that should have failed shows its JSON in the mismatch.
    answer = command::into_command_error(std::current_exception()).text();
  }
  EXPECT_EQ(answer, c.answer);
  // nullopt here demands that no row was written, which is how the unknown-kind case shows that
  // the kinds are checked before enabled or asked is stored.
  for (const auto& [k, v] : c.after) EXPECT_EQ(ctx->settings_store.get_app_setting(k), v) << k;
}

// Test names may hold only letters, digits and underscores, so "marda, failed, marda" becomes
// "marda__failed__marda". Case names must stay distinct after this replacement.
INSTANTIATE_TEST_SUITE_P(Table, Prefs, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n;
  for (char ch : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
});

TEST(NotifyPrefs, TheGateIsNoneUnlessTheFlagIsOnAndReadsTheKindsAfresh) {
  bell::test::Home home;
  home.settings->set_app_setting("notify_enabled", "1");
  // The stored preference is already on, so only the flag can close the gate. An absent flag, "0"
  // and an unrecognised word all count as off.
  for (std::optional<std::string> flag :
       {std::optional<std::string>(), std::optional<std::string>("0"), std::optional<std::string>("maybe")}) {
    home.flag(flag);
    EXPECT_FALSE(notify_settings_gate(*home.settings)) << flag.value_or("absent");
  }
  home.flag("1");
  auto gate = notify_settings_gate(*home.settings);
  ASSERT_TRUE(gate);
  EXPECT_TRUE(gate->enabled);
  EXPECT_EQ(gate->kinds, (NotifyKindSet{true, true, true}));
  // The gate is built anew by each call: the changed setting shows at once without reopening the
  // store. The empty text gives no kinds, whereas the missing row above gave all three.
  home.settings->set_app_setting("notify_kinds", "");
  EXPECT_EQ(notify_settings_gate(*home.settings)->kinds, NotifyKindSet{});
  home.settings->set_app_setting("notify_kinds", "marda");
  // marda is the third member of the set.
  EXPECT_EQ(notify_settings_gate(*home.settings)->kinds, (NotifyKindSet{false, false, true}));
}

TEST(NotifyPrefs, AWriteThatFailsKeepsTheEarlierOnesAndPermissionIsAlwaysGranted) {
  realtime::test::TempHome home;
  auto ctx = home.open("https://127.0.0.1:9/api/v2");
  // A second connection to the database file the context uses, needed to plant a trigger behind
  // the store's back.
  auto c = [&] {
    state::ConnectOptions o;
    o.path = (home.dir() / "resume.sqlite3").string();
    return state::Connection::open(o);
  }();
  // The trigger aborts only inserts for notify_enabled, so writes to the other keys still succeed.
  // A BEFORE INSERT trigger also fires for an upsert.
  c->exec_batch(
      "CREATE TRIGGER refuse BEFORE INSERT ON app_settings WHEN NEW.key = 'notify_enabled' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  try {
    // All three values are passed, but kinds is written first, then enabled, then asked, with no
    // transaction around them. The refusal in the middle leaves kinds stored and asked untouched,
    // as the two reads after the catch show.
    notify_prefs_set(*ctx, true, Kinds({"failed"}), true);
    FAIL();
  } catch (...) {
    auto e = command::into_command_error(std::current_exception());
    EXPECT_EQ(e.code, pmf::command::Code::internal);
    EXPECT_EQ(e.message, "upsert app_settings: refused");
  }
  EXPECT_EQ(ctx->settings_store.get_app_setting("notify_kinds"), "failed");
  EXPECT_EQ(ctx->settings_store.get_app_setting("notify_asked"), std::nullopt);
  // Asking for permission answers "granted" each time and does not record that the user was asked;
  // that key changes only through notify_prefs_set.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(notify_permission_request(), "granted");
  EXPECT_EQ(ctx->settings_store.get_app_setting("notify_asked"), std::nullopt);
}

// Whatever the input, formatting gives failed, completed, marda order. Only whole words match, so
// "failedx,comp" gives nothing, and no-break spaces around a word are dropped like blanks.
TEST(NotifyKinds, ParseAndFormatRoundTrip) {
  const std::pair<const char*, const char*> table[] = {
      {"failed,completed,marda", "failed,completed,marda"},
      {"", ""},
      {",,;;  ", ""},
      {"\u00a0failed\u00a0", "failed"},
      {"marda failed", "failed,marda"},
      {"failedx,comp", ""},
      {"COMPLETED", "completed"},
  };
  for (const auto& [in, out] : table) {
    EXPECT_EQ(format_notify_kinds(parse_notify_kinds(in)), out) << in;
    // The canonical text must parse back to itself, so rewriting a stored value does not change
    // it.
    EXPECT_EQ(format_notify_kinds(parse_notify_kinds(out)), out);
  }
}

}  // namespace
}  // namespace pmf::notify
