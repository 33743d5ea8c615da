// The engines' failure table: every code is one the page words, each its
// own failure's; the line's failure is told from the HTTP client's; and the
// one error type is found beneath context texts as the code readers see it.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "command/cmd_error.hpp"
#include "transport/failure.hpp"
#include "util/error.hpp"
#include "util/http/client.hpp"

namespace {

using pmf::transport::Failure;

nlohmann::json page_codes() {
  std::ifstream in(std::string(PMF_SOURCE_DIR) + "/src/command/error_codes.json");
  return nlohmann::json::parse(in).at("codes");
}

TEST(FailureTable, EveryCodeIsWordedAndReadsBackAlike) {
  const auto codes = page_codes();
  std::size_t index = 0;
  for (const auto& row : pmf::transport::failure_table()) {
    const std::string code = pmf::command::code_string(row.code);
    SCOPED_TRACE(code);
    EXPECT_EQ(static_cast<std::size_t>(row.failure), index++);
    EXPECT_TRUE(codes.contains(code));
    // One code per failure: the page's words of one never stand for another.
    EXPECT_EQ(pmf::command::code_from_text(code), row.code);
    EXPECT_EQ(pmf::transport::failure_of(row.code), row.failure);
    EXPECT_EQ(pmf::transport::is_fatal_code(row.code), pmf::transport::is_fatal(row.failure));
  }
  EXPECT_FALSE(pmf::transport::failure_of(pmf::command::Code::uploads_quota_exceeded));
  // Rows stored under a failure's former name, a download's, read back as it.
  for (auto [former, failure] :
       {std::pair{"downloads.refused", Failure::refused}, std::pair{"downloads.storage-error", Failure::storage_error},
        std::pair{"downloads.timed-out", Failure::timed_out}})
    EXPECT_EQ(pmf::command::code_from_text(former), pmf::transport::failure_code(failure)) << former;
}

TEST(FailureTable, FatalCodesOfTheEnginesAndOfTheFarm) {
  struct Case {
    const char* code;
    bool fatal;
  };
  for (auto [code, fatal] :
       {Case{"aws.headers-not-signed", true}, Case{"aws.bad-digest", true}, Case{"uploads.parts-incomplete", true},
        Case{"auth.expired", true}, Case{"aws.sts-unsupported-provider", true}, Case{"aws.forbidden-prefix", true},
        Case{"uploads.key-not-scoped", true}, Case{"uploads.source-changed", false}, Case{"net.unreachable", false},
        Case{"transfers.storage-busy", false}, Case{"uploads.quota-exceeded", false},
        Case{"uploads.project-locked", false}})
    EXPECT_EQ(pmf::transport::is_fatal_code(*pmf::command::code_from_text(code)), fatal) << code;
  EXPECT_TRUE(pmf::transport::is_retried(Failure::bad_digest));
  EXPECT_FALSE(pmf::transport::is_retried(Failure::headers_not_signed));
  EXPECT_FALSE(pmf::transport::is_retried(Failure::source_changed));
  EXPECT_FALSE(pmf::transport::is_fatal(Failure::source_changed));
}

std::exception_ptr nested(auto&& inner, std::string context) {
  try {
    try {
      throw inner;
    } catch (...) {
      pmf::util::rethrow_with_context(std::move(context));
    }
  } catch (...) {
    return std::current_exception();
  }
}

// A request that got no answer is the line's failure, raised under its
// context; a cancel and a request never built are none.
TEST(FailureTable, TheLinesFailureBeneathARequest) {
  using Kind = pmf::util::http::TransportError::Kind;
  struct Case {
    Kind kind;
    std::optional<Failure> failure;
  };
  for (auto [kind, failure] : {Case{Kind::timeout, Failure::timed_out}, Case{Kind::connect, Failure::unreachable},
                               Case{Kind::tls, Failure::unreachable}, Case{Kind::other, Failure::unreachable},
                               Case{Kind::cancelled, std::nullopt}, Case{Kind::request_not_built, std::nullopt}}) {
    SCOPED_TRACE(std::string(pmf::util::http::kind_name(kind)));
    std::exception_ptr raised;
    try {
      try {
        throw pmf::util::http::TransportError(kind, "no answer");
      } catch (...) {
        pmf::transport::rethrow_as_line_failure("PUT part 2");
      }
    } catch (...) {
      raised = std::current_exception();
    }
    EXPECT_EQ(pmf::transport::raised_failure(raised), failure);
    EXPECT_TRUE(pmf::util::error_chain_text(raised).find("PUT part 2: no answer") != std::string::npos);
  }
}

TEST(FailureTable, TheFailureIsFoundBeneathContextAsItsCode) {
  auto raised = nested(pmf::transport::TransferError(Failure::headers_not_signed, "part 3 PUT 403"), "upload a.exr");
  EXPECT_EQ(pmf::transport::find_failure(raised), Failure::headers_not_signed);
  auto answer = pmf::command::into_command_error(raised);
  EXPECT_EQ(answer.code, pmf::command::Code::aws_headers_not_signed);
  EXPECT_EQ(answer.message, "part 3 PUT 403");
  // A farm answer carries only its code: the table names it where it can,
  // and it is no failure the engine raised.
  const auto farm = nested(pmf::command::CmdError(pmf::command::Code::net_unreachable, "no answer"), "sign part 2");
  EXPECT_EQ(pmf::transport::find_failure(farm), Failure::unreachable);
  EXPECT_FALSE(pmf::transport::raised_failure(farm));
  EXPECT_FALSE(pmf::transport::find_failure(
      nested(pmf::command::CmdError(pmf::command::Code::aws_forbidden_prefix, "no"), "lease")));
  // The outermost code is the one that counts, as for every code reader.
  std::exception_ptr wrapped;
  try {
    try {
      throw pmf::transport::TransferError(Failure::bad_digest, "part 1");
    } catch (...) {
      std::throw_with_nested(pmf::command::CmdError(pmf::command::Code::uploads_quota_exceeded, "full"));
    }
  } catch (...) {
    wrapped = std::current_exception();
  }
  EXPECT_FALSE(pmf::transport::find_failure(wrapped));
  EXPECT_FALSE(pmf::transport::find_failure(nested(pmf::util::Error("plain"), "y")));
  EXPECT_FALSE(pmf::transport::find_failure(std::exception_ptr{}));
}

TEST(FailureTable, FirstFatalSlotKeepsTheFirstFatalCode) {
  pmf::transport::FirstFatalSlot slot;
  slot.keep(std::nullopt);
  EXPECT_FALSE(slot.get());
  using pmf::command::Code;
  slot.keep(Code::uploads_quota_exceeded);
  slot.keep(Code::net_unreachable);
  EXPECT_EQ(slot.get(), Code::uploads_quota_exceeded);
  slot.keep(Code::aws_bad_digest);
  slot.keep(Code::auth_expired);
  EXPECT_EQ(slot.get(), Code::aws_bad_digest);
  EXPECT_TRUE(pmf::transport::is_fatal_code(Code::uploads_parts_incomplete));
}

}  // namespace
