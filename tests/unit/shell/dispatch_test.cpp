/*
 * Drives calls from the page through the dispatcher on a headless desktop and checks what comes
 * back, on which thread and in what order. A posted message is parsed, its command is looked up,
 * its arguments are decoded against the declared kinds, and the body then runs either on the main
 * thread or on a runtime task. The DecodeArgs and ManagedState tests call the decoding and the
 * state registry directly, without a page. The last tests cover lifetime and order: the
 * application's end waits for running bodies, and a call in pieces holds back the calls after it.
 */
#include "app/dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/app.hpp"
#include "app/command_table.hpp"
#include "app/run.hpp"
#include "app_fixture.hpp"
#include "command/cmd_error.hpp"
#include "command/command_args.hpp"
#include "command/ipc_protocol.hpp"
#include "headless_desktop.hpp"
#include "platform/desktop_wrapper.hpp"

using namespace pmf;
using namespace pmf::util;
using namespace pmf::app;
using namespace pmf::command;
using pmf::test::AppOnDesktop;

TEST(Dispatch, UnregisteredNamesAreRejectedWithThePagesSpelling) {
  AppOnDesktop a;
  a.start();
  for (const char* name : {"OS_PLATFORM", "Os_platform", "os_platform ", "nope", ""}) {
    auto ans = a.call(name);
    ASSERT_TRUE(ans) << name;
    EXPECT_FALSE(ans->ok);
    // The name is echoed exactly as sent, so "os_platform " keeps its trailing space and the empty
    // name gives "Command  not found" with two spaces.
    EXPECT_EQ(ans->value, Json(std::string("Command ") + name + " not found"));
    EXPECT_TRUE(a.answered_in_dispatch) << "a rejection is answered at once";
  }
}

TEST(Dispatch, MissingRequiredArgumentIsABareStringAndTheBodyDoesNotRun) {
  AppOnDesktop a;
  a.start();
  auto ans = a.call("autostart_set");
  ASSERT_TRUE(ans);
  EXPECT_FALSE(ans->ok);
  EXPECT_EQ(ans->value,
            "invalid args `enabled` for command `autostart_set`: command autostart_set missing required key enabled");
  // The desktop's own state is checked besides the answer, since a body that ran and failed later
  // could give a refusal too.
  EXPECT_FALSE(a.desktop.autostart_registered());

  // The key "uri" is unknown and therefore passed over; what gets reported is the declared key
  // that is missing.
  ans = a.call("open_external", {{"uri", "https://plovermantic.example/"}});
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->value,
            "invalid args `url` for command `open_external`: command open_external missing required key url");
  EXPECT_TRUE(a.desktop.opener_calls().empty());
}

TEST(Dispatch, SynchronousCommandAnswersOnTheMainThreadBeforeDispatchReturns) {
  AppOnDesktop a;
  a.start();
  std::promise<bool> seen;
  // A promise can be fulfilled once, and a second set_value throws. The flag lets the listener see
  // further messages without harm and keeps the thread of the first one.
  std::once_flag once;
  a.desktop.set_page_listener([&](const shell::HeadlessDesktop::DeliveredMessage&) {
    std::call_once(once, [&] { seen.set_value(a.desktop.is_main_thread()); });
  });
  // Surplus keys are ignored whatever their type, here an array and a null, even for a command
  // that is called without needing any.
  auto ans = a.call("os_platform", {{"anything", {1, 2}}, {"ignored", nullptr}});
  ASSERT_TRUE(ans);
  EXPECT_TRUE(ans->ok);
  EXPECT_EQ(ans->value, "linux");
  EXPECT_TRUE(a.answered_in_dispatch);
  EXPECT_TRUE(seen.get_future().get()) << "answered on the main thread";
}

