// Typed rows: decoded page values reach the body's parameters, managed state
// is looked up by name and type, an argument type's own decoder speaks
// through the dispatcher's argument error, and the kinds that are no page
// argument (desktop, sink, supplied, unset) hand the body what it works with.
#include "command/binder.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/app.hpp"
#include "headless_desktop.hpp"

using namespace pmf;
using namespace pmf::util;
using namespace pmf::command;
using namespace pmf::command::bind;

namespace {

// State shared by the test and the bodies under test; hits tells how many runs got as far as a
// body.
struct Counter {
  int hits = 0;
};

// An untagged union of its own: a text, or an object with only "chip".
struct Shape {
  // The variant that matched, a colon and its text: {"chip":"ok"} gives chip:ok and a plain "t"
  // gives text:t.
  std::string form;
};
// Refuses by throwing ArgumentRefused, whose text ends up as the reason in the argument error. The
// size check matters: without it an object with both chip and text would pass and the second key
// would be lost.
Shape read_shape(const Json& v) {
  if (v.is_string()) return {"text:" + v.get<std::string>()};
  if (v.is_object() && v.size() == 1 && v.contains("chip") && v["chip"].is_string())
    return {"chip:" + v["chip"].get<std::string>()};
  throw ArgumentRefused("data did not match any variant of untagged enum Shape");
}

// Turns an empty optional into null, so the dumped answer tells none apart from zero or an empty
// text.
OrderedJson opt(const auto& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

// Takes one parameter for each entry of everything_row, in the same order, and writes back what it
// received. A parameter added or moved here needs the same change in the row and in the expected
// dumps, whose keys follow the order of the assignments.
OrderedJson everything(Host& app, Counter& counter, const std::shared_ptr<Counter>& shared, std::string_view a,
                       std::optional<std::string> b, std::int64_t c, std::optional<std::int64_t> d, double e, bool f,
                       const std::vector<std::string>& g, std::optional<std::vector<std::int64_t>> h, const Json& i,
                       std::optional<Json> j, std::shared_ptr<ipc::PageChannel> k, Shape l,
                       std::optional<std::uint32_t> m) {
  ++counter.hits;
  OrderedJson out;
  out["args"] = app.args();
  // The same state is taken once as a reference and once as a shared pointer; both must lead to
  // one object, not to a copy.
  out["same"] = &counter == shared.get();
  out["a"] = a;
  out["b"] = opt(b);
  out["c"] = c;
  out["d"] = opt(d);
  out["e"] = e;
  out["f"] = f;
  out["g"] = g;
  out["h"] = opt(h);
  out["i"] = i;
  out["j"] = opt(j);
  // The page sends a channel as text, and its number becomes the id: "__pmf_channel__:5" gives 5.
  out["k"] = k ? OrderedJson(k->id()) : OrderedJson(nullptr);
  out["l"] = l.form;
  out["m"] = opt(m);
  return out;
}

// Counts the runs of nothing_back, which returns no value that a test could compare.
int void_calls = 0;
void nothing_back(Counter& counter) { ++counter.hits, ++void_calls; }
std::string_view a_name() { return "linux"; }
std::string form_of(const Shape& s) { return s.form; }

CommandSpec everything_row() {
  // The first string of a managed entry is the argument's name, the second the name the state was
  // registered under. Hence counter and shared both find the object that Bench registers as
  // "Counter".
  return row<&everything>("everything", host, managed<Counter>("counter", "Counter"),
                          managed<Counter>("shared", "Counter"), text("a"), opt_text("b"), integer("c"),
                          opt_integer("d"), number("e"), boolean("f"), texts("g"), opt_integers("h"), json("i"),
                          opt_json("j"), channel("k"), decoded<&read_shape>("l", "Shape"), opt_u32("m"));
}

// A transfer's event and the answer of its body, in the page's forms.
struct Tick {
  int n;
};
// The sink applies this to each Tick, so the body works with its own type and never builds the
// page's message.
OrderedJson tick_json(const Tick& t) { return OrderedJson{{"n", t.n}}; }
struct Started {
  std::string job;
  std::uint32_t files;
};
// The JSON library finds this by argument-dependent lookup, so it has to stay in the same
// namespace as Started.
void to_json(OrderedJson& j, const Started& s) {
  j["job"] = s.job;
  j["files"] = s.files;
}
// Called on the row's behalf to fill a parameter; the page has no argument for it.
std::string made_here() { return "made here"; }

// Keeps the address the body was given, so the test can check that it is the bench's own desktop
// and not another one.
platform::Desktop* seen_desktop = nullptr;
// The answer joins job, the supplied text and the state of test_hook, so one comparison covers all
// three: j1 gives "j1|made here|no hook". An unset parameter arrives as an empty function.
Started starts(platform::Desktop& desktop, const std::function<void(const Tick&)>& on_tick, const std::string& job,
               std::string made, std::function<void()> test_hook) {
  seen_desktop = &desktop;
  if (on_tick)
    for (int n = 1; n <= 3; ++n) on_tick(Tick{n});
  return {job + "|" + made + "|" + (test_hook ? "hook" : "no hook"), 3};
}
CommandSpec starts_row() {
  return row<&starts>("starts", desktop, sink<&tick_json>("onTick"), text("job"), supplied<&made_here>, unset);
}

// An application with one managed Counter. The desktop is declared before app because app is built
// from it, and the state is registered in the constructor's body, once both app and counter exist.
struct Bench {
  shell::HeadlessDesktop desktop;
  app::App app{desktop, {"pmf-desktop", "--hidden"}};
  std::shared_ptr<Counter> counter = std::make_shared<Counter>();
  Bench() { app.state().manage("Counter", counter); }

  std::variant<Args, ArgError> decode(const CommandSpec& spec, const char* payload) {
    // These channels have no delivery function, which is enough for tests that only read the
    // channel's id.
    ChannelFactory channels = [](std::uint64_t n) { return ipc::make_channel(n, nullptr); };
    return decode_args(spec.name, spec.args, Json::parse(payload), false, channels, app);
  }
  OrderedJson run(const CommandSpec& spec, const char* payload) {
    auto decoded = decode(spec, payload);
    // A refused payload is reported with its full text; std::get below then throws, so no body
    // runs without decoded arguments.
    if (auto* e = std::get_if<ArgError>(&decoded)) ADD_FAILURE() << invalid_args_text(spec.name, *e);
    CommandContext cx{app, "main"};
    return spec.body(cx, std::get<Args>(decoded));
  }
};

}  // namespace

TEST(Binder, EveryKindReachesItsParameter) {
  Bench b;
  const CommandSpec spec = everything_row();
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it survives only if integers are
  // never read as floating point. 4294967295 is the largest unsigned 32-bit value, and the unknown
  // key extra is ignored.
  auto full = b.run(spec, R"({"a":"x","b":"y","c":-7,"d":9007199254740993,"e":1.5,"f":true,"g":["p","q"],
      "h":[3,-4],"i":{"z":1},"j":[null],"k":"__pmf_channel__:5","l":{"chip":"ok"},"m":4294967295,"extra":0})");
  EXPECT_EQ(full.dump(), R"({"args":["pmf-desktop","--hidden"],"same":true,"a":"x","b":"y","c":-7,)"
                         R"("d":9007199254740993,"e":1.5,"f":true,"g":["p","q"],"h":[3,-4],"i":{"z":1},"j":[null],)"
                         R"("k":5,"l":"chip:ok","m":4294967295})");
  // Absent and null optionals are both none; a JSON value may be false.
  auto bare = b.run(
      spec, R"({"a":"","b":null,"c":0,"e":2,"f":false,"g":[],"i":false,"k":"__pmf_channel__:0","l":"t","m":null})");
  // d, h and j were absent, b and m were null. The whole number 2 is accepted for e and comes back
  // as 2.0, and channel 0 is a real channel, since a missing one would dump as null.
  EXPECT_EQ(bare.dump(), R"({"args":["pmf-desktop","--hidden"],"same":true,"a":"","b":null,"c":0,"d":null,"e":2.0,)"
                         R"("f":false,"g":[],"h":null,"i":false,"j":null,"k":0,"l":"text:t","m":null})");
  // Both runs reached the body and counted on the one object the bench registered.
  EXPECT_EQ(b.counter->hits, 2);
}

