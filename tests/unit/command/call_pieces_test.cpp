/*
 * Checks how calls cut into several messages are put back together, separately for each page, and
 * how bad or oversized ones are turned away. The helpers cut a call's JSON text and wrap each
 * slice in a message; take() then answers with nothing yet, a finished call or a refusal. The
 * tests go from interleaved calls that succeed, through refusals that must carry the right id, to
 * several pages competing for a limited number of held bytes.
 */
#include "command/call_pieces.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace pmf;
using namespace pmf::command::ipc;

namespace {

// The slice is itself a fragment of JSON text, so dump() escapes its quotes and backslashes a
// second time. Reading the message undoes that layer only.
std::string piece(std::int64_t id, std::uint64_t k, std::uint64_t n, const std::string& slice) {
  return util::Json{{"id", id}, {"piece", k}, {"pieces", n}, {"text", slice}}.dump();
}

// A call's text cut into `n` slices as the page cuts it: anywhere, here
// also inside escapes and inside the UTF-8 of one letter's neighbours.
std::vector<std::string> slices(const std::string& text, std::size_t n) {
  std::vector<std::string> out;
  // Rounds up, so the last slice may be shorter: 10 bytes in 3 gives 4, 4 and 2. A very short text
  // can give fewer than n slices (4 bytes in 3 gives two), so callers must send the vector's size
  // as the count. n must not be 0.
  const std::size_t step = (text.size() + n - 1) / n;
  for (std::size_t at = 0; at < text.size(); at += step) out.push_back(text.substr(at, step));
  return out;
}

// Reduces a refusal to one comparable string: the code if the rejection is an object, otherwise
// the bare reason. A result that is no refusal yields a text that matches no expected answer.
std::string code_of(const CallPieces::Taken& t) {
  auto* bad = std::get_if<BadCallMessage>(&t);
  if (!bad) return "not refused";
  util::Json r = rejection(*bad);
  return r.is_object() ? r["code"].get<std::string>() : r.get<std::string>();
}

}  // namespace

TEST(CallPieces, PiecesOfTwoPagesComeTogetherAsTheirCalls) {
  CallPieces pieces;
  const util::Json args = {{"entries", {{{"path", "/p/\"q\"\\r.bin"}, {"rel", "r/é.bin"}, {"size", 1}}}}};
  const std::string text = util::Json{{"id", 9}, {"cmd", "upload_start"}, {"args", args}}.dump();
  auto a = slices(text, 3), b = slices(text, 4);
  std::vector<CallMessage> whole;
  // Pieces arrive as a0 b0 a1 b1 a2 b2 b3, both calls using id 9. They only come out whole if the
  // page is part of what tells calls apart.
  for (std::size_t k = 0; k < 4; ++k) {
    for (auto [page, cut] : {std::pair{"a", &a}, std::pair{"b", &b}}) {
      if (k >= cut->size()) continue;
      auto t = pieces.take(page, piece(9, k, cut->size(), (*cut)[k]));
      if (auto* c = std::get_if<CallMessage>(&t))
        whole.push_back(std::move(*c));
      else
        EXPECT_TRUE(std::holds_alternative<std::monostate>(t)) << page << " piece " << k << ": " << code_of(t);
    }
  }
  ASSERT_EQ(whole.size(), 2u);
  for (const auto& c : whole) {
    EXPECT_EQ(c.id, 9);
    EXPECT_EQ(c.cmd, "upload_start");
    EXPECT_EQ(c.args, args);
  }
  // Finished calls must give back their bytes, or the total would fill up over time.
  EXPECT_EQ(pieces.held_bytes(), 0u);
  // A whole call passes as it is.
  EXPECT_TRUE(std::holds_alternative<CallMessage>(pieces.take("a", text)));
}

TEST(CallPieces, CallsOverABoundOrOutOfTurnAreRefusedWithTheirId) {
  // The filler alone is as long as the bound, so the JSON around it takes the message over. The
  // refusal must still name id 41.
  const std::string over_message = R"({"id":41,"cmd":"x","args":{"v":")" + std::string(kMaxMessageBytes, 'v') + "\"}}";
  struct Case {
    const char* what;
    std::vector<std::string> messages;  // the last one is refused
    std::int64_t id;
    const char* answer;  // the code, or the bare reason
  };
  const Case cases[] = {
      {"one message over its bound", {over_message}, 41, "shell.call-too-large"},
      {"pieces over the call's bound",
       {piece(42, 0, 3, std::string(600, 'x')), piece(42, 1, 3, std::string(600, 'x'))},
       42,
       "shell.call-too-large"},
      {"a piece whose first never came", {piece(43, 1, 2, "}")}, 43, "shell.busy"},
      {"a piece out of turn", {piece(44, 0, 3, "{"), piece(44, 2, 3, "}")}, 44, "call pieces came out of order"},
      {"a piece past its count",
       {piece(45, 2, 2, "{")},
       45,
       "call piece is not {id, piece < pieces, pieces >= 2, text}"},
      {"pieces of another call",
       {piece(46, 0, 2, R"({"id":1,)"), piece(46, 1, 2, R"("cmd":"x"})")},
       46,
       "call pieces put together carry another id"},
  };
  for (const auto& c : cases) {
    // A fresh object for each case. Two slices of 600 make 1200, over the 1000 for one call but
    // far below the 4000 held in total, so it is the call's own bound that refuses, before the
    // third piece is sent.
    CallPieces pieces(CallPieces::Bounds{.call = 1000, .held = 4000});
    for (std::size_t i = 0; i + 1 < c.messages.size(); ++i)
      ASSERT_TRUE(std::holds_alternative<std::monostate>(pieces.take("p", c.messages[i]))) << c.what;
    auto t = pieces.take("p", c.messages.back());
    ASSERT_TRUE(std::holds_alternative<BadCallMessage>(t)) << c.what;
    EXPECT_EQ(std::get<BadCallMessage>(t).id, c.id) << c.what;
    EXPECT_EQ(code_of(t), c.answer) << c.what;
    EXPECT_EQ(pieces.held_bytes(), 0u) << c.what << ": the refused call's pieces are let go";
  }
}

// A page that went away mid-call holds its pieces only until others need
// the room: the oldest unfinished call goes, and its next piece hears busy.
TEST(CallPieces, TheOldestUnfinishedCallMakesRoom) {
  // Two parts of 600 fit in 1500, a third would make 1800. Dropping "gone" brings the total back
  // to 1200.
  CallPieces pieces(CallPieces::Bounds{.call = 1000, .held = 1500});
  const std::string part(600, 'x');
  ASSERT_TRUE(std::holds_alternative<std::monostate>(pieces.take("gone", piece(1, 0, 2, part))));
  ASSERT_TRUE(std::holds_alternative<std::monostate>(pieces.take("slow", piece(1, 0, 2, part))));
  ASSERT_TRUE(std::holds_alternative<std::monostate>(pieces.take("new", piece(1, 0, 2, part))));
  EXPECT_EQ(pieces.held_bytes(), 1200u);
  EXPECT_EQ(code_of(pieces.take("gone", piece(1, 1, 2, "}"))), "shell.busy");
  // This refusal shows that "slow" kept its first piece: the call was completed and only then
  // failed to parse, as its text is a run of x and a brace.
  EXPECT_EQ(code_of(pieces.take("slow", piece(1, 1, 2, "}"))), "call message is not JSON");
}
