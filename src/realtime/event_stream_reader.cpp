#include "realtime/event_stream_reader.hpp"

#include "util/utf8.hpp"

namespace pmf::realtime {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

void EventStreamReader::fail() {
  over_cap_ = true;
  pending_.clear();
  pending_.shrink_to_fit();
  name_.clear();
  data_.clear();
  data_.shrink_to_fit();
}

// True once the check for a leading byte-order mark is done.
bool EventStreamReader::take_start() {
  if (start_decided_) return true;
  if (pending_.size() >= kBom.size()) {
    if (std::string_view(pending_).substr(0, kBom.size()) == kBom) pending_.erase(0, kBom.size());
    start_decided_ = true;
    return true;
  }
  // Fewer than three bytes: a mark split across chunks is still removed.
  if (!pending_.empty() && kBom.substr(0, pending_.size()) != pending_) start_decided_ = true;
  return start_decided_;
}

std::vector<SseEvent> EventStreamReader::feed(std::string_view chunk) {
  std::vector<SseEvent> out;
  if (over_cap_) return out;
  pending_.append(chunk);
  if (pending_.size() > kMaxPending) {
    fail();
    return out;
  }
  if (!take_start()) return out;
  // The LF of a CR LF whose CR ended the previous chunk: that line is done.
  if (after_cr_ && !pending_.empty()) {
    if (pending_.front() == '\n') pending_.erase(0, 1);
    after_cr_ = false;
  }
  std::size_t start = 0;
  std::size_t from = scanned_;
  for (;;) {
    std::size_t end = pending_.find_first_of("\r\n", from);
    if (end == std::string::npos) {
      from = pending_.size();
      break;
    }
    // A CR ends the line at once, even as the chunk's last byte: an LF
    // that follows it later is dropped then, not waited for.
    const bool cr = pending_[end] == '\r';
    const bool last = end + 1 == pending_.size();
    std::size_t term = (cr && !last && pending_[end + 1] == '\n') ? 2 : 1;
    if (end - start > kMaxLine) {
      fail();
      return out;
    }
    handle_line(std::string_view(pending_).substr(start, end - start), out);
    if (over_cap_) return out;
    start = end + term;
    from = start;
    if (cr && last) after_cr_ = true;
  }
  pending_.erase(0, start);
  scanned_ = from - start;
  if (pending_.size() > kMaxLine) fail();
  return out;
}

void EventStreamReader::handle_line(std::string_view raw, std::vector<SseEvent>& out) {
  if (raw.empty()) {
    if (!data_.empty()) {
      SseEvent e;
      e.name = name_.empty() ? "message" : name_;
      data_.pop_back();  // the LF after the last data line
      e.data = std::move(data_);
      out.push_back(std::move(e));
      data_.clear();
    }
    name_.clear();
    return;
  }
  if (raw.front() == ':') return;  // comment (keep-alive)
  std::string line = util::utf8_lossy(raw);
  std::string_view field = line, value;
  if (auto colon = line.find(':'); colon != std::string::npos) {
    field = std::string_view(line).substr(0, colon);
    value = std::string_view(line).substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (data_.size() + value.size() + 1 > kMaxEventData) {
      fail();
      return;
    }
    data_.append(value);
    data_.push_back('\n');
  } else if (field == "event") {
    name_ = std::string(value);
  }
}

}  // namespace pmf::realtime