TEST(Binder, ListsThePageArgumentsAndTheStateButNotTheHost) {
  const CommandSpec spec = everything_row();
  std::string listed;
  for (const auto& a : spec.args)
    listed +=
        std::string(a.name) + ":" + (is_optional(a.kind) ? "optional " : "") + std::string(arg_kind_text(a)) + " ";
  EXPECT_EQ(listed,
            "counter:managed state shared:managed state a:text b:optional text c:integer d:optional integer e:number "
            "f:boolean g:list of texts h:optional list of integers i:JSON value j:optional JSON value k:channel "
            "l:Shape m:optional unsigned 32-bit integer ");
  // For managed state the listing shows only a general text, so the type's name is checked
  // separately.
  EXPECT_EQ(spec.args[0].type_name, "Counter");
  // A row is not synchronous unless it is wrapped in synchronous(), as the next check does.
  EXPECT_FALSE(spec.synchronous);
  EXPECT_TRUE(synchronous(row<&a_name>("n")).synchronous);
}

TEST(Binder, AnswersOfVoidAndOfOtherTypes) {
  Bench b;
  // The counter is a global and keeps its value when the tests are repeated in one process.
  void_calls = 0;
  // A body that returns nothing still answers, with JSON null.
  EXPECT_EQ(b.run(row<&nothing_back>("n", managed<Counter>("c", "Counter")), "{}"), nullptr);
  EXPECT_EQ(void_calls, 1);
  EXPECT_EQ(b.run(row<&a_name>("n"), "{}"), "linux");
}