TEST(Dispatch, AsynchronousCommandAnswersFromARuntimeTask) {
  AppOnDesktop a;
  a.start();
  std::promise<bool> on_main;
  std::once_flag once;
  a.desktop.set_page_listener([&](const shell::HeadlessDesktop::DeliveredMessage& d) {
    // Only answers are recorded. Another kind of message, delivered earlier from a different
    // thread, would otherwise fill the promise and decide the test.
    if (Json::parse(d.text)["kind"] == "answer")
      std::call_once(once, [&] { on_main.set_value(a.desktop.is_main_thread()); });
  });
  auto ans = a.call("open_external", {{"url", "https://plovermantic.example/"}, {"extra", true}});
  ASSERT_TRUE(ans);
  EXPECT_TRUE(ans->ok) << ans->text;
  EXPECT_EQ(ans->value, nullptr);
  EXPECT_FALSE(on_main.get_future().get()) << "answered from a worker";
}

TEST(Dispatch, FailingCommandAnswersTheCmdErrorObject) {
  AppOnDesktop a;
  a.start();
  auto ans = a.call("open_external", {{"url", "http://plovermantic.example/"}});
  ASSERT_TRUE(ans);
  EXPECT_FALSE(ans->ok);
  // The raw text is compared here, which also fixes the member order kind, id, ok, value; the
  // second half compares only the parsed value.
  EXPECT_EQ(ans->text, R"({"kind":"answer","id":1,"ok":false,"value":{"code":"shell.url-not-allowed",)"
                       R"("message":"refused to open non-allowlisted url: http://plovermantic.example/"}})");

  // With an https url the call gets past the url check, so this failure comes from the opener,
  // whose own words become the message under a different code.
  a.desktop.set_failure(shell::HeadlessDesktop::Facility::opener, "no handler for https");
  ans = a.call("open_external", {{"url", "https://plovermantic.example/"}});
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->value, (Json{{"code", "shell.open-failed"}, {"message", "no handler for https"}}));
}

TEST(Dispatch, ASynchronousCommandAnswersWithinTheDispatch) {
  AppOnDesktop a;
  a.start();
  auto ans = a.call("dcc_farm_support");
  ASSERT_TRUE(ans);
  ASSERT_TRUE(ans->ok);
  ASSERT_EQ(ans->value.size(), 5u);
  EXPECT_EQ(ans->value[0]["accepts"], "2023 \u2013 2027");
  EXPECT_TRUE(a.answered_in_dispatch);
}

TEST(Dispatch, UnreadableCallMessagesAnswerWhenTheyCarryAnId) {
  AppOnDesktop a;
  a.start();
  // Three messages are posted but two answers are due. The first has a readable id and an array
  // for args, the second has no id to answer to, and the third shows that a missing args member is
  // accepted and that dispatch goes on after the bad ones.
  a.desktop.post_page_message({"main", true, R"({"id":7,"cmd":"os_platform","args":[1]})"});
  a.desktop.post_page_message({"main", true, "not json at all"});
  a.desktop.post_page_message({"main", true, R"({"id":8,"cmd":"os_platform"})"});
  ASSERT_TRUE(a.desktop.wait_until([&] { return a.desktop.page_messages().size() >= 2; }, std::chrono::seconds(5)));
  // Draining before the messages are read lets a third, unwanted answer arrive, so that the count
  // of two means something.
  a.desktop.drain();
  auto msgs = a.desktop.page_messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].text, R"({"kind":"answer","id":7,"ok":false,"value":"call arguments are not a JSON object"})");
  EXPECT_EQ(msgs[1].text, R"({"kind":"answer","id":8,"ok":true,"value":"linux"})");
}

