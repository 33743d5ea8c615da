/*
 * Checks the texts exchanged between the page and the command layer, in both directions. Incoming
 * text goes through parse_call_message, which yields either a CallMessage or a BadCallMessage with
 * a reason and, where it could be read, the id; parse_bounded_json is checked separately for how
 * it cuts deep nesting. Outgoing answers, channel messages and events are compared byte for byte,
 * so key order matters. The last test runs a channel on a worker thread and checks that its
 * messages and an answer arrive in the order they were sent.
 */
#include "command/ipc_protocol.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace pmf;
using namespace pmf::util;
using namespace pmf::command::ipc;

TEST(IpcProtocol, ParseCallMessage) {
  struct Case {
    const char* text;
    bool ok;
    // Empty when no integer id could be read, in which case there is no call to address a refusal
    // to.
    std::optional<std::int64_t> id;
    const char* reason;
  };
  // The id is checked before the command and the arguments, so a call with bad arguments still
  // reports its id. Ids are signed 64-bit: -4 is accepted, while 18446744073709551615 doesn't fit
  // and is refused, not wrapped to -1.
  const Case cases[] = {
      {R"({"id":1,"cmd":"os_platform","args":{"a":1}})", true, 1, ""},
      {R"({"id":2,"cmd":"os_platform"})", true, 2, ""},
      {R"({"id":3,"cmd":"os_platform","args":null})", true, 3, ""},
      {R"({"id":-4,"cmd":"x","args":{},"extra":true})", true, -4, ""},
      {R"({"id":5,"cmd":"x","args":[]})", false, 5, "call arguments are not a JSON object"},
      {R"({"id":6,"cmd":7})", false, 6, "call message has no command name"},
      {R"({"id":7})", false, 7, "call message has no command name"},
      {R"({"id":1.5,"cmd":"x"})", false, std::nullopt, "call message has no integer id"},
      {R"({"id":"1","cmd":"x"})", false, std::nullopt, "call message has no integer id"},
      {R"({"id":18446744073709551615,"cmd":"x"})", false, std::nullopt, "call message has no integer id"},
      {R"({"cmd":"x"})", false, std::nullopt, "call message has no integer id"},
      {R"([1,2])", false, std::nullopt, "call message is not a JSON object"},
      {R"({"id":1,"cmd":"x")", false, std::nullopt, "call message is not JSON"},
      {"", false, std::nullopt, "call message is not JSON"},
      {"\xff\xfe", false, std::nullopt, "call message is not JSON"},
  };
  for (const auto& c : cases) {
    auto r = parse_call_message(c.text);
    if (c.ok) {
      ASSERT_TRUE(std::holds_alternative<CallMessage>(r)) << c.text;
      EXPECT_EQ(std::get<CallMessage>(r).id, *c.id);
      // Missing and null arguments both arrive as an object, so a handler needn't tell the two
      // apart.
      EXPECT_TRUE(std::get<CallMessage>(r).args.is_object()) << c.text;
    } else {
      ASSERT_TRUE(std::holds_alternative<BadCallMessage>(r)) << c.text;
      EXPECT_EQ(std::get<BadCallMessage>(r).id, c.id) << c.text;
      EXPECT_EQ(std::get<BadCallMessage>(r).reason, c.reason) << c.text;
    }
  }
  // Arguments nested past the limit are refused (and answered: the id is
  // read), since copying or writing them would recurse once per level.
  auto nested = [](std::size_t depth) {
    // The message object and "args" add two levels around the brackets: depth 500 makes 502 levels
    // and stays under the limit of 512, while 200,000 goes far past it.
    return R"({"id":8,"cmd":"x","args":{"v":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
  };
  EXPECT_TRUE(std::holds_alternative<CallMessage>(parse_call_message(nested(500))));
  auto deep = parse_call_message(nested(200'000));
  ASSERT_TRUE(std::holds_alternative<BadCallMessage>(deep));
  EXPECT_EQ(std::get<BadCallMessage>(deep).id, 8);
  EXPECT_EQ(std::get<BadCallMessage>(deep).reason, "call message nests deeper than 512 levels");
}

TEST(IpcProtocol, BoundedParseNeverBuildsWhatIsTooDeep) {
  struct Case {
    std::string text;
    std::size_t max_depth;
    bool too_deep;
    const char* kept;  // the value as read
  };
  // A container that would open below max_depth is dropped, and its key with it, but reading goes
  // on. With a limit of 2, {"a":{"b":{}},"c":1} loses "b" at level 3 and still keeps "c". A bare
  // scalar takes no level, so "7" passes with a limit of 0.
  const Case cases[] = {
      {"[[[]]]", 3, false, "[[[]]]"},
      {"[[[[]]]]", 3, true, "[[[]]]"},
      {R"({"a":{"b":{}},"c":1})", 2, true, R"({"a":{},"c":1})"},
      {R"([1,[2,[3]],4])", 2, true, "[1,[2],4]"},
      {"7", 0, false, "7"},
      // Brackets and escaped quotes inside strings are no nesting.
      {R"(["[[[[", "\"[{[{"])", 1, false, R"(["[[[[", "\"[{[{"])"},
      {R"(["\\", [[]]])", 2, true, R"(["\\", []])"},
      {R"({"a]}":[{}]})", 2, true, R"({"a]}":[]})"},
  };
  for (const auto& c : cases) {
    auto r = parse_bounded_json(c.text, c.max_depth);
    EXPECT_EQ(r.too_deep, c.too_deep) << c.text;
    EXPECT_EQ(r.doc, Json::parse(c.kept)) << c.text;
  }
  // Writing the value recurses once per level: what is kept is shallow.
  auto deep = parse_bounded_json(R"({"v":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}");
  EXPECT_TRUE(deep.too_deep);
  // The object takes one of the kMaxJsonNesting levels, leaving kMaxJsonNesting - 1 arrays of two
  // brackets each; the final 1 is the closing brace.
  EXPECT_EQ(deep.doc.dump().size(), std::string(R"({"v":)").size() + 2 * (kMaxJsonNesting - 1) + 1);
  // Broken JSON gives a discarded value, not an exception.
  EXPECT_TRUE(parse_bounded_json("{").doc.is_discarded());
}

TEST(IpcProtocol, ChannelReferences) {
  EXPECT_EQ(parse_channel_ref(Json("__pmf_channel__:0")), 0u);
  // The largest 64-bit id is accepted; the same number plus one, in the list below, must be
  // refused and not wrap to 0.
  EXPECT_EQ(parse_channel_ref(Json("__pmf_channel__:18446744073709551615")), UINT64_MAX);
  for (const char* bad :
       {"__pmf_channel__:", "__pmf_channel__:-1", "__pmf_channel__:+1", "__pmf_channel__:1x", "__pmf_channel__: 1",
        "__pmf_channel__:18446744073709551616", "__PMF_CHANNEL__:1", "channel:1", ""})
    EXPECT_EQ(parse_channel_ref(Json(bad)), std::nullopt) << bad;
  EXPECT_EQ(parse_channel_ref(Json(1)), std::nullopt);
  EXPECT_EQ(channel_ref(12), "__pmf_channel__:12");
}

TEST(IpcProtocol, MessageTexts) {
  EXPECT_EQ(answer_message(3, true, Json("linux")), R"({"kind":"answer","id":3,"ok":true,"value":"linux"})");
  // Json sorts object keys, so "code" comes out first although "message" was given first.
  EXPECT_EQ(answer_message(-1, false, Json{{"message", "m"}, {"code", "c"}}),
            R"({"kind":"answer","id":-1,"ok":false,"value":{"code":"c","message":"m"}})");
  // The message is passed as ready text and set in unchanged, which is why "b" stays before "a".
  EXPECT_EQ(channel_message(2, R"({"b":1,"a":2})"), R"({"kind":"channel","channel":2,"message":{"b":1,"a":2}})");
  EXPECT_EQ(event_message("bell-changed", "null"), R"({"kind":"event","event":"bell-changed","payload":null})");
  // Bad UTF-8 from anywhere never makes a message unwritable.
  EXPECT_NO_THROW(to_text(Json(std::string("\xff"))));
  // U+2028 is legal unescaped in JSON but ended a line inside JavaScript string literals before
  // ES2019, so the script has to carry it as an escape.
  EXPECT_EQ(receive_script(R"({"a":"x)"
                           "\xE2\x80\xA8"
                           R"("})"),
            R"(window.__pmfReceive({"a":"x\u2028"});)");
}

