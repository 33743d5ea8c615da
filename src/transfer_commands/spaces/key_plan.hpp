#pragma once
// Planning a download of chosen cloud-space keys: which listed objects
// belong to which chosen key, which of them may be written under the
// destination, and which are already there. Pure apart from the disk probe
// the caller hands in. Listed keys come from the storage: untrusted.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/s3_list.hpp"
#include "command/cmd_error.hpp"
#include "state/download_store.hpp"
#include "transfers/handle.hpp"
#include "transport/download/run_context.hpp"

namespace pmf::transfers {
class TransferHandle;
}

namespace pmf::transfer_commands::spaces {

inline constexpr std::size_t kMaxListedObjects = 200'000;

// One page of the recursive listing under a prefix, from a continuation
// token (none: the first page).
using ListPage = std::function<api::ObjectPage(const std::string& prefix, const std::optional<std::string>& token)>;
struct Listing {
  std::vector<api::ListedObject> objects;
  // Keys the cap kept from being listed in full (the one being listed
  // when it struck, and every later one).
  std::vector<std::string> unlisted;
  bool truncated = false;
};
// Every page under each key in turn, until the listing holds more than
// `cap` objects: then it is cut to `cap`.
Listing list_under_keys(const std::vector<std::string>& keys, const ListPage& page,
                        std::size_t cap = kMaxListedObjects);

struct KeyMatch {
  std::vector<transport::download::DownloadEntry> plan;  // listing order, each object once
  std::vector<std::string> missing;                      // chosen keys without an object, chosen order
};

// An object belongs to a chosen key when it is that key, or lies under a
// chosen key ending in "/". Linear in the listing: each object looks up its
// own folder prefixes, never the whole list of chosen keys.
KeyMatch match_keys_to_listing(const std::vector<api::ListedObject>& objects, const std::vector<std::string>& chosen);

struct PlacedEntry {
  transport::download::DownloadEntry entry;
  std::filesystem::path target;  // where the engine will write it
};
struct Placement {
  std::vector<PlacedEntry> placed;
  std::vector<std::string> unsafe;  // object keys no local path may be made of
};
// Each entry's place under `dest`, by the engine's own rule (the key less
// `base`, then the safe local path); unsafe keys are set aside in order.
Placement place_entries(std::vector<transport::download::DownloadEntry> plan, const std::string& base,
                        const std::filesystem::path& dest);

// Done files that may still be trusted: one that is due for re-verification
// survives only when this process itself finished it.
std::vector<state::DownloadFileRow> keep_trusted_done_files(std::vector<state::DownloadFileRow> done,
                                                            const std::set<std::string>& reverify,
                                                            const state::FinishedInProcess& finished);

// Size of the regular file at a path (never a folder, never a link), or none.
using FileProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& p);

struct AlreadyHere {
  std::vector<transport::download::DownloadEntry> plan;
  std::uint32_t already_here = 0;
};
// An entry is left out only when a done file of the same key was recorded at
// this very target path, both ETags are known and equal, and a regular file
// of the entry's size is there.
AlreadyHere drop_already_here(const std::vector<PlacedEntry>& placed, const std::vector<state::DownloadFileRow>& done,
                              const FileProbe& probe);

// The presence rule over a destination folder: the done rows the store
// holds for `dest` that may be trusted, then drop_already_here against the
// disk on a runtime task. A store or disk failure leaves as its CmdError
// (into_command_error).
AlreadyHere drop_already_in_folder(const state::DownloadStore& store, const std::string& dest,
                                   const std::vector<PlacedEntry>& placed);

// The storage session or a listing page failed: the CmdError it carries,
// the network error of a transport failure, else "downloads.manifest-failed"
// with the whole chain.
command::CmdError manifest_failed_error(std::exception_ptr failure);

// The label of a download of chosen keys: the one chosen key, else the
// fallback, less its trailing "/", after its last "/".
std::string key_basename(std::string_view fallback, const std::vector<std::string>& chosen);

// The history row of a download of chosen keys, which lists them, when
// history is recorded.
std::optional<transfers::TransferHandle> begin_keys_row(const transfers::TransfersRecorder& recorder,
                                                        transfers::StartRow row,
                                                        const std::optional<std::string>& owner,
                                                        const std::vector<std::string>& chosen);

// Every report goes to the page's sink first, then to the history row.
transport::ProgressSink tee_progress_sink(transport::ProgressSink page,
                                          std::optional<transfers::TransferHandle> handle);

}  // namespace pmf::transfer_commands::spaces