// The web view's channel: a call over one message comes in pieces and is
// answered once its last piece is in; sent whole, it is refused with the
// code the page words, the id read without building the rest.
TEST(Dispatch, ACallOverOneMessageGoesInPiecesAndWholeIsRefused) {
  AppOnDesktop a;
  a.start();
  // The padding alone is as long as the limit, so the call with its other members is certain to
  // exceed it, while each half with its small wrapper stays below.
  const std::string text =
      Json{{"id", 9}, {"cmd", "os_platform"}, {"args", {{"pad", std::string(ipc::kMaxMessageBytes, 'p')}}}}.dump();
  const std::size_t half = text.size() / 2;
  for (std::size_t k = 0; k < 2; ++k) {
    // The first piece takes bytes 0 up to half and the second everything from there on, so an odd
    // length loses nothing: 11 bytes would split into 5 and 6.
    Json piece = {{"id", 9}, {"piece", k}, {"pieces", 2}, {"text", text.substr(k * half, k ? text.npos : half)}};
    a.desktop.post_page_message({"main", true, piece.dump()});
  }
  a.desktop.post_page_message({"main", true, text});
  // Two calls over 4 MiB each: read slowly under a race checker on a busy machine.
  ASSERT_TRUE(a.desktop.wait_until([&] { return a.desktop.page_messages().size() >= 2; }, std::chrono::seconds(60)));
  a.desktop.drain();
  auto msgs = a.desktop.page_messages();
  ASSERT_EQ(msgs.size(), 2u);
  // Both calls carry id 9, so only their order tells the answers apart: the pieces were posted
  // first and are answered first.
  EXPECT_EQ(msgs[0].text, R"({"kind":"answer","id":9,"ok":true,"value":"linux"})");
  auto refused = Json::parse(msgs[1].text);
  EXPECT_EQ(refused["id"], 9);
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["value"]["code"], "shell.call-too-large");
}

// --- argument decoding -------------------------------------------------------

namespace {

// One row of the table below. Each payload is decoded for a command named "c" with a single
// argument "a", which is where those letters in the expected reasons come from.
struct DecodeCase {
  const char* what;
  ArgKind kind;
  const char* payload;  // the page's object, with the argument under "a"
  const char* reason;   // expected failure reason, or null for success
};

}  // namespace

