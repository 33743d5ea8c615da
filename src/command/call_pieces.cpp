/*
 * Turns messages from a page into calls, joining a call that arrives in slices. A message with a
 * usable piece key goes to take_piece, which appends its text to an entry kept under page and id
 * and parses the whole after the last slice; other messages are read at once as complete calls.
 * held_ must equal the summed text sizes in partial_, so an entry's bytes are subtracted whenever
 * it is erased, and both change only under mu_.
 */
#include "command/call_pieces.hpp"

#include "command/cmd_error.hpp"

namespace pmf::command::ipc {

namespace {

// A negative, fractional or text value gives none, so -1 cannot wrap into a huge count.
std::optional<std::uint64_t> count_of(const util::Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

BadCallMessage too_large(std::optional<std::int64_t> id) {
  return BadCallMessage{id, "call is larger than the application takes", call_too_large_error()};
}

}  // namespace

CallPieces::Taken CallPieces::take(const std::string& page, std::string_view text) {
  // Checked before parsing, so the cost of building a document is not paid for text over the
  // limit.
  if (text.size() > kMaxMessageBytes) return too_large(message_id(text));
  auto read = parse_bounded_json(text);
  return take(page, std::move(read.doc), read.too_deep);
}

CallPieces::Taken CallPieces::take(const std::string& page, util::Json doc, bool too_deep) {
  if (doc.is_object() && doc.contains("piece") && !too_deep) {
    if (auto id = call_id(doc)) return take_piece(page, *id, doc);
  }
  auto call = read_call_message(std::move(doc), too_deep);
  if (auto* c = std::get_if<CallMessage>(&call)) return std::move(*c);
  return std::get<BadCallMessage>(std::move(call));
}

CallPieces::Taken CallPieces::take_piece(const std::string& page, std::int64_t id, util::Json& doc) {
  const auto piece = count_of(doc, "piece"), pieces = count_of(doc, "pieces");
  auto text = doc.find("text");
  // Pieces count from zero: with pieces 3, the valid ones are 0, 1 and 2. A refusal here leaves an
  // entry already begun as it was.
  if (!piece || !pieces || *pieces < 2 || *piece >= *pieces || text == doc.end() || !text->is_string())
    return BadCallMessage{id, "call piece is not {id, piece < pieces, pieces >= 2, text}"};
  const std::string& slice = text->get_ref<const std::string&>();
  std::lock_guard lk(mu_);
  const Key key{page, id};
  auto it = partial_.find(key);
  // Piece 0 starts afresh, so a page may send a call again under the same id; the unfinished text
  // goes first, with its bytes.
  if (*piece == 0) {
    if (it != partial_.end()) {
      held_ -= it->second.text.size();
      partial_.erase(it);
    }
    it = partial_.emplace(key, Partial{{}, 0, *pieces, 0}).first;
  } else if (it == partial_.end()) {
    // Its earlier pieces were dropped to make room (or never came).
    return BadCallMessage{
        id, "call pieces before this one are gone",
        CmdError(command::Code::shell_busy, "the application is busy with other requests, try again in a moment")
            .with_retry_after(1)
            .to_json()};
  }
  Partial& p = it->second;
  // After pieces 0 and 1, next is 2: a repeated 1 or an early 3 drops the whole call, as does a
  // changed total.
  if (p.next != *piece || p.pieces != *pieces) {
    held_ -= p.text.size();
    partial_.erase(it);
    return BadCallMessage{id, "call pieces came out of order"};
  }
  if (p.text.size() + slice.size() > bounds_.call) {
    held_ -= p.text.size();
    partial_.erase(it);
    return too_large(id);
  }
  // Runs before the append, while p is in use: erasing other map entries leaves the reference
  // valid, and key itself is spared.
  make_room(slice.size(), key);
  p.text += slice;
  held_ += slice.size();
  p.touched = ++serial_;
  if (++p.next < p.pieces) return std::monostate{};
  // The size is taken from whole, since p.text is unspecified once moved from.
  std::string whole = std::move(p.text);
  held_ -= whole.size();
  partial_.erase(it);
  auto call = parse_call_message(whole);
  if (auto* c = std::get_if<CallMessage>(&call)) {
    if (c->id != id) return BadCallMessage{id, "call pieces put together carry another id"};
    return std::move(*c);
  }
  auto bad = std::get<BadCallMessage>(std::move(call));
  // The refusal goes under the id the pieces came with, whatever the joined text held.
  bad.id = id;
  return bad;
}

// The caller holds mu_. With a bound of 100, 90 held and 20 coming, entries go until at most 80
// are held. A new entry still has touched 0 and would count as the oldest, hence keep.
void CallPieces::make_room(std::size_t bytes, const Key& keep) {
  while (held_ + bytes > bounds_.held) {
    auto oldest = partial_.end();
    for (auto it = partial_.begin(); it != partial_.end(); ++it)
      if (it->first != keep && (oldest == partial_.end() || it->second.touched < oldest->second.touched)) oldest = it;
    // Only the call itself is left, and it is within its bound.
    if (oldest == partial_.end()) return;
    held_ -= oldest->second.text.size();
    partial_.erase(oldest);
  }
}

std::size_t CallPieces::held_bytes() const {
  std::lock_guard lk(mu_);
  return held_;
}

}  // namespace pmf::command::ipc
