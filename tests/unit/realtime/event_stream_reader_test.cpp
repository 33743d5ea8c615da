// The event-stream reader fed every case whole, in every chunk size and
// split at every point: the events must not depend on how the bytes arrive.
#include "realtime/event_stream_reader.hpp"

#include <gtest/gtest.h>

#include "util/utf8.hpp"

namespace pmf::realtime {
namespace {

struct Case {
  const char* what;
  std::string bytes;
  std::vector<SseEvent> events;
};

const std::string kReplacement = "\xEF\xBF\xBD";

// Some literals are broken in two after a hex escape because the escape would otherwise swallow
// the next letter: the d of data and the b after \xFF are hex digits. In the case with two marks
// the second one stays part of the first line, so its field name is not data and no event comes
// out.
std::vector<Case> cases() {
  return {
      {"two data lines join with a line feed", "data: a\ndata: b\n\n", {{"message", "a\nb"}}},
      {"an event name holds for one event only",
       "event: job\ndata: 1\n\ndata: 2\n\n",
       {{"job", "1"}, {"message", "2"}}},
      {"a name without data emits nothing and is forgotten", "event: job\n\ndata: x\n\n", {{"message", "x"}}},
      {"the word data alone is an empty data line", "data\n\n", {{"message", ""}}},
      {"no space and one space read alike; two keep one",
       "data:x\n\ndata: x\n\ndata:  x\n\n",
       {{"message", "x"}, {"message", "x"}, {"message", " x"}}},
      {"CR LF, CR and LF end lines alike",
       "data: a\r\n\r\ndata: b\r\rdata: c\n\n",
       {{"message", "a"}, {"message", "b"}, {"message", "c"}}},
      {"a leading byte-order mark goes",
       "\xEF\xBB\xBF"
       "data: x\n\n",
       {{"message", "x"}}},
      {"a mark later on is data", "data: \xEF\xBB\xBFx\n\n", {{"message", "\xEF\xBB\xBFx"}}},
      {"only the first mark goes",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "data: x\n\n",
       {}},
      {"comments, id and retry change nothing", ": keep-alive\nid: 7\nretry: 10\ndata: x\n:\n\n", {{"message", "x"}}},
      {"field names are matched exactly", "Data: x\nEVENT: y\ndata: z\n\n", {{"message", "z"}}},
      {"a line without a colon is a field with no value", "event\ndata: x\n\n", {{"message", "x"}}},
      {"an unfinished event is not emitted", "data: x\n", {}},
      {"invalid UTF-8 becomes replacement characters",
       "data: a\xFF"
       "b\xC3\n\n",
       {{"message", "a" + kReplacement + "b" + kReplacement}}},
      {"a long line across many pieces",
       "data: " + std::string(300, 'q') + "\n\n",
       {{"message", std::string(300, 'q')}}},
  };
}

std::vector<SseEvent> feed_in_pieces(const std::string& bytes, std::size_t size) {
  EventStreamReader r;
  std::vector<SseEvent> out;
  // The last piece may be shorter, since substr stops at the end. A size of 0 would never advance,
  // which is why the caller counts from 1.
  for (std::size_t i = 0; i < bytes.size(); i += size)
    for (auto& e : r.feed(std::string_view(bytes).substr(i, size))) out.push_back(std::move(e));
  EXPECT_FALSE(r.over_cap());
  return out;
}

TEST(EventStreamReader, SameEventsWhateverTheChunking) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    for (std::size_t size = 1; size <= c.bytes.size(); ++size) {
      SCOPED_TRACE("chunk size " + std::to_string(size));
      ASSERT_EQ(feed_in_pieces(c.bytes, size), c.events);
    }
    // Both ends are included, so at cut 0 and at the full length one of the two chunks is empty
    // and must change nothing.
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      SCOPED_TRACE("split at " + std::to_string(cut));
      EventStreamReader r;
      auto out = r.feed(std::string_view(c.bytes).substr(0, cut));
      for (auto& e : r.feed(std::string_view(c.bytes).substr(cut))) out.push_back(std::move(e));
      ASSERT_EQ(out, c.events);
    }
  }
}

TEST(EventStreamReader, SplitMarkAndLineEndWaitForTheirSecondHalf) {
  EventStreamReader r;
  EXPECT_TRUE(r.feed("\xEF").empty());
  EXPECT_EQ(r.feed("\xBB\xBF"
                   "data: x\r"),
            std::vector<SseEvent>{});
  // The LF completes the CR LF pair: one line end, not two.
  EXPECT_EQ(r.feed("\ndata: y\n\n"), (std::vector<SseEvent>{{"message", "x\ny"}}));

  EventStreamReader lone;
  EXPECT_TRUE(lone.feed("\xEF"
                        "X")
                  .empty());  // not a mark: kept as bytes of the first line
  // The bytes EF and X form a line that is no known field, and the blank line after it has no data
  // to send, so the first event is the later one.
  EXPECT_EQ(lone.feed("\n\ndata: 1\n\n"), (std::vector<SseEvent>{{"message", "1"}}));
}

