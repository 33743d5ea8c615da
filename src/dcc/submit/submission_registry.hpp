#pragma once
// The plug-in submissions since the application started, in arrival order,
// with the sinks that reach the page. The submission pipeline fills it; the
// shell reads snapshots (plugin_submissions, transfers_census, the quit
// census).
#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace pmf::dcc {

class SubmissionRegistry {
 public:
  using Publisher = std::function<void(const OrderedJson& status)>;
  using UserProvider = std::function<std::optional<std::int64_t>()>;

  SubmissionRegistry(Publisher publisher, UserProvider user) : publish_(std::move(publisher)), user_(std::move(user)) {}

  // Adds or replaces the status whose "id" matches, then tells the page.
  void upsert(OrderedJson status) {
    {
      std::lock_guard lock(mu_);
      auto it = std::find_if(items_.begin(), items_.end(),
                             [&](const OrderedJson& s) { return s.value("id", Json()) == status.value("id", Json()); });
      if (it != items_.end() && status.contains("id")) *it = status;
      else items_.push_back(status);
    }
    if (publish_) publish_(status);
  }

  // Copies under the registry's lock (short: the main thread calls it).
  std::vector<OrderedJson> snapshot() const {
    std::lock_guard lock(mu_);
    return items_;
  }

  std::optional<std::int64_t> signed_in_user() const { return user_ ? user_() : std::nullopt; }

 private:
  Publisher publish_;
  UserProvider user_;
  mutable std::mutex mu_;
  std::vector<OrderedJson> items_;
};

inline std::vector<OrderedJson> snapshot_submissions(const SubmissionRegistry& r) { return r.snapshot(); }

}  // namespace pmf::dcc
