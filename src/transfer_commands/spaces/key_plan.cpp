/*
 * Works out which stored objects a download of chosen keys has to fetch. Listed objects are cut to
 * a cap, matched back to the chosen keys, given a local path each, and dropped when an earlier
 * download already left the same file in place. Chosen keys with nothing stored and names without
 * a usable path are handed back in lists of their own. The last functions serve the run itself:
 * its label, its history row and its progress sink.
 */
#include "transfer_commands/spaces/key_plan.hpp"

#include <sys/stat.h>

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "transfers/handle.hpp"
#include "transport/download/orchestrator.hpp"
#include "transport/download/safe_path.hpp"
#include "transport/page_pace.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"

namespace pmf::transfer_commands::spaces {

namespace fs = std::filesystem;

Listing list_under_keys(const std::vector<std::string>& keys, const ListPage& page, std::size_t cap) {
  Listing out;
  for (std::size_t i = 0; i < keys.size() && !out.truncated; ++i) {
    std::optional<std::string> token;
    do {
      api::ObjectPage p = page(keys[i], token);
      for (auto& o : p.objects) out.objects.push_back(std::move(o));
      token = std::move(p.next_continuation_token);
      // Exactly `cap` objects is not a cut; one more is. With a cap of 3, and a/ and b/ giving 2
      // objects each, the list is cut to 3, and b/ and the keys after it become unlisted, though
      // one object of b/ was kept.
      if (out.objects.size() > cap) {
        out.objects.resize(cap);
        out.truncated = true;
        out.unlisted.assign(keys.begin() + static_cast<std::ptrdiff_t>(i), keys.end());
        break;
      }
    } while (token);
  }
  return out;
}

KeyMatch match_keys_to_listing(const std::vector<api::ListedObject>& objects, const std::vector<std::string>& chosen) {
  // Chosen key -> its first index; a duplicate chosen key shares it.
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(chosen.size() * 2);
  bool any_folder = false;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    index.emplace(chosen[i], i);
    any_folder = any_folder || (!chosen[i].empty() && chosen[i].back() == '/');
  }
  std::vector<bool> found(chosen.size(), false);
  std::unordered_set<std::string_view> seen;
  seen.reserve(objects.size() * 2);
  KeyMatch out;
  for (const auto& o : objects) {
    std::string_view key = o.key;
    // Overlapping choices such as x/ and x/y/ list the same object twice; only the first copy is
    // planned.
    if (!seen.insert(key).second) continue;
    bool belongs = false;
    // A listing by prefix also brings neighbours: for the chosen a.txt, a.txt.bak matches neither
    // here nor below and stays out of the plan.
    if (auto it = index.find(key); it != index.end()) {
      found[it->second] = true;
      belongs = true;
    }
    // Every folder the key lies in ends at one of its "/": look each up.
    if (any_folder) {
      // For x/y/z.txt this looks up x/ and then x/y/. It goes on after a hit so that nested
      // choices are both marked found; stopping early could report x/y/ as missing.
      for (std::size_t slash = key.find('/'); slash != std::string_view::npos; slash = key.find('/', slash + 1)) {
        if (slash + 1 == key.size()) break;  // the key itself, looked up above
        auto it = index.find(key.substr(0, slash + 1));
        if (it == index.end()) continue;
        found[it->second] = true;
        belongs = true;
      }
    }
    if (belongs) out.plan.push_back(transport::download::make_entry(o.key, o.etag.value_or(""), o.size));
  }
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    auto first = index.at(chosen[i]);
    // Only the first of equal chosen keys is ever marked found, so later ones are skipped here
    // instead of being called missing.
    if (first == i && !found[i]) out.missing.push_back(chosen[i]);
  }
  return out;
}

Placement place_entries(std::vector<transport::download::DownloadEntry> plan, const std::string& base,
                        const fs::path& dest) {
  Placement out;
  out.placed.reserve(plan.size());
  for (auto& e : plan) {
    auto local = transport::download::safe_download_path(dest, transport::download::relative_key(e.key, base));
    if (auto* p = std::get_if<fs::path>(&local)) {
      fs::path target = std::move(*p);
      out.placed.push_back({std::move(e), std::move(target)});
    } else {
      out.unsafe.push_back(std::move(e.key));
    }
  }
  return out;
}