TEST(DecodeArgs, KindsTable) {
  shell::HeadlessDesktop desktop;
  App app(desktop, pmf::platform::system_clock());
  const DecodeCase cases[] = {
      {"text", ArgKind::text, R"({"a":"x"})", nullptr},
      {"text missing", ArgKind::text, R"({})", "command c missing required key a"},
      {"text null", ArgKind::text, R"({"a":null})", "type must be string, but is null"},
      {"text number", ArgKind::text, R"({"a":5})", "type must be string, but is number"},
      {"optional text null", ArgKind::optional_text, R"({"a":null})", nullptr},
      {"optional text missing", ArgKind::optional_text, R"({})", nullptr},
      {"optional text wrong", ArgKind::optional_text, R"({"a":true})", "type must be string, but is boolean"},
      {"integer", ArgKind::integer, R"({"a":-9223372036854775808})", nullptr},
      {"integer float", ArgKind::integer, R"({"a":1.5})", "type must be integer, but is number"},
      {"integer too big", ArgKind::integer, R"({"a":9223372036854775808})",
       "number 9223372036854775808 is out of range for a signed 64-bit integer"},
      {"integer string", ArgKind::integer, R"({"a":"1"})", "type must be integer, but is string"},
      {"optional integer null", ArgKind::optional_integer, R"({"a":null})", nullptr},
      {"u32 zero", ArgKind::optional_unsigned_32, R"({"a":0})", nullptr},
      {"u32 max", ArgKind::optional_unsigned_32, R"({"a":4294967295})", nullptr},
      {"u32 null", ArgKind::optional_unsigned_32, R"({"a":null})", nullptr},
      {"u32 negative", ArgKind::optional_unsigned_32, R"({"a":-1})", "invalid value: integer `-1`, expected u32"},
      {"u32 above", ArgKind::optional_unsigned_32, R"({"a":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"u32 fraction", ArgKind::optional_unsigned_32, R"({"a":2.5})", "type must be integer, but is number"},
      {"u32 text", ArgKind::optional_unsigned_32, R"({"a":"7"})", "type must be integer, but is string"},
      {"number int", ArgKind::number, R"({"a":2})", nullptr},
      {"number float", ArgKind::number, R"({"a":1.25})", nullptr},
      {"number string", ArgKind::number, R"({"a":"1.25"})", "type must be number, but is string"},
      {"boolean", ArgKind::boolean, R"({"a":false})", nullptr},
      {"boolean as 0", ArgKind::boolean, R"({"a":0})", "type must be boolean, but is number"},
      {"optional boolean null", ArgKind::optional_boolean, R"({"a":null})", nullptr},
      {"texts", ArgKind::list_of_texts, R"({"a":["x","y"]})", nullptr},
      {"texts element", ArgKind::list_of_texts, R"({"a":["x",3]})", "element 1: type must be string, but is number"},
      {"texts not array", ArgKind::list_of_texts, R"({"a":"x"})", "type must be array, but is string"},
      {"optional ints", ArgKind::optional_list_of_integers, R"({"a":[1,-2]})", nullptr},
      {"optional ints float", ArgKind::optional_list_of_integers, R"({"a":[1.5]})",
       "element 0: type must be integer, but is number"},
      {"json object", ArgKind::json_value, R"({"a":{"k":[1]}})", nullptr},
      {"json false", ArgKind::json_value, R"({"a":false})", nullptr},
      {"json null", ArgKind::json_value, R"({"a":null})", "type must be a JSON value, but is null"},
      {"channel", ArgKind::channel, R"({"a":"__pmf_channel__:12"})", nullptr},
      {"channel plain string", ArgKind::channel, R"({"a":"channel"})",
       "invalid channel value \"channel\", expected a string in the `__pmf_channel__:ID` format"},
      {"channel number", ArgKind::channel, R"({"a":12})",
       "invalid channel value 12, expected a string in the `__pmf_channel__:ID` format"},
      {"channel missing", ArgKind::channel, R"({})", "command c missing required key a"},
  };
  std::vector<std::uint64_t> made;
  // Stands in for the page's channels and notes each number it is asked for, so the test can tell
  // which rows got as far as making a channel.
  ChannelFactory factory = [&](std::uint64_t n) {
    made.push_back(n);
    return ipc::make_channel(n, nullptr);
  };
  for (const auto& c : cases) {
    std::vector<ArgSpec> specs = {{"a", c.kind}};
    auto r = decode_args("c", specs, Json::parse(c.payload), false, factory, app);
    if (c.reason == nullptr) {
      // The streamed text is evaluated only when the expectation fails. That matters because
      // std::get<ArgError> throws when the result holds Args.
      EXPECT_TRUE(std::holds_alternative<Args>(r)) << c.what << ": " << std::get<ArgError>(r).reason;
    } else {
      // This has to be an ASSERT: the two std::get calls below would throw on a row that decoded
      // successfully.
      ASSERT_TRUE(std::holds_alternative<ArgError>(r)) << c.what;
      EXPECT_EQ(std::get<ArgError>(r).key, "a") << c.what;
      EXPECT_EQ(std::get<ArgError>(r).reason, c.reason) << c.what;
    }
  }
  // Of all the rows only "__pmf_channel__:12" may reach the factory; the plain string, the number
  // and the missing key must be turned down before it.
  EXPECT_EQ(made, std::vector<std::uint64_t>{12});
}

TEST(DecodeArgs, NullOptionalIsAbsentAndUnknownKeysAreIgnored) {
  shell::HeadlessDesktop desktop;
  App app(desktop, pmf::platform::system_clock());
  std::vector<ArgSpec> specs = {{"destFolder", ArgKind::optional_text}, {"limit", ArgKind::optional_integer}};
  // An empty factory is enough because neither declared argument is a channel.
  auto with_null = decode_args("c", specs, Json::parse(R"({"destFolder":null,"other":[1]})"), false, {}, app);
  auto without = decode_args("c", specs, Json::parse(R"({})"), false, {}, app);
  ASSERT_TRUE(std::holds_alternative<Args>(with_null));
  ASSERT_TRUE(std::holds_alternative<Args>(without));
  // The null and the missing key must read the same through opt_text, so a body has one absent
  // case to handle and not two.
  EXPECT_EQ(std::get<Args>(with_null).opt_text("destFolder"), std::nullopt);
  EXPECT_EQ(std::get<Args>(with_null).opt_integer("limit"), std::nullopt);
  EXPECT_EQ(std::get<Args>(without).opt_text("destFolder"), std::nullopt);
}

TEST(DecodeArgs, FirstFailingArgumentInDeclarationOrderWins) {
  shell::HeadlessDesktop desktop;
  App app(desktop, pmf::platform::system_clock());
  // Both arguments are bad in the first call: no state is registered under "AppContext" and "x" is
  // no integer. The report names ctx because it is declared first.
  std::vector<ArgSpec> specs = {{"ctx", ArgKind::managed, "AppContext"}, {"seq", ArgKind::integer}};
  auto r = decode_args("c", specs, Json::parse(R"({"seq":"x"})"), false, {}, app);
  ASSERT_TRUE(std::holds_alternative<ArgError>(r));
  EXPECT_EQ(invalid_args_text("c", std::get<ArgError>(r)),
            "invalid args `ctx` for command `c`: state `AppContext` is not managed");

  // State is found by its text name, so a type local to this test can be registered as
  // "AppContext", provided it is asked for again as that same type.
  struct AppContext {
    int v = 42;
  };
  app.state().manage("AppContext", std::make_shared<AppContext>());
  // The payload is the same as before; with ctx now satisfied, decoding gets on to seq and reports
  // that one.
  r = decode_args("c", specs, Json::parse(R"({"seq":"x"})"), false, {}, app);
  EXPECT_EQ(std::get<ArgError>(r).key, "seq");
  r = decode_args("c", specs, Json::parse(R"({"seq":3})"), false, {}, app);
  ASSERT_TRUE(std::holds_alternative<Args>(r));
  EXPECT_EQ(std::get<Args>(r).managed<AppContext>("ctx")->v, 42);
  EXPECT_EQ(std::get<Args>(r).integer("seq"), 3);
}

TEST(DecodeArgs, BytesPayloadFailsThePageArgumentsOnly) {
  shell::HeadlessDesktop desktop;
  App app(desktop, pmf::platform::system_clock());
  // The fourth argument marks the call as sent with a bytes payload, which has no keys to look in.
  // A command without page arguments still decodes, as the last line shows.
  auto r = decode_args("upload_pause", {{"id", ArgKind::text}}, Json(), true, {}, app);
  ASSERT_TRUE(std::holds_alternative<ArgError>(r));
  EXPECT_EQ(std::get<ArgError>(r).reason,
            "command upload_pause expected a value for key id but the IPC call used a bytes payload");
  EXPECT_TRUE(std::holds_alternative<Args>(decode_args("c", {}, Json(), true, {}, app)));
}

TEST(ManagedState, FirstRegistrationStays) {
  ManagedState s;
  EXPECT_TRUE(s.manage("AppContext", std::make_shared<int>(1)));
  // The refused registration reports false and leaves the first value in place, so what was handed
  // out earlier stays the registered object.
  EXPECT_FALSE(s.manage("AppContext", std::make_shared<int>(2)));
  EXPECT_EQ(*s.get<int>("AppContext"), 1);
  // Asking for the right name with the wrong type gives null, the same result as a name that was
  // not registered.
  EXPECT_EQ(s.get<double>("AppContext"), nullptr);
  EXPECT_EQ(s.get<int>("LifecycleState"), nullptr);
}

namespace {

// An opener that holds the call until the test lets it go.
class HeldOpener : public platform::DesktopWrapper {
 public:
  using DesktopWrapper::DesktopWrapper;
  // Announces its arrival, then sleeps until the test sets released. The wait gives up mu while it
  // sleeps, so the test can lock it; the predicate covers a release that came first as well as a
  // spurious wake-up.
  void open_url(const std::string& url) override {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return released; });
    DesktopWrapper::open_url(url);
  }
  // Guards both flags. The one condition variable serves both directions, the body telling the
  // test it has entered and the test telling the body to go on.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
};

}  // namespace

