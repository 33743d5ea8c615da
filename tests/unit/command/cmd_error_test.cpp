/*
 * Checks the error type that commands answer with, and the conversion of any thrown failure into
 * it. The first tests pin its JSON, text and debug forms and the shape that lets a recorded reason
 * count as a code. The later ones throw failures under layers of context and pass the captured
 * exception to into_command_error, which searches the nesting to choose a code and a message. The
 * closing table varies the kind of failure together with the caller's transport answer and
 * fallback code.
 */
#include "command/cmd_error.hpp"

#include <gtest/gtest.h>

#include "util/error.hpp"
#include "util/http/client.hpp"

using pmf::command::CmdError;
using pmf::command::into_command_error;
using pmf::util::Json;

TEST(CmdError, JsonFormCarriesOptionalKeysOnlyWhenSet) {
  CmdError plain(pmf::command::Code::settings_invalid_theme, "bad theme");
  EXPECT_EQ(plain.to_json().dump(), R"({"code":"settings.invalid-theme","message":"bad theme"})");

  // A retry delay of 0 is still a value that was set, so the key must appear. Testing the number
  // for truth instead of presence would lose it.
  CmdError zero = CmdError(pmf::command::Code::auth_throttled, "slow down").with_retry_after(0);
  EXPECT_EQ(zero.to_json().dump(), R"({"code":"auth.throttled","message":"slow down","retryAfterSecs":0})");

  CmdError full =
      CmdError(pmf::command::Code::dcc_running, "close it").with_params(Json{{"app", "Maya"}}).with_retry_after(5);
  // Sorted keys: code, message, params, retryAfterSecs.
  EXPECT_EQ(full.to_json().dump(),
            R"({"code":"dcc.running","message":"close it","params":{"app":"Maya"},"retryAfterSecs":5})");
}

// text() and what() must agree, so a log that only knows std::exception shows the same line. The
// debug form, unlike the JSON, names the unset members, as None.
TEST(CmdError, TextAndDebugForms) {
  CmdError e(pmf::command::Code::settings_invalid_zoom, "zoom out of range");
  EXPECT_EQ(e.text(), "settings.invalid-zoom: zoom out of range");
  EXPECT_STREQ(e.what(), "settings.invalid-zoom: zoom out of range");
  EXPECT_EQ(
      e.debug(),
      R"(CmdError { code: "settings.invalid-zoom", message: "zoom out of range", retry_after_secs: None, params: None })");
}

// A recorded reason is read back as a code only when it is shaped as one.
TEST(CmdError, AReasonIsAMessageKeyOnlyInAKeysShape) {
  // Dots, hyphens and underscores may all occur in a key, and a dot is not required.
  for (const char* key : {"render.not-packaged", "uploads.sidecar-put-failed", "net.unreachable", "internal",
                          "invalid-args", "common.requested_resource_not_found"})
    EXPECT_TRUE(pmf::command::is_message_key(key)) << key;
  // Capitals, spaces and an empty part on either side of the dot are refused. "cancelled" is
  // refused too, although "internal" passes, so a single lower-case word is not enough by itself.
  for (const char* text : {"the render farm could not be reached", "Maya plugin manifest not found.", "render.", ".x",
                           "Render.Failed", "cancelled", "", "render.not packaged"})
    EXPECT_FALSE(pmf::command::is_message_key(text)) << text;
}

TEST(CmdError, GeneralFailureBecomesInternalWithCauseChain) {
  // The context wraps the inner error instead of replacing it, so the message can be built from
  // the outside in: "A", then "B", joined by a colon.
  auto failing = [] { pmf::util::with_context("A", [] { throw pmf::util::Error("B"); }); };
  try {
    failing();
    FAIL();
  } catch (...) {
    CmdError e = into_command_error(std::current_exception());
    EXPECT_EQ(e.code, pmf::command::Code::internal);
    EXPECT_EQ(e.message, "A: B");
    EXPECT_FALSE(e.retry_after_secs);
    EXPECT_FALSE(e.params);
  }
  // With no context around it, the error's own text is the whole message, with no prefix.
  EXPECT_EQ(into_command_error(std::make_exception_ptr(pmf::util::Error("alone"))).message, "alone");
}

