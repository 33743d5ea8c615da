#pragma once
// Calls that a page sends in pieces (ipc_protocol.hpp), put together again.
// One per transport, safe from any thread. Pages are told apart by a name
// the transport gives (a window's page load, a serve client); ids are the
// page's own.
//
// Pieces held at once stay within kMaxHeldBytes in all (the bounds are
// smaller in tests): a piece that would
// pass it drops the oldest unfinished calls of others first, whose later
// pieces are then told the application is busy. A page that went away
// mid-call therefore holds memory only until others need it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "command/ipc_protocol.hpp"
#include "util/json.hpp"

namespace pmf::command::ipc {

inline constexpr std::size_t kMaxHeldBytes = 2 * kMaxCallBytes;

class CallPieces {
 public:
  struct Bounds {
    std::size_t call = kMaxCallBytes;
    std::size_t held = kMaxHeldBytes;
  };
  CallPieces() = default;
  explicit CallPieces(Bounds bounds) : bounds_(bounds) {}

  // What one message comes to: a whole call (sent whole, or its last
  // piece), a call to answer with its refusal, or nothing yet.
  using Taken = std::variant<CallMessage, BadCallMessage, std::monostate>;

  // Untrusted text of one message.
  Taken take(const std::string& page, std::string_view text);
  // One message already read by parse_bounded_json (`too_deep` its flag).
  Taken take(const std::string& page, util::Json doc, bool too_deep);

  std::size_t held_bytes() const;

 private:
  struct Partial {
    std::string text;
    std::uint64_t next = 0;
    std::uint64_t pieces = 0;
    std::uint64_t touched = 0;  // order of the last piece, for dropping the oldest
  };
  using Key = std::pair<std::string, std::int64_t>;
  Taken take_piece(const std::string& page, std::int64_t id, util::Json& doc);
  void make_room(std::size_t bytes, const Key& keep);

  Bounds bounds_{};
  mutable std::mutex mu_;
  std::map<Key, Partial> partial_;
  std::size_t held_ = 0;
  std::uint64_t serial_ = 0;
};

}  // namespace pmf::command::ipc
