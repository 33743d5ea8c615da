/*
 * Keeps a document of the farm's renderer versions by program and year, and refreshes it in the
 * background. A read returns what the cache holds at once and, when that is stale, spawns a
 * refresh unless one is running. The refresh sends two requests as tasks of their own, waits for
 * both under one deadline, then replaces the entry whether it succeeded or failed. The cache's
 * mutex covers only the entry, while the atomic flags refreshing and failing work without it.
 */
#include "bridge/farm_versions.hpp"

#include <condition_variable>
#include <stop_token>

#include "api/client.hpp"
#include "api/endpoints.hpp"
#include "log/log.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"

namespace pmf::bridge {

namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib::local_http::farm_versions";
// The requests' own limit lies past the refresh's deadline, so that the
// refresh's time-out, not a transfer error, names the failure.
constexpr auto kRequestGrace = std::chrono::seconds(2);

bool four_digits(std::string_view s) {
  if (s.size() != 4) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Private signal from years_of to parse_farm_software, where it becomes an empty result.
struct NotDocument {};

// The years of one answer; throws NotDocument for a shape that voids the
// whole document.
util::Json years_of(const util::Json& answer, bool& seen) {
  if (!answer.is_object()) throw NotDocument{};
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_array()) throw NotDocument{};
  util::Json years = util::Json::object();
  for (const auto& el : *data) {
    if (!el.is_object()) continue;
    auto renderers = el.find("farm_renderers");
    if (renderers == el.end()) continue;
    if (!renderers->is_array()) throw NotDocument{};
    // Set before the year is examined, so answers with renderer lists but no usable year give an
    // empty document and not none.
    seen = true;
    auto sv = el.find("software_version_value");
    if (sv == el.end() || !sv->is_string()) continue;
    const std::string& text = sv->get_ref<const std::string&>();
    auto us = text.find('_');
    // All that follows the first underscore must be the year: "max_2024" gives 2024, "max_2024_1"
    // is skipped.
    if (us == std::string::npos || !four_digits(std::string_view(text).substr(us + 1))) continue;
    // Indexing creates a null for a new year. A year met before keeps its object, so several
    // elements of one year merge.
    util::Json& year = years[text.substr(us + 1)];
    if (year.is_null()) year = util::Json::object();
    for (const auto& r : *renderers) {
      if (!r.is_object()) continue;
      auto key = r.find("renderer_key"), addon = r.find("addon_name"), status = r.find("status");
      if (key == r.end() || !key->is_string() || key->get_ref<const std::string&>().empty()) continue;
      if (addon == r.end() || !addon->is_string() || status == r.end() || !status->is_string()) continue;
      auto version = r.find("version");
      if (version != r.end() && !version->is_null() && !version->is_string()) continue;
      const std::string& k = key->get_ref<const std::string&>();
      // The first entry for a renderer in a year wins; later duplicates are ignored.
      if (year.contains(k)) continue;
      year[k] = util::Json{{"addon_name", *addon},
                           {"status", *status},
                           {"version", version == r.end() ? util::Json(nullptr) : *version}};
    }
  }
  // Drops years left without a usable renderer; erase returns the next position, so the loop must
  // not advance again.
  for (auto it = years.begin(); it != years.end();) it = it->empty() ? years.erase(it) : std::next(it);
  return years;
}

// Clears `refreshing` however the refresh ends.
struct RefreshingGuard {
  // A reference into the cache, valid because the task that holds the guard also holds a shared
  // pointer to the cache.
  std::atomic<bool>& flag;
  ~RefreshingGuard() { flag.store(false); }
};

// The two answers of one refresh, filled by the two request tasks.
struct Pair {
  // Guards the three fields below, which the request tasks write and the refresh reads.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<util::Json> max, maya;
  std::optional<std::string> error;
};

}  // namespace

// Whole seconds are shortened: 3000 ms gives "3s", 1500 ms gives "1500ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

FarmVersionsCache::FarmVersionsCache(FarmVersionsLimits l, util::Runtime* rt)
    : limits(l), runtime(rt ? *rt : util::Runtime::shared()) {}

std::optional<util::Json> parse_farm_software(const util::Json& max_answer, const util::Json& maya_answer) {
  // Shared by both answers: one renderer list in either is enough, whereas a bad shape in either
  // voids both.
  bool seen = false;
  util::Json out = util::Json::object();
  try {
    util::Json max = years_of(max_answer, seen);
    util::Json maya = years_of(maya_answer, seen);
    if (!max.empty()) out["3dsmax"] = std::move(max);
    if (!maya.empty()) out["maya"] = std::move(maya);
  } catch (const NotDocument&) {
    return std::nullopt;
  }
  if (!seen) return std::nullopt;
  return out;
}

