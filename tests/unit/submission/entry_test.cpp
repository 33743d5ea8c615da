// The submission entry: concurrent posts of one sid drive once; a joiner is
// handed the answer only under the same account; a computation that throws
// passes the right to compute on.
#include "submission/entry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "bridge/ids.hpp"

using namespace pmf::submission;

namespace {

constexpr const char* kScene = "/tmp/pmf-no-such-folder/shot.ma";

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return open; });
  }
};

void wait_holders(const SubmitEntries& e, const std::string& sid, std::size_t n) {
  while (e.holders(sid) != n) std::this_thread::yield();
}

// A driver that holds each run at the gate and answers with its sid and key.
struct Rig : PostDriver {
  SubmitEntries entries;
  Gate gate;
  std::mutex mu;
  std::optional<std::string> key = "sub:1";
  std::atomic<int> runs{0};
  std::vector<DriveMode> modes;
  std::string sid = pmf::bridge::derived_submission_id(kScene);
  EntryDeps deps{entries, *this};

  std::optional<std::string> current_account_key() override {
    std::lock_guard l(mu);
    return key;
  }
  SubmitResult drive_post(const std::string&, const std::string& run_sid, const std::optional<std::string>&,
                          const std::optional<std::string>& k, const DriveMode& m) override {
    {
      std::lock_guard l(mu);
      modes.push_back(m);
    }
    ++runs;
    gate.wait();
    return SubmitResult::success("render job 5 submitted " + run_sid + " " + k.value_or("-"));
  }
  void set_key(std::optional<std::string> k) {
    std::lock_guard l(mu);
    key = std::move(k);
  }
  // A post as the bridge makes it, for the submission id derived from the scene.
  std::future<PluginReply> post(GivenKey given = std::nullopt) {
    return std::async(std::launch::async, [this, given] {
      return plugin_submit(pmf::bridge::derive_submission_id(kScene), kScene, std::nullopt, given, deps);
    });
  }
};

}  // namespace

TEST(SubmitEntry, TwoPostsDriveOnceAndShareTheAnswer) {
  Rig r;
  auto first = r.post();
  auto second = r.post();
  wait_holders(r.entries, r.sid, 2);
  r.gate.release();
  auto a = first.get(), b = second.get();
  EXPECT_EQ(r.runs.load(), 1);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.text, "render job 5 submitted " + r.sid + " sub:1");
  EXPECT_EQ(r.entries.size(), 0u);
  ASSERT_EQ(r.modes.size(), 1u);
  EXPECT_TRUE(r.modes[0].is_post());
  EXPECT_TRUE(r.modes[0].sid_derived);  // no sidecar beside the scene
  // A post after the answer runs afresh.
  auto third = r.post();
  EXPECT_EQ(third.get().state, pmf::bridge::AnswerState::ok);
  EXPECT_EQ(r.runs.load(), 2);
}

TEST(SubmitEntry, JoinerAnswerFollowsTheAccountRule) {
  struct Case {
    const char* name;
    std::optional<std::string> run_key;   // the answer's account
    std::optional<std::string> join_end;  // current key when the joiner reads its answer
    GivenKey joiner_given;
    bool joiner_gets_answer;
  } cases[] = {
      {"same account", "sub:1", "sub:1", std::nullopt, true},
      {"switched mid-run", "sub:1", "sub:2", std::nullopt, false},
      {"run signed out", std::nullopt, std::nullopt, std::nullopt, false},
      {"given key differs", "sub:1", "sub:1", std::optional<std::string>("sub:9"), false},
      {"given key agrees", "sub:1", "sub:1", std::optional<std::string>("sub:1"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.set_key(c.join_end);
    // The running computation (as the sweep would hold it) under the run's key.
    // The joiner comes once it computes: a holder that has not begun yet
    // would leave the joiner the right to compute.
    std::promise<void> computing;
    auto runner = std::async(std::launch::async, [&] {
      return r.entries.get_or_compute(r.sid, [&] {
        computing.set_value();
        r.gate.wait();
        return EntryAnswer{SubmitResult::failure("raw"), SubmitResult::success("job 1"), c.run_key};
      });
    });
    computing.get_future().wait();
    auto joiner = r.post(c.joiner_given);
    wait_holders(r.entries, r.sid, 2);
    r.gate.release();
    runner.get();
    auto got = joiner.get();
    EXPECT_EQ(r.runs.load(), 0);
    EXPECT_EQ(got.state, c.joiner_gets_answer ? pmf::bridge::AnswerState::ok : pmf::bridge::AnswerState::failed);
    EXPECT_EQ(got.text, c.joiner_gets_answer ? "job 1" : kCouldNotConfirm);
  }
}

TEST(SubmitEntry, ThrowingComputationPassesTheRightOn) {
  SubmitEntries entries;
  Gate gate;
  std::atomic<int> tries{0};
  auto thrower = std::async(std::launch::async, [&] {
    return entries.get_or_compute("s", [&]() -> EntryAnswer {
      ++tries;
      gate.wait();
      throw std::runtime_error("abandoned");
    });
  });
  // Once it computes: a holder that has not begun would leave the waiter the right.
  while (tries.load() != 1) std::this_thread::yield();
  auto waiter = std::async(std::launch::async, [&] {
    return entries.get_or_compute("s", [&] {
      ++tries;
      return EntryAnswer{SubmitResult::success("second"), SubmitResult::success("second"), std::nullopt};
    });
  });
  wait_holders(entries, "s", 2);
  gate.release();
  EXPECT_THROW(thrower.get(), std::runtime_error);
  auto got = waiter.get();
  EXPECT_TRUE(got.ran);
  EXPECT_EQ(got.answer.raw.text, "second");
  EXPECT_EQ(tries.load(), 2);
  EXPECT_EQ(entries.size(), 0u);
}