// A command body borrows the application until it returns: the
// application's end waits for it rather than pull its state away.
TEST(Dispatch, TheApplicationEndsOnlyAfterTheBodiesThatBorrowIt) {
  shell::HeadlessDesktop desktop;
  HeldOpener opener(desktop);
  // The application sits in a unique_ptr so that the test can end it at a chosen moment, while the
  // desktop and the opener it refers to live on.
  auto app = std::make_unique<App>(opener, pmf::platform::system_clock(), std::vector<std::string>{"pmf-desktop"});
  app->start();
  platform::DesktopHandlers h;
  h.on_page_message = [&](const platform::PageMessage& m) { handle_page_message(*app, m); };
  desktop.start(std::move(h));
  Json msg = {{"id", 1}, {"cmd", "open_external"}, {"args", {{"url", "https://plovermantic.example/"}}}};
  desktop.post_page_message(platform::PageMessage{"main", true, msg.dump()});
  {
    std::unique_lock lk(opener.mu);
    ASSERT_TRUE(opener.cv.wait_for(lk, std::chrono::seconds(60), [&] { return opener.entered; }));
  }
  // That handler dereferences app, so it must not be running, or still queued, when the pointer is
  // reset below.
  desktop.drain();  // the page-message handler has returned
  std::atomic<bool> ended{false};
  // The reset is expected to block until the body returns. Done on the test's own thread it would
  // leave nobody to release the opener.
  std::thread ender([&] {
    app.reset();
    ended = true;
  });
  // The pause gives a premature end time to show itself. On a slow machine it may miss one, but it
  // can't make a correct run fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(ended.load()) << "the application ended under a running command body";
  {
    std::lock_guard lk(opener.mu);
    // Set under the mutex so that the change can't slip in between the opener's check of the
    // predicate and its going to sleep, which would lose the wake-up.
    opener.released = true;
  }
  opener.cv.notify_all();
  ender.join();
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(desktop.wait_until(
      [&] {
        // A message without an id reads as 0 here and so can't be taken for the answer to call 1.
        for (const auto& d : desktop.page_messages())
          if (Json::parse(d.text).value("id", 0) == 1) return true;
        return false;
      },
      std::chrono::seconds(60)))
      << "the body answered once it could go on";
}