TEST(Binder, DesktopSinkSuppliedAndUnsetReachTheBodyAndOnlyTheSinkIsListed) {
  const CommandSpec spec = starts_row();
  std::string listed;
  for (const auto& a : spec.args) listed += std::string(a.name) + ":" + std::string(arg_kind_text(a)) + " ";
  // The desktop, the supplied text and the unset hook leave no entry, so the page is asked for
  // just the channel and the job.
  EXPECT_EQ(listed, "onTick:channel job:text ");

  struct Case {
    const char* what;
    // Empty means the recording function below is used; otherwise this one takes its place and
    // nothing is recorded.
    std::function<bool(std::string)> deliver;
    std::vector<std::string> sent;  // what reached the page
  } cases[] = {
      {"a page that takes every message", {}, {R"({"n":1})", R"({"n":2})", R"({"n":3})"}},
      {"a page that is gone", [](std::string) { return false; }, {}},
      {"a page whose delivery throws", [](std::string) -> bool { throw std::runtime_error("window closed"); }, {}},
  };
  for (auto& c : cases) {
    Bench b;
    std::vector<std::string> sent;
    // The channel wraps what it sends, so only the message part is kept for comparison with the
    // ticks.
    auto deliver = c.deliver ? c.deliver : [&sent](std::string m) {
      sent.push_back(Json::parse(m)["message"].dump());
      return true;
    };
    ChannelFactory channels = [&](std::uint64_t n) { return ipc::make_channel(n, deliver); };
    auto decoded = decode_args(spec.name, spec.args, Json::parse(R"({"onTick":"__pmf_channel__:7","job":"j1"})"), false,
                               channels, b.app);
    ASSERT_TRUE(std::holds_alternative<Args>(decoded)) << c.what;
    CommandContext cx{b.app, "main"};
    // Cleared in each round, because a new bench may lie at the same address as the last one and a
    // stale pointer would then pass the check.
    seen_desktop = nullptr;
    // The work goes on whatever the page does with its messages.
    EXPECT_EQ(spec.body(cx, std::get<Args>(decoded)).dump(), R"({"job":"j1|made here|no hook","files":3})") << c.what;
    EXPECT_EQ(seen_desktop, &b.desktop) << c.what;
    EXPECT_EQ(sent, c.sent) << c.what;
  }
}

TEST(Binder, ARowWithoutABodyStillDeclaresItsArguments) {
  // Without a function as template argument the row has a null body, so whoever runs commands must
  // check for that before calling it.
  const CommandSpec spec = row("later", integer("id"), decoded<&read_shape>("body", "Shape"));
  EXPECT_EQ(spec.body, nullptr);
  ASSERT_EQ(spec.args.size(), 2u);
  EXPECT_EQ(arg_kind_text(spec.args[1]), "Shape");
}

TEST(Binder, TheDecodersRefusalIsTheArgumentErrorsReason) {
  Bench b;
  const CommandSpec spec = row<&form_of>("shape", decoded<&read_shape>("body", "Shape"));
  struct Case {
    const char* payload;
    const char* answer;  // the body's answer, or null when refused
    const char* refusal;
  } cases[] = {
      {R"({"body":"t"})", "text:t", nullptr},
      {R"({"body":{"chip":"x"}})", "chip:x", nullptr},
      {R"({"body":{"chip":"x","text":"y"}})", nullptr,
       "invalid args `body` for command `shape`: data did not match any variant of untagged enum Shape"},
      {R"({"body":null})", nullptr,
       "invalid args `body` for command `shape`: data did not match any variant of untagged enum Shape"},
      {R"({})", nullptr, "invalid args `body` for command `shape`: command shape missing required key body"},
  };
  // A null body reaches the decoder and is refused in the decoder's words. A missing key is
  // refused earlier, with the dispatcher's own text.
  for (const auto& c : cases) {
    if (c.answer) {
      EXPECT_EQ(b.run(spec, c.payload), c.answer) << c.payload;
      continue;
    }
    auto r = b.decode(spec, c.payload);
    ASSERT_TRUE(std::holds_alternative<ArgError>(r)) << c.payload;
    EXPECT_EQ(invalid_args_text(spec.name, std::get<ArgError>(r)), c.refusal);
  }
}

TEST(Binder, StateRegisteredWithAnotherTypeIsNotManaged) {
  shell::HeadlessDesktop desktop;
  app::App app(desktop);
  // The name is right but the object is an int. The lookup must compare the type as well, or the
  // body would use an int as a Counter.
  app.state().manage("Counter", std::make_shared<int>(3));
  const CommandSpec spec = row<&nothing_back>("n", managed<Counter>("c", "Counter"));
  // The channel factory can be empty because this row takes no channel.
  auto r = decode_args(spec.name, spec.args, Json::object(), false, {}, app);
  ASSERT_TRUE(std::holds_alternative<ArgError>(r));
  EXPECT_EQ(invalid_args_text(spec.name, std::get<ArgError>(r)),
            "invalid args `c` for command `n`: state `Counter` is not managed");
}
