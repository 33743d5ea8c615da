#pragma once
// A PluginSubmitter for tests and benchmarks: answers "ok" with "render job
// 42 submitted", "failed" or "kept" with a text and a code, at once, after a
// delay, or when released; records every call with its arguments.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/submitter.hpp"

namespace pmf::test {

class ScriptedSubmitter final : public bridge::PluginSubmitter {
 public:
  struct Call {
    std::string scene_path;
    std::optional<std::string> client_id;
    std::optional<std::string> owner;
  };

  // What the next calls answer.
  void answer_ok(std::string text = "render job 42 submitted") { set({bridge::AnswerState::ok, std::move(text)}); }
  void answer_failed(std::string text, std::optional<command::Code> code = std::nullopt) {
    set({bridge::AnswerState::failed, std::move(text), false, code});
  }
  // A failure that sent nothing to the farm.
  void answer_unsent(std::string text, std::optional<command::Code> code = std::nullopt) {
    set({bridge::AnswerState::failed, std::move(text), true, code});
  }
  // Kept by the application to send on, waiting for `code`.
  void answer_kept(std::string text, command::Code code) {
    set({bridge::AnswerState::kept, std::move(text), false, code});
  }
  // An outcome of any state, `unknown` included.
  void answer_as(bridge::AnswerState state, std::string text) { set({state, std::move(text)}); }
  // Calls wait in plugin_submit until release() (or hold(false)).
  void hold(bool on) {
    {
      std::lock_guard l(mu_);
      held_ = on;
      if (!on) ++releases_;
    }
    cv_.notify_all();
  }
  // Lets the calls held now answer; later calls are held again.
  void release() {
    {
      std::lock_guard l(mu_);
      ++releases_;
    }
    cv_.notify_all();
  }
  void delay(std::chrono::milliseconds d) {
    std::lock_guard l(mu_);
    delay_ = d;
  }
  // Waits until `n` calls have arrived (and, when held, are waiting).
  bool wait_calls(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return calls_.size() >= n; });
  }
  std::vector<Call> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::size_t call_count() const {
    std::lock_guard l(mu_);
    return calls_.size();
  }

  bridge::PluginSubmitOutcome plugin_submit(const std::string& scene_path, const std::optional<std::string>& client_id,
                                            const std::optional<std::string>& owner) override {
    std::unique_lock l(mu_);
    calls_.push_back(Call{scene_path, client_id, owner});
    cv_.notify_all();
    if (held_) {
      std::uint64_t seen = releases_;
      cv_.wait(l, [&] { return releases_ != seen; });
    }
    auto d = delay_;
    auto out = outcome_;
    l.unlock();
    if (d.count() > 0) std::this_thread::sleep_for(d);
    return out;
  }

 private:
  void set(bridge::PluginSubmitOutcome o) {
    std::lock_guard l(mu_);
    outcome_ = std::move(o);
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  bridge::PluginSubmitOutcome outcome_{bridge::AnswerState::ok, "render job 42 submitted"};
  bool held_ = false;
  std::uint64_t releases_ = 0;
  std::chrono::milliseconds delay_{0};
};

}  // namespace pmf::test