TEST(IpcProtocol, ChannelMessagesKeepTheirOrderAfterTheAnswer) {
  std::vector<std::string> delivered;
  auto ch = make_channel(9, [&](std::string t) {
    delivered.push_back(std::move(t));
    return true;
  });
  EXPECT_EQ(ch->id(), 9u);
  // The vector has no lock: the worker does the appending and join() comes before the read. That
  // holds only while send() calls the sink on the sending thread.
  std::thread worker([&] {
    for (int i = 0; i < 3; ++i) ch->send(Json{{"i", i}});
    delivered.push_back(answer_message(1, true, Json(nullptr)));
    // OrderedJson keeps "z" ahead of "finished"; a plain Json would swap them.
    ch->send(OrderedJson{{"z", 1}, {"finished", true}});
  });
  worker.join();
  EXPECT_EQ(delivered, (std::vector<std::string>{
                           R"({"kind":"channel","channel":9,"message":{"i":0}})",
                           R"({"kind":"channel","channel":9,"message":{"i":1}})",
                           R"({"kind":"channel","channel":9,"message":{"i":2}})",
                           R"({"kind":"answer","id":1,"ok":true,"value":null})",
                           R"({"kind":"channel","channel":9,"message":{"z":1,"finished":true}})",
                       }));
}