// A CR ends its line as soon as it arrives; an LF that comes next, in a
// later chunk, belongs to it and ends nothing more.
TEST(EventStreamReader, ACrEndsItsLineWithoutWaitingForTheNextByte) {
  const struct {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<std::vector<std::string>> data;  // the events each chunk completes
  } rows[] = {
      {"both CRs in one chunk", {"data: a\r\r"}, {{"a"}}},
      {"the blank line's CR alone", {"data: a\r", "\r"}, {{}, {"a"}}},
      {"CR LF split, then a CR", {"data: a\r", "\n", "\r"}, {{}, {}, {"a"}}},
      {"CR LF split, then an LF", {"data: a\r", "\n\n"}, {{}, {"a"}}},
      {"CR LF, then a CR at the end", {"data: a\r\n\r"}, {{"a"}}},
      {"an empty chunk between CR and LF", {"data: a\r", "", "\n\r"}, {{}, {}, {"a"}}},
      {"the LF after the blank line's CR", {"data: a\r", "\r", "\ndata: b\r\r"}, {{}, {"a"}, {"b"}}},
      {"two lines in CRs, one event", {"data: a\rdata: b\r", "\r"}, {{}, {"a\nb"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EventStreamReader reader;
    ASSERT_EQ(r.chunks.size(), r.data.size());
    // Comparing after each chunk, not at the end, catches an event that comes one chunk late. In
    // the row with CR LF split and then an LF, the first chunk must give nothing and the second
    // must give a.
    for (std::size_t i = 0; i < r.chunks.size(); ++i) {
      std::vector<std::string> got;
      for (auto& e : reader.feed(r.chunks[i])) got.push_back(e.data);
      EXPECT_EQ(got, r.data[i]) << "chunk " << i;
    }
    EXPECT_FALSE(reader.over_cap());
  }
}

TEST(EventStreamReader, CapsEndTheStream) {
  struct CapCase {
    const char* what;
    std::function<void(EventStreamReader&)> feed;
  } caps[] = {
      {"a line that never ends",
       [](EventStreamReader& r) {
         std::string piece(64 * 1024, 'a');
         // The text comes in 64 KiB pieces without a line end, at most 20 of them (1 280 KiB), so
         // a reader that never reports a cap fails the check below instead of looping for ever.
         for (int i = 0; i < 20 && !r.over_cap(); ++i) r.feed(i == 0 ? "data: " + piece : piece);
       }},
      {"an event that never ends",
       [](EventStreamReader& r) {
         // Each line is complete and 1 007 bytes long, so what grows is the event's collected
         // data, up to about 5 MB, and not a single line.
         std::string line = "data: " + std::string(1000, 'b') + "\n";
         for (int i = 0; i < 5000 && !r.over_cap(); ++i) r.feed(line);
       }},
      {"one chunk above the pending cap",
       [](EventStreamReader& r) { r.feed(std::string(EventStreamReader::kMaxPending + 1, '\n')); }},
  };
  for (const auto& c : caps) {
    SCOPED_TRACE(c.what);
    EventStreamReader r;
    c.feed(r);
    EXPECT_TRUE(r.over_cap());
    // Going over a cap is final: a complete event fed afterwards gives nothing, so reading can go
    // on only with a new reader.
    EXPECT_TRUE(r.feed("\n\ndata: later\n\n").empty());
  }
  // Just below the caps is fine.
  EventStreamReader ok;
  // The field name, colon and space take 6 bytes, which makes this line exactly kMaxLine bytes
  // long without its line feed.
  auto out = ok.feed("data: " + std::string(EventStreamReader::kMaxLine - 6, 'c') + "\n\n");
  EXPECT_FALSE(ok.over_cap());
  ASSERT_EQ(out.size(), 1u);
}

TEST(Utf8, LossyDecodingReplacesEachBadSequence) {
  // One replacement stands for a cut-off start of a valid sequence, or else for a single bad byte.
  // E2 82 could still go on, so it gives one; A0 may not follow ED, so ED, A0 and 80 give three;
  // C0 can begin nothing valid, so C0 AF gives two.
  struct {
    std::string in, out;
  } rows[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xC3", kReplacement},
      {"\xE2\x82", kReplacement},                                    // truncated three-byte sequence: one replacement
      {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},  // surrogate
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
      {"\xC0\xAF", kReplacement + kReplacement},  // overlong
      {"a\x80"
       "b",
       "a" + kReplacement + "b"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(util::utf8_lossy(r.in), r.out) << r.in;
    // Decoding leaves a text unchanged exactly when it is valid, so the same rows check the
    // validator too.
    EXPECT_EQ(util::is_valid_utf8(r.in), r.in == r.out) << r.in;
  }
}

}  // namespace
}  // namespace pmf::realtime
