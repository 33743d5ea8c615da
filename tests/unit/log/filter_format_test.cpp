// The filter's directive rules and the line format's escaping, as tables.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "log/filter.hpp"
#include "log/format.hpp"
#include "log/redact.hpp"

namespace pmf::log {
namespace {

TEST(LogFilter, DirectiveTable) {
  struct Case {
    std::optional<std::string> env;  // none: PMF_LOG unset
    const char* target;
    Level level;
    bool enabled;
  };
  const std::string bad_utf8 = "warn,\xff=debug";
  const Case cases[] = {
      // unset: the default "info,pmf_desktop_lib=debug"
      {std::nullopt, "pmf_desktop_lib", Level::debug, true},
      {std::nullopt, "pmf_desktop_lib::dcc", Level::debug, true},
      {std::nullopt, "pmf_desktop_lib::dcc::cmd", Level::trace, false},
      {std::nullopt, "pmf_desktop_libx", Level::debug, false},  // not a child
      {std::nullopt, "other", Level::info, true},
      {std::nullopt, "other", Level::debug, false},
      // a bare level covers every target
      {"warn", "pmf_desktop_lib", Level::info, false},
      {"warn", "pmf_desktop_lib", Level::warn, true},
      {"warn", "other", Level::error, true},
      {"WARN", "other", Level::info, false},
      // one bad piece refuses the whole value: default
      {"debug,sometarget=loud", "other", Level::debug, false},
      {"debug,sometarget=loud", "pmf_desktop_lib::dcc", Level::debug, true},
      {"warn,a=b=c", "other", Level::info, true},
      {"warn,=debug", "other", Level::info, true},
      {"warn,a b=debug", "other", Level::info, true},
      {bad_utf8, "other", Level::info, true},
      // set but empty, or only empty pieces: default
      {"", "pmf_desktop_lib", Level::debug, true},
      {"", "other", Level::info, true},
      {",,", "other", Level::debug, false},
      // empty pieces are skipped
      {",,warn,,", "other", Level::warn, true},
      {",,warn,,", "other", Level::info, false},
      // the most specific target wins, in either order
      {"pmf_desktop_lib::dcc=trace,warn", "pmf_desktop_lib::dcc::cmd", Level::trace, true},
      {"warn,pmf_desktop_lib::dcc=trace", "pmf_desktop_lib::dcc::cmd", Level::trace, true},
      {"warn,pmf_desktop_lib::dcc=trace", "pmf_desktop_lib", Level::info, false},
      {"pmf_desktop_lib=Debug,pmf_desktop_lib::api=ERROR", "pmf_desktop_lib::api", Level::warn, false},
      {"pmf_desktop_lib=Debug,pmf_desktop_lib::api=ERROR", "pmf_desktop_lib::apix", Level::debug, true},
      // off silences, a target without any matching directive is off
      {"info,pmf_desktop_lib=off", "pmf_desktop_lib::x", Level::error, false},
      {"info,pmf_desktop_lib=off", "other", Level::info, true},
      {"hyper=warn", "hyper::client", Level::warn, true},
      {"hyper=warn", "other", Level::error, false},
      // a bare module path lets every level of it through
      {"pmf_desktop_lib", "pmf_desktop_lib::x", Level::trace, true},
      {"pmf_desktop_lib", "other", Level::error, false},
      // pieces may carry blanks around them
      {" warn , x = debug ", "x", Level::debug, true},
  };
  for (const Case& c : cases) {
    Filter f = Filter::from_env_value(c.env ? c.env->c_str() : nullptr);
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled)
        << "PMF_LOG=" << (c.env ? "\"" + *c.env + "\"" : "(unset)") << " target=" << c.target
        << " level=" << static_cast<int>(c.level);
  }
}

TEST(LogFilter, MinLevelIsTheMostVerboseDirective) {
  EXPECT_EQ(Filter::from_env_value(nullptr).min_level(), static_cast<int>(Level::debug));
  EXPECT_EQ(Filter::from_env_value("error").min_level(), static_cast<int>(Level::error));
  EXPECT_EQ(Filter::from_env_value("off").min_level(), 5);
  EXPECT_EQ(Filter::from_env_value("off,x=trace").min_level(), 0);
}

std::string one_field_line(const Field& f) {
  std::string line = format_line(std::chrono::system_clock::time_point{}, Level::info, "t", "m", {f});
  std::string head = "1970-01-01T00:00:00.000000Z  INFO t: m ";
  EXPECT_EQ(line.substr(0, head.size()), head);
  EXPECT_EQ(line.back(), '\n');
  return line.substr(head.size(), line.size() - head.size() - 1);
}

TEST(LogFormat, TextFieldsAreQuotedAndEscaped) {
  struct Case {
    std::string value;
    std::string written;
  } cases[] = {
      {"0.1.50", R"(v="0.1.50")"},
      {"say \"hi\"", R"(v="say \"hi\"")"},
      {"C:\\Users\\x", R"(v="C:\\Users\\x")"},
      {"line1\nline2\r\n", R"(v="line1\nline2\r\n")"},
      {std::string("tab\tnul\0", 8), R"(v="tab\tnul\0")"},
      {"\x1b[31mred\x7f", R"(v="\u{1b}[31mred\u{7f}")"},
      {"na\xc3\xafve \xe2\x80\x94 ok", "v=\"na\xc3\xafve \xe2\x80\x94 ok\""},
      {"a\xe2\x80\xa8"
       "b\xc2\x85",
       R"(v="a\u{2028}b\u{85}")"},
      {"", R"(v="")"},
  };
  for (const Case& c : cases) EXPECT_EQ(one_field_line(text("v", c.value)), c.written);
}

TEST(LogFormat, DisplayFieldsAndMessagesAreRawButCannotSplitALine) {
  struct Case {
    std::string value;
    std::string written;
  } cases[] = {
      {"C:\\Users\\x\\logs", R"(d=C:\Users\x\logs)"},
      {"\"quoted\" as is", R"(d="quoted" as is)"},
      {"a\tb", "d=a\tb"},
      {"x\n2025-03-07T08:15:42.123456Z ERROR forged: y", R"(d=x\n2025-03-07T08:15:42.123456Z ERROR forged: y)"},
      {"cr\rhere\x1b", R"(d=cr\rhere\u{1b})"},
  };
  for (const Case& c : cases) EXPECT_EQ(one_field_line(display("d", c.value)), c.written);

  std::string line = format_line({}, Level::warn, "t", "failed: a\nb", {});
  EXPECT_EQ(line, "1970-01-01T00:00:00.000000Z  WARN t: failed: a\\nb\n");
}

TEST(LogFormat, NumbersAndLevels) {
  EXPECT_EQ(one_field_line(num("n", std::uint64_t{18446744073709551615u})), "n=18446744073709551615");
  EXPECT_EQ(one_field_line(num("n", std::int64_t{-9223372036854775807 - 1})), "n=-9223372036854775808");
  EXPECT_EQ(one_field_line(num("n", short{7})), "n=7");
  EXPECT_EQ(one_field_line(num("f", 0.25)), "f=0.25");
  EXPECT_EQ(one_field_line(num("f", 3.0)), "f=3.0");
  EXPECT_EQ(one_field_line(flag("b", false)), "b=false");

  const char* labels[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
  for (int i = 0; i < 5; ++i) {
    std::string line = format_line({}, static_cast<Level>(i), "t", "m", {});
    EXPECT_EQ(line.substr(kLevelOffset - 1, kLevelWidth + 2), std::string(" ") + labels[i] + " ");
  }
}

TEST(LogFormat, TimeIsUtcWithMicroseconds) {
  using namespace std::chrono;
  sys_days d = year_month_day{year{2025}, month{3}, day{7}};
  auto t = d + hours(8) + minutes(15) + seconds(42) + microseconds(123456) + nanoseconds(999);
  EXPECT_EQ(format_time(t), "2025-03-07T08:15:42.123456Z");
  EXPECT_EQ(
      format_time(sys_days{year_month_day{year{1999}, month{12}, day{31}}} + hours(23) + minutes(59) + seconds(59)),
      "1999-12-31T23:59:59.000000Z");
}

TEST(LogRedact, UrlsLoseUserInfoQueryAndFragment) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://bucket.s3.example/key/a%20b.exr?X-Amz-Signature=abc&X-Amz-Credential=k",
       "https://bucket.s3.example/key/a%20b.exr"},
      {"https://user:secret@host:8443/p?q#frag", "https://host:8443/p"},
      {"https://token@host", "https://host"},
      {"http://host/path#x", "http://host/path"},
      {"https://host/a@b/c?sig=1", "https://host/a@b/c"},
      {"/api/v2/jobs?page=2", "/api/v2/jobs"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_url(c.in), c.out) << c.in;
}

TEST(LogRedact, UrlsInsideTextLoseQueriesAndSigningValues) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"PUT https://b.s3.example/k?X-Amz-Signature=ab&X-Amz-Credential=c failed: timeout",
       "PUT https://b.s3.example/k failed: timeout"},
      {"two: http://a/x?s=1 and https://u:p@b:9/y#f.", "two: http://a/x and https://b:9/y."},
      {"quoted 'foo://user:pw@proxy:1/?q=1' refused", "quoted 'foo://proxy:1/' refused"},
      {"(see https://h/p?sig=1), then", "(see https://h/p), then"},
      {"<Url>https://h/k?X-Amz-Security-Token=tok</Url>", "<Url>https://h/k</Url>"},
      // Signing values outside a URL, e.g. a canonical request echoed back.
      {"GET /k X-Amz-Credential=AKIA%2F1&x-amz-security-token=tok&partNumber=2",
       "GET /k X-Amz-Credential=<redacted>&x-amz-security-token=<redacted>&partNumber=2"},
      {"X-Amz-Signature=", "X-Amz-Signature=<redacted>"},
      {"no address here: a://", "no address here: a://"},
      {"://host?x", "://host?x"},
      {"1://host/p?x", "1://host/p?x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_urls_in(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pmf::log
