#pragma once
// The door from the bridge: one pipeline run per submission id at a time,
// however often the plug-in posts it. A post arriving while its sid runs
// waits for that run and gets its answer only under the same account.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "bridge/ids.hpp"
#include "submission/types.hpp"

namespace pmf::submission {

struct EntryAnswer {
  SubmitResult raw;
  SubmitResult plugin;  // what a joiner is handed (the sweep may store another)
  std::optional<std::string> account_key;
};

// The sid -> shared entry map. Its lock is held only to find, insert or
// remove an entry, never across a run.
class SubmitEntries {
 public:
  struct Got {
    EntryAnswer answer;
    bool ran = false;  // this call computed it
  };
  // Joins the sid's entry or creates it; takes its stored answer, waits for
  // the running computation, or computes. When a computation throws, the
  // right to compute passes to the next waiter and the failure reaches the
  // caller. The creating call removes the entry once it has its answer.
  Got get_or_compute(const std::string& sid, const std::function<EntryAnswer()>& compute);

  std::size_t size() const;
  // Calls holding the sid's entry now (for tests).
  std::size_t holders(const std::string& sid) const;

 private:
  struct Cell {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<EntryAnswer> value;
    bool running = false;
    std::size_t users = 0;  // guarded by the map's lock
  };
  void leave(const std::string& sid, const std::shared_ptr<Cell>& cell, bool inserter);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Cell>> cells_;
};

// A given key: not supplied (the entry reads the current key), or supplied
// by the bridge as an optional account key.
using GivenKey = std::optional<std::optional<std::string>>;

// What a post asks of the pipeline: the account signed in now, and the
// driver on the Post road. The pipeline is one; tests script their own.
class PostDriver {
 public:
  virtual ~PostDriver() = default;
  virtual std::optional<std::string> current_account_key() = 0;
  // drive_submission on the Post road.
  virtual SubmitResult drive_post(const std::string& scene_name, const std::string& sid,
                                  const std::optional<std::string>& client_id,
                                  const std::optional<std::string>& account_key, const DriveMode& mode) = 0;
};

struct EntryDeps {
  SubmitEntries& entries;
  PostDriver& driver;
};

// The reply to a post, for the submission id its caller derived from the scene.
PluginReply plugin_submit(const bridge::SubmissionId& id, const std::string& scene_name,
                          const std::optional<std::string>& client_id, const GivenKey& given_key, EntryDeps& deps);

}  // namespace pmf::submission