// A call sent in pieces is read on a task, not on the main loop (its last
// piece reads the whole call), and a call posted after it is answered after it.
TEST(Dispatch, ACallInPiecesIsReadOffTheMainLoopAndTheCallsAfterItWait) {
  AppOnDesktop a;
  a.app.start();
  platform::DesktopHandlers h;
  // Takes the handler the application itself installs, since the hand-over to a task and the
  // queueing behind it are what is being tested.
  h.on_page_message = app::application_handlers(a.app).on_page_message;
  std::mutex mu;
  std::vector<std::pair<std::int64_t, bool>> answers;  // id, on the main thread
  a.desktop.set_page_listener([&](const shell::HeadlessDesktop::DeliveredMessage& m) {
    auto j = Json::parse(m.text);
    // The answers may arrive on a worker or on the main loop while the test thread polls the
    // vector, so each access takes the lock.
    std::lock_guard lk(mu);
    if (j["kind"] == "answer") answers.emplace_back(j["id"].get<std::int64_t>(), a.desktop.is_main_thread());
  });
  a.desktop.start(std::move(h));
  // At 100 KiB this call is far below the size limit; it goes off the main loop because it comes
  // in pieces, not because it is too large.
  const std::string text =
      Json{{"id", 9}, {"cmd", "os_platform"}, {"args", {{"pad", std::string(100 * 1024, 'p')}}}}.dump();
  const std::size_t half = text.size() / 2;
  for (std::size_t k = 0; k < 2; ++k) {
    Json piece = {{"id", 9}, {"piece", k}, {"pieces", 2}, {"text", text.substr(k * half, k ? text.npos : half)}};
    a.desktop.post_page_message({"main", true, piece.dump()});
  }
  // This call is tiny and whole, so on its own it could be answered at once and overtake id 9. It
  // has to wait for the task that reads the pieces.
  a.desktop.post_page_message({"main", true, R"({"id":10,"cmd":"os_platform","args":{}})"});
  ASSERT_TRUE(a.desktop.wait_until(
      [&] {
        std::lock_guard lk(mu);
        return answers.size() >= 2;
      },
      std::chrono::seconds(30)));
  std::lock_guard lk(mu);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].first, 9);
  EXPECT_FALSE(answers[0].second) << "the call in pieces was read on the main loop";
  EXPECT_EQ(answers[1].first, 10);
}
