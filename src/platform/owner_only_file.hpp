#pragma once
// Files that hold secrets (tokens) for the user alone, written so that no
// other account can read them at any moment and a crash leaves either the
// old complete file or the new complete one.
//
// Every call blocks (file system). Failures throw pmf::util::Error with the step
// and the system's text ("open: Permission denied"); callers add the
// context that names their file.
#include <string>
#include <string_view>

namespace pmf::platform {

// Writes `bytes` to `path`, readable and writable by the owner only from
// the first byte: opened without following a symbolic link, created with
// mode 0600, narrowed to 0600 through the descriptor (a file left behind
// keeps its old mode under truncation), then checked to belong to this
// user with no access for others, written whole and flushed to disk.
// `exclusive`: the file must not exist yet (unique temporary names);
// otherwise an existing file is truncated.
void write_owner_only_file(const std::string& path, std::string_view bytes, bool exclusive);

// Makes `path` a folder that only its owner may enter: its missing parents
// are made as usual, the folder itself with mode 0700, and a folder already
// there is narrowed to 0700 through its descriptor (a link the user put in
// its place is followed: it is the user's). Throws when the folder cannot
// be made or narrowed, or belongs to another user.
void make_owner_only_folder(const std::string& path);

// Narrows an existing file to 0600 when others may read or write it; a
// missing file is fine. Throws when it cannot be narrowed.
void narrow_to_owner(const std::string& path);

// Renames `from` over `to` (replacing it atomically), then flushes the
// folder of `to` so that the rename survives a crash.
void replace_file(const std::string& from, const std::string& to);

// Flushes a folder's entries to disk; failures are ignored (best effort
// after a rename that already took place).
void sync_folder(const std::string& dir);

}  // namespace pmf::platform
