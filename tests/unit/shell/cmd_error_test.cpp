/*
 * Checks how a command error is printed and how an exception caught in flight is turned into one.
 * The first two tests build CmdError values by hand and compare whole strings, so key order and
 * spelling are fixed along with the values. The last two throw through with_context and pass
 * std::current_exception() to into_command_error: a general failure gets the code "internal" and
 * its causes joined, while a CmdError is handed back as it was thrown.
 */
#include <gtest/gtest.h>

#include "command/cmd_error.hpp"
#include "util/error.hpp"

using pmf::Json;
using pmf::command::CmdError;
using pmf::command::into_command_error;

TEST(CmdError, JsonFormCarriesOptionalKeysOnlyWhenSet) {
  CmdError plain("settings.invalid-theme", "bad theme");
  EXPECT_EQ(plain.to_json().dump(), R"({"code":"settings.invalid-theme","message":"bad theme"})");

  // A wait of 0 is still a set value, so the key must be written; leaving it out because the
  // number is zero would fail here.
  CmdError zero = CmdError("auth.throttled", "slow down").with_retry_after(0);
  EXPECT_EQ(zero.to_json().dump(), R"({"code":"auth.throttled","message":"slow down","retryAfterSecs":0})");

  CmdError full = CmdError("dcc.running", "close it").with_params(Json{{"app", "Maya"}}).with_retry_after(5);
  // Sorted keys: code, message, params, retryAfterSecs.
  EXPECT_EQ(full.to_json().dump(),
            R"({"code":"dcc.running","message":"close it","params":{"app":"Maya"},"retryAfterSecs":5})");
}

TEST(CmdError, TextAndDebugForms) {
  CmdError e("settings.invalid-zoom", "zoom out of range");
  EXPECT_EQ(e.text(), "settings.invalid-zoom: zoom out of range");
  EXPECT_STREQ(e.what(), "settings.invalid-zoom: zoom out of range");
  EXPECT_EQ(e.debug(),
            R"(CmdError { code: "settings.invalid-zoom", message: "zoom out of range", retry_after_secs: None, params: None })");
}

TEST(CmdError, GeneralFailureBecomesInternalWithCauseChain) {
  auto failing = [] {
    pmf::with_context("A", [] { throw pmf::Error("B"); });
  };
  try {
    failing();
    FAIL();
  } catch (...) {
    CmdError e = into_command_error(std::current_exception());
    EXPECT_EQ(e.code, "internal");
    EXPECT_EQ(e.message, "A: B");
    EXPECT_FALSE(e.retry_after_secs);
    EXPECT_FALSE(e.params);
  }
  EXPECT_EQ(into_command_error(std::make_exception_ptr(pmf::Error("alone"))).message, "alone");
}

TEST(CmdError, CmdErrorBeneathContextComesBackUnchanged) {
  CmdError inner = CmdError("auth.lockout", "locked").with_retry_after(30).with_params(Json{{"n", 1}});
  try {
    pmf::with_context("outer", [&] {
      // The two context layers must leave no trace in the result, unlike the general failure
      // above, whose message gains the "A: " prefix.
      pmf::with_context("middle", [&] { throw inner; });
    });
    FAIL();
  } catch (...) {
    EXPECT_EQ(into_command_error(std::current_exception()), inner);
  }
}