std::vector<state::DownloadFileRow> keep_trusted_done_files(std::vector<state::DownloadFileRow> done,
                                                            const std::set<std::string>& reverify,
                                                            const state::FinishedInProcess& finished) {
  std::vector<state::DownloadFileRow> out;
  out.reserve(done.size());
  for (auto& d : done) {
    // A row flagged for another check counts only when `finished` holds its job and key. Once
    // dropped, it can no longer keep its file from being fetched again.
    if (reverify.count(d.key) && !finished.contains(d.job_id, d.key)) continue;
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<std::uint64_t> regular_file_size(const fs::path& p) {
  struct stat st {};
  // A link is never the file itself, whatever it points at.
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

AlreadyHere drop_already_here(const std::vector<PlacedEntry>& placed, const std::vector<state::DownloadFileRow>& done,
                              const FileProbe& probe) {
  // A multimap, since one key can have several rows. It holds views and pointers into `done`,
  // which must not change while it is in use.
  std::unordered_multimap<std::string_view, const state::DownloadFileRow*> by_key;
  by_key.reserve(done.size() * 2);
  for (const auto& d : done) by_key.emplace(d.key, &d);
  AlreadyHere out;
  out.plan.reserve(placed.size());
  for (const auto& p : placed) {
    bool here = false;
    const auto& e = p.entry;
    auto [from, to] = by_key.equal_range(e.key);
    if (from != to && !e.etag.empty()) {
      std::string target = p.target.lexically_normal().string();
      for (auto it = from; it != to && !here; ++it) {
        const auto& d = *it->second;
        // Empty on either side: nothing was verified, so the file is fetched.
        if (d.expected_etag.empty() || d.expected_etag != e.etag) continue;
        // Paths are compared as normalised text: /d/./a equals /d/a. The probe comes last, so the
        // disk is asked only for rows that match on etag and place.
        if (fs::path(d.local_path).lexically_normal().string() != target) continue;
        auto size = probe(p.target);
        // No regular file, or one of another size, means fetching: 7 bytes on disk for an entry of
        // 10 stay in the plan.
        here = size && *size == e.size;
      }
    }
    if (here)
      ++out.already_here;
    else
      out.plan.push_back(e);
  }
  return out;
}

AlreadyHere drop_already_in_folder(const state::DownloadStore& store, const std::string& dest,
                                   const std::vector<PlacedEntry>& placed) {
  std::vector<state::DownloadFileRow> done = util::with_context(
      "select done download_files in a folder", [&] { return store.select_done_files_in_folder(dest); });
  std::set<std::string> reverify = store.select_done_files_to_reverify_in_folder(dest);
  done = keep_trusted_done_files(std::move(done), reverify, store.finished_in_process());
  return util::Runtime::shared().block_on([&] { return drop_already_here(placed, done, regular_file_size); });
}

command::CmdError manifest_failed_error(std::exception_ptr failure) {
  return command::into_command_error(failure, command::TransportAnswer::unreachable,
                                     command::Code::downloads_manifest_failed);
}

std::string key_basename(std::string_view fallback, const std::vector<std::string>& chosen) {
  // One chosen key gives its own name, otherwise the fallback does: docs/a/ alone gives a, while
  // two keys under the base docs/ give docs. A key of slashes only gives an empty name.
  std::string_view key = chosen.size() == 1 ? std::string_view(chosen.front()) : fallback;
  while (!key.empty() && key.back() == '/') key.remove_suffix(1);
  auto slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

std::optional<transfers::TransferHandle> begin_keys_row(const transfers::TransfersRecorder& recorder,
                                                        transfers::StartRow row,
                                                        const std::optional<std::string>& owner,
                                                        const std::vector<std::string>& chosen) {
  if (!recorder.is_recording()) return std::nullopt;
  return transfers::begin_transfer(recorder, std::move(row), owner, util::Json{{"keys", chosen}}.dump());
}

transport::ProgressSink tee_progress_sink(transport::ProgressSink page,
                                          std::optional<transfers::TransferHandle> handle) {
  // Only the page's sink is paced; the history handle gets each event that arrives. Either side
  // may be absent.
  return [page = transport::paced_for_page(std::move(page)),
          handle = std::move(handle)](const transport::ProgressEvent& e) {
    if (page) page(e);
    if (handle) transfers::report_transfer_progress(*handle, transfers::transfer_report_of(e));
  };
}

}  // namespace pmf::transfer_commands::spaces