std::optional<util::Json> farm_versions_get(const std::shared_ptr<FarmVersionsCache>& cache,
                                            const std::shared_ptr<api::ApiClient>& api) {
  std::optional<util::Json> value;
  // Stays true when there is no entry yet, so the first read starts a refresh and returns none.
  bool stale = true;
  {
    std::lock_guard l(cache->mu);
    if (cache->entry) {
      value = cache->entry->value;
      stale = std::chrono::steady_clock::now() - cache->entry->fetched_at >= cache->entry->ttl;
    }
  }
  // Called after the lock is released, so the mutex is not held while a task is started.
  if (stale) spawn_farm_versions_refresh(cache, api);
  return value;
}

void spawn_farm_versions_refresh(const std::shared_ptr<FarmVersionsCache>& cache,
                                 const std::shared_ptr<api::ApiClient>& api) {
  // exchange returns the old value: only the caller that turns false into true goes on, which
  // keeps refreshes to one at a time.
  if (cache->refreshing.exchange(true)) return;
  try {
    cache->runtime.spawn([cache, api] {
      // Destroyed after the refresh has stored its entry, so whoever sees the flag cleared by a
      // normal end finds the new entry.
      RefreshingGuard guard{cache->refreshing};
      farm_versions_refresh(*cache, api);
    });
  } catch (...) {
    // The task did not start, so no guard will clear the flag; left set, it would block every
    // later refresh.
    cache->refreshing.store(false);
    throw;
  }
}

void farm_versions_refresh(FarmVersionsCache& cache, const std::shared_ptr<api::ApiClient>& api) {
  const auto deadline = std::chrono::steady_clock::now() + cache.limits.timeout;
  // Shared with the tasks, since an abandoned request may still write its result after this
  // function has returned.
  auto pair = std::make_shared<Pair>();
  auto stop = std::make_shared<std::stop_source>();
  auto fetch = [&](std::string dcc, std::optional<util::Json> Pair::*slot) {
    cache.runtime.spawn([pair, stop, api, dcc, slot, deadline] {
      std::optional<util::Json> got;
      std::optional<std::string> error;
      try {
        got = api::fetch_common_software(*api, dcc, deadline + kRequestGrace, stop->get_token());
      } catch (const std::exception& e) {
        error = util::error_chain_text(e);
      }
      {
        std::lock_guard l(pair->mu);
        if (got)
          (*pair).*slot = std::move(got);
        else if (!pair->error)
          pair->error = std::move(error);
      }
      pair->cv.notify_all();
    });
  };
  fetch("max", &Pair::max);
  fetch("maya", &Pair::maya);

  std::optional<std::string> failure;
  std::optional<util::Json> max, maya;
  {
    std::unique_lock l(pair->mu);
    // One error ends the wait early, success needs both answers. At the deadline the condition is
    // tested once more, so answers that are just in still count.
    bool done = pair->cv.wait_until(l, deadline, [&] { return pair->error || (pair->max && pair->maya); });
    if (!done)
      failure = "timed out after " + duration_text(cache.limits.timeout);
    else if (pair->error)
      failure = pair->error;
    else {
      max = std::move(pair->max);
      maya = std::move(pair->maya);
    }
  }

  FarmVersionsCache::Entry entry;
  if (failure) {
    stop->request_stop();  // the other request is abandoned
    // Only the first failure in a row is a warning; later ones go to debug until a success resets
    // the flag.
    if (!cache.failing.exchange(true)) {
      log::warn(kLogTarget, "farm_versions: refresh failed \xE2\x80\x94 key omitted until api-v2 answers",
                {log::display("error", *failure)});
    } else {
      log::debug(kLogTarget, "farm_versions: refresh still failing \xE2\x80\x94 key omitted",
                 {log::display("error", *failure)});
    }
    // The value stays empty, so a failure also replaces an older document, and failure_ttl sets
    // when the next read tries again.
    entry.ttl = cache.limits.failure_ttl;
  } else {
    cache.failing.store(false);
    // Answers of an unusable shape give none here, yet count as a success and are held for
    // fresh_ttl.
    entry.value = parse_farm_software(*max, *maya);
    entry.ttl = cache.limits.fresh_ttl;
  }
  // Taken at the end, so the time spent on the requests does not shorten the entry's life.
  entry.fetched_at = std::chrono::steady_clock::now();
  std::lock_guard l(cache.mu);
  cache.entry = std::move(entry);
}

}  // namespace pmf::bridge
