// How many progress messages a run's page gets: the page lays the run out
// again for each, so a large run's ten a second come to a few, while the
// run's end and a change of its waiting go at once.
#include "transport/page_pace.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "command/ipc_protocol.hpp"
#include "transfer_commands/upload/registries.hpp"
#include "transport/running.hpp"
#include "util/json.hpp"

namespace {

using pmf::transport::PagePace;
using pmf::transport::ProgressEvent;
using namespace std::chrono_literals;

TEST(PagePace, ALargeRunsTenMessagesASecondReachThePageAsAFew) {
  struct Case {
    const char* what;
    std::chrono::milliseconds step;  // between the emitter's messages
    int messages;
    int most_a_second;  // messages the page gets in any one second
  };
  const Case cases[] = {
      {"ten a second", 100ms, 100, 4},
      {"ended files forcing one every 10 ms", 10ms, 1000, 4},
      {"one a second (a stalled run's tick)", 1000ms, 10, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = PagePace::Clock::now();
    const auto start = t;
    PagePace pace([&] { return t; });
    std::vector<int> per_second(static_cast<std::size_t>(c.messages * c.step / 1s) + 2, 0);
    for (int i = 0; i < c.messages; ++i, t += c.step) {
      ProgressEvent e;
      e.files_completed = static_cast<std::uint32_t>(i);
      if (pace.pass(e)) ++per_second.at(static_cast<std::size_t>((t - start) / 1s));
    }
    for (int n : per_second) EXPECT_LE(n, c.most_a_second);
    EXPECT_GE(per_second.front(), 1) << "the first message waits for nothing";
    ProgressEvent last;
    last.finished = true;
    EXPECT_TRUE(pace.pass(last)) << "the run's end is told at once";
  }
}

TEST(PagePace, AWaitOrAStallIsToldAtOnce) {
  auto t = PagePace::Clock::now();
  PagePace pace([&] { return t; });
  ProgressEvent e;
  EXPECT_TRUE(pace.pass(e));
  t += 10ms;
  EXPECT_FALSE(pace.pass(e));
  e.waiting = true;
  EXPECT_TRUE(pace.pass(e));
  t += 10ms;
  e.stalls = 1;
  EXPECT_TRUE(pace.pass(e));
  t += 10ms;
  EXPECT_FALSE(pace.pass(e));
}

// The page's channel of a running upload, against every message of the run:
// the run's snapshot keeps each, the page gets a few and the end.
TEST(PagePace, AnUploadsPageChannelGetsAFewOfABurstAndItsEnd) {
  pmf::transport::UploadRegistries registries{std::make_shared<pmf::transport::RunningUploads>(),
                                              std::make_shared<pmf::transport::UploadChannels>()};
  registries.runs->lock()->emplace("job-1", std::make_shared<pmf::transport::RunningUpload>());
  std::vector<std::string> page;
  auto channel = std::make_shared<pmf::transport::UploadChannel>();
  channel->channel = pmf::command::ipc::make_channel(1, [&](std::string text) {
    page.push_back(std::move(text));
    return true;
  });
  registries.channels->lock()->emplace("job-1", channel);
  auto sink = pmf::transfer_commands::upload::publish_upload_progress(registries, "job-1");
  const auto began = std::chrono::steady_clock::now();
  constexpr int kBurst = 2000;
  for (int i = 1; i <= kBurst; ++i) {
    ProgressEvent e;
    e.files_completed = static_cast<std::uint32_t>(i);
    e.total_files = kBurst;
    sink(e);
  }
  EXPECT_EQ(registries.runs->lock()->at("job-1")->latest->files_completed, static_cast<std::uint32_t>(kBurst));
  const auto quarters = (std::chrono::steady_clock::now() - began) / PagePace::kEvery;
  EXPECT_LE(page.size(), static_cast<std::size_t>(quarters) + 1);
  ProgressEvent last;
  last.files_completed = kBurst;
  last.total_files = kBurst;
  last.finished = true;
  sink(last);
  ASSERT_FALSE(page.empty());
  const auto told = pmf::util::Json::parse(page.back());
  EXPECT_EQ(told.at("message").at("finished"), true);
  EXPECT_EQ(told.at("message").at("filesCompleted"), kBurst);
}

}  // namespace
