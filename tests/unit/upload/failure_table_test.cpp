// The engines' failure table: every code is one the page words, each code
// reads back as a failure that handles it alike, and the one error type is
// found beneath context texts as the code readers see it.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "command/cmd_error.hpp"
#include "transport/download/errors.hpp"
#include "transport/failure.hpp"
#include "util/error.hpp"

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
    SCOPED_TRACE(std::string(row.code));
    EXPECT_EQ(static_cast<std::size_t>(row.failure), index++);
    EXPECT_TRUE(codes.contains(std::string(row.code)));
    auto back = pmf::transport::failure_of_code(row.code);
    ASSERT_TRUE(back);
    // A shared code reads back as its first row, which must handle it as
    // fatal or not exactly as this one does.
    EXPECT_LE(static_cast<int>(*back), static_cast<int>(row.failure));
    EXPECT_EQ(pmf::transport::code_of(*back), row.code);
    EXPECT_EQ(pmf::transport::is_fatal(*back), pmf::transport::is_fatal(row.failure));
    EXPECT_EQ(pmf::transport::is_fatal_code(row.code), pmf::transport::is_fatal(row.failure));
  }
  EXPECT_EQ(pmf::transport::failure_of_code("net.unreachable"), Failure::unreachable);
  EXPECT_EQ(pmf::transport::failure_of_code("downloads.storage-error"), Failure::storage_error);
  EXPECT_FALSE(pmf::transport::failure_of_code("uploads.quota-exceeded"));
}

TEST(FailureTable, EveryDownloadReasonHasItsFailure) {
  namespace d = pmf::transport::download;
  for (auto reason : {d::kReasonDataDiskFull, d::kReasonTimedOut, d::kReasonStorageError, d::kReasonRefused,
                      d::kReasonIntegrity, d::kReasonIncomplete, d::kReasonUnsafePath, d::kReasonUnreachable})
    EXPECT_TRUE(pmf::transport::failure_of_code(reason)) << reason;
}

TEST(FailureTable, FatalCodesOfTheEnginesAndOfTheFarm) {
  struct Case {
    const char* code;
    bool fatal;
  };
  for (auto [code, fatal] :
       {Case{"aws.headers-not-signed", true}, Case{"aws.bad-digest", true}, Case{"uploads.parts-incomplete", true},
        Case{"auth.expired", true}, Case{"aws.sts-unsupported-provider", true}, Case{"uploads.source-changed", false},
        Case{"net.unreachable", false}, Case{"uploads.quota-exceeded", false}, Case{"uploads.project-locked", false},
        Case{"no.such-code", false}})
    EXPECT_EQ(pmf::transport::is_fatal_code(code), fatal) << code;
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

TEST(FailureTable, TheFailureIsFoundBeneathContextAsItsCode) {
  auto raised = nested(pmf::transport::TransferError(Failure::headers_not_signed, "part 3 PUT 403"), "upload a.exr");
  EXPECT_EQ(pmf::transport::find_failure(raised), Failure::headers_not_signed);
  auto answer = pmf::command::into_command_error(raised);
  EXPECT_EQ(answer.code, "aws.headers-not-signed");
  EXPECT_EQ(answer.message, "part 3 PUT 403");
  // A farm answer carries only its code: the table names it where it can.
  EXPECT_EQ(pmf::transport::find_failure(nested(pmf::command::CmdError("uploads.key-not-scoped", "no"), "lease")),
            Failure::key_not_scoped);
  // The outermost code is the one that counts, as for every code reader.
  std::exception_ptr wrapped;
  try {
    try {
      throw pmf::transport::TransferError(Failure::bad_digest, "part 1");
    } catch (...) {
      std::throw_with_nested(pmf::command::CmdError("uploads.quota-exceeded", "full"));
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
  slot.keep("uploads.quota-exceeded");
  slot.keep("net.unreachable");
  EXPECT_EQ(slot.get(), "uploads.quota-exceeded");
  slot.keep("aws.bad-digest");
  slot.keep("auth.expired");
  EXPECT_EQ(slot.get(), "aws.bad-digest");
  EXPECT_TRUE(pmf::transport::is_fatal_code("uploads.parts-incomplete"));
}

}  // namespace