// A CmdError already says what the caller should hear, so the context texts are dropped and its
// code, message, retry delay and params all survive two layers of wrapping.
TEST(CmdError, CmdErrorBeneathContextComesBackUnchanged) {
  CmdError inner =
      CmdError(pmf::command::Code::auth_lockout, "locked").with_retry_after(30).with_params(Json{{"n", 1}});
  try {
    pmf::util::with_context("outer", [&] { pmf::util::with_context("middle", [&] { throw inner; }); });
    FAIL();
  } catch (...) {
    EXPECT_EQ(into_command_error(std::current_exception()), inner);
  }
}

namespace {

// `f`'s failure under two context texts, as a command body would let it travel.
template <class F>
std::exception_ptr nested_failure(F&& f) {
  // The returned pointer keeps the exception alive after the catch block ends, so the table can
  // store it. If f does not throw, the result is null, so each f passed in has to throw.
  try {
    pmf::util::with_context("GET /aws/sts", [&] { pmf::util::with_context("send", f); });
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace

// A transport failure follows the row's TransportAnswer: internal keeps the context chain as the
// message, unreachable replaces it with one fixed text. A request that could not be built never
// reached the network, so it stays internal even under unreachable. Other failures take the row's
// fallback code.
TEST(CmdError, TheBridgeMapsEachKindOfFailure) {
  using pmf::command::TransportAnswer;
  using Kind = pmf::util::http::TransportError::Kind;
  const std::string unreachable(pmf::command::kNetUnreachableMessage);
  struct Row {
    const char* what;
    std::exception_ptr failure;
    TransportAnswer transport;
    pmf::command::Code fallback;
    std::string code, message;
  } rows[] = {
      {"transport, internal", nested_failure([] { throw pmf::util::http::TransportError(Kind::connect, "refused"); }),
       TransportAnswer::internal, pmf::command::Code::internal, "internal", "GET /aws/sts: send: refused"},
      {"transport, unreachable", nested_failure([] { throw pmf::util::http::TransportError(Kind::timeout, "slow"); }),
       TransportAnswer::unreachable, pmf::command::Code::internal, "net.unreachable", unreachable},
      {"cut connection, unreachable",
       nested_failure([] { throw pmf::util::http::TransportError(Kind::other, "recv failure"); }),
       TransportAnswer::unreachable, pmf::command::Code::internal, "net.unreachable", unreachable},
      {"request not built",
       nested_failure([] { throw pmf::util::http::TransportError(Kind::request_not_built, "bad URL"); }),
       TransportAnswer::unreachable, pmf::command::Code::internal, "internal", "could not build the request"},
      // The kind decides, never curl's wording.
      {"cut connection naming a URL",
       nested_failure([] { throw pmf::util::http::TransportError(Kind::other, "URL using bad format"); }),
       TransportAnswer::unreachable, pmf::command::Code::internal, "net.unreachable", unreachable},
      {"a CmdError wins over the transport", nested_failure([] {
         try {
           throw pmf::util::http::TransportError(Kind::connect, "refused");
         } catch (...) {
           // Throws the CmdError with the transport failure nested inside it. The search from the
           // outside meets the CmdError first, so its code is kept although a transport error lies
           // deeper.
           std::throw_with_nested(CmdError(pmf::command::Code::auth_refresh_failed, "no refresh"));
         }
       }),
       TransportAnswer::unreachable, pmf::command::Code::internal, "auth.refresh-failed", "no refresh"},
      {"anything else, own code", nested_failure([] { throw pmf::util::Error("XML"); }), TransportAnswer::unreachable,
       pmf::command::Code::downloads_manifest_failed, "downloads.manifest-failed", "GET /aws/sts: send: XML"},
      {"not a std::exception", std::make_exception_ptr(42), TransportAnswer::unreachable,
       pmf::command::Code::downloads_manifest_failed, "downloads.manifest-failed", "unknown failure"},
  };
  // The exceptions were captured while the table was built, so nothing is thrown out of this
  // loop's own code. The value 42 has no what() to read, hence its fixed message, but it still
  // gets the fallback code.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    CmdError e = into_command_error(row.failure, row.transport, row.fallback);
    EXPECT_EQ(pmf::command::code_text(e.code), row.code);
    EXPECT_EQ(e.message, row.message);
  }
}
