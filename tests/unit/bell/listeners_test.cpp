// The two job-event listeners: what each event sequence sends to the
// notification driver and to the bell worker, and the status classes.
#include <gtest/gtest.h>

#include <mutex>

#include "bell/hook.hpp"
#include "bell/job_event.hpp"
#include "bell_fixture.hpp"
#include "notify/listener.hpp"
#include "support/manual_clock.hpp"
#include "util/sync/channel.hpp"

namespace pmf::bell {

// Readable failures: found by argument-dependent lookup, so outside the unnamed namespace.
std::ostream& operator<<(std::ostream& os, const NotifyMsg& m) {
  // The class is printed as its enum number.
  return os << "Notify{" << int(m.cls) << ", job " << m.job_id << ", at " << m.at << ", account " << m.account
            << (m.replayed ? ", replayed" : "") << "}";
}
std::ostream& operator<<(std::ostream& os, const BellMsg& m) {
  // Anything that is not a Record is taken to be a Retire. A further alternative in the variant
  // would make the std::get below throw.
  if (const auto* r = std::get_if<Record>(&m))
    return os << "Record{" << r->job_id << ", " << r->account << ", " << r->at << "}";
  return os << "Retire{" << std::get<Retire>(m).job_id << "}";
}

namespace {

using namespace test;

// The class of a job event by the state its status text names.
TEST(JobEventClass, ByTheStateOfTheStatus) {
  // White space at the ends, including the Unicode kinds, is ignored, and so are letter case and a
  // space inside the name. A completion without output counts as failed, and empty or unknown
  // texts fall into other.
  const std::pair<std::string, JobEventClass> table[] = {
      {"JobFailed", JobEventClass::failed},
      {"  JobFailed  ", JobEventClass::failed},
      {"\u00a0JobFailed\t", JobEventClass::failed},
      {"\u3000JobFailed\u2003", JobEventClass::failed},
      {"jobfailed", JobEventClass::failed},
      {"Job Failed", JobEventClass::failed},
      {"JobCompletedNoOutput", JobEventClass::failed},
      {"JobCompleted", JobEventClass::completed},
      {"Completed", JobEventClass::completed},
      {"completed", JobEventClass::completed},
      {"JobRenderFinished", JobEventClass::completed},
      {"UserDeleted", JobEventClass::deleted},
      {"Cancelled", JobEventClass::other},
      {"", JobEventClass::other},
      {"InRendering", JobEventClass::other},
      {"Queued", JobEventClass::other},
      {"Mystery", JobEventClass::other},
  };
  // The text goes through JobStatus first, so this covers the parsing of the status as well as the
  // choice of class.
  for (const auto& [status, cls] : table)
    EXPECT_EQ(classify_job_event(state::JobStatus(status).state), cls) << "\"" << status << "\"";
}

// One job event in short form. A user of 0 means the event names nobody, and a ts of 0 means it
// carries no time.
struct Ev {
  std::int64_t job;
  std::int64_t user;
  std::string status;
  std::int64_t ts = 5000;
  bool replayed = false;
};

constexpr std::int64_t kNow = 777;  // the system time a Record takes when ts is 0
constexpr auto F = JobEventClass::failed;
constexpr auto C = JobEventClass::completed;
constexpr auto O = JobEventClass::other;

// One event sequence and what each side must send for it. The expected lists leave out the
// messages caused by the fill events and by the closing event of the test.
struct Case {
  const char* name;
  // No value means signed out, which matters for events without a user: signed in, the owner's
  // account stands in for them.
  std::optional<std::int64_t> signed_in;
  std::size_t fill_notify = 0;  // failed events for jobs 100000.. first (their messages are skipped)
  std::size_t fill_bell = 0;    // other events for jobs 200000.. first
  std::vector<Ev> events;
  std::vector<NotifyMsg> notify;
  std::vector<BellMsg> bell;
};

// The two sides keep separate sets of job ids. The driver remembers failed jobs and passes on an
// other only for one of those, once per failure; the bell remembers jobs it has retired and does
// not repeat the Retire. Each set is emptied when it holds 4096 ids and another is to be added,
// even if that id is among them. So after 4096 failures a failure of job 1 leaves only job 1 known
// to the driver, and an other for job 100000 sends it nothing.
const Case kCases[] = {
    {"completion without output is a failure",
     42,
     0,
     0,
     {{3, 9, "JobCompletedNoOutput"}},
     {{F, 3, 5000, 9, false}},
     {Record{3, 9, 5000}}},
    {"job id 0 and -1 change nothing",
     42,
     0,
     0,
     {{0, 9, "JobFailed"}, {-1, 9, "JobFailed"}, {0, 9, "InRendering"}, {-1, 9, "JobCompleted"}},
     {},
     {}},
    {"two completions of one job give two messages",
     42,
     0,
     0,
     {{4, 9, "JobCompleted"}, {4, 9, "Completed"}},
     {{C, 4, 5000, 9, false}, {C, 4, 5000, 9, false}},
     {}},
    {"failed, other, failed for job 7",
     42,
     0,
     0,
     {{7, 9, "JobFailed", 1}, {7, 9, "InRendering", 2}, {7, 9, "JobFailed", 3}},
     {{F, 7, 1, 9, false}, {O, 7, 2, 9, false}, {F, 7, 3, 9, false}},
     {Record{7, 9, 1}, Retire{7}, Record{7, 9, 3}}},
    {"other without an earlier failure; first and second other after start",
     42,
     0,
     0,
     {{8, 9, "Queued"}, {8, 9, "InRendering"}},
     {},
     {Retire{8}}},
    {"deleted touches neither set",
     42,
     0,
     0,
     {{7, 9, "JobFailed"}, {7, 9, " UserDeleted "}, {7, 9, "InRendering"}},
     {{F, 7, 5000, 9, false}, {O, 7, 5000, 9, false}},
     {Record{7, 9, 5000}, Retire{7}}},
    {"failure of nobody while signed out", std::nullopt, 0, 0, {{5, 0, "JobFailed"}}, {{F, 5, 5000, 0, false}}, {}},
    {"failure without user while signed in",
     42,
     0,
     0,
     {{5, 0, "JobFailed"}},
     {{F, 5, 5000, 42, false}},
     {Record{5, 42, 5000}}},
    {"ts 0: the driver gets 0, the bell the system time",
     42,
     0,
     0,
     {{6, 9, "JobFailed", 0}},
     {{F, 6, 0, 9, false}},
     {Record{6, 9, kNow}}},
    {"replayed reaches the driver as such; the bell treats it as live",
     42,
     0,
     0,
     {{6, 9, "JobFailed", 10, true}, {6, 9, "InRendering", 11, true}},
     {{F, 6, 10, 9, true}, {O, 6, 11, 9, true}},
     {Record{6, 9, 10}, Retire{6}}},
    {"4096 ids: a new failure empties the driver's set first",
     42,
     4096,
     0,
     {{1, 9, "JobFailed"}, {100000, 9, "InRendering"}, {1, 9, "InRendering"}},
     {{F, 1, 5000, 9, false}, {O, 1, 5000, 9, false}},
     {Record{1, 9, 5000}, Retire{100000}, Retire{1}}},
    {"4096 ids: a failure of a job among them empties the set too",
     42,
     4096,
     0,
     {{100000, 9, "JobFailed"}, {100001, 9, "InRendering"}, {100000, 9, "InRendering"}},
     {{F, 100000, 5000, 9, false}, {O, 100000, 5000, 9, false}},
     {Record{100000, 9, 5000}, Retire{100001}, Retire{100000}}},
    {"4096 ids in the bell's set: an other of one of them is new again",
     42,
     0,
     4096,
     {{200000, 9, "InRendering"}, {200000, 9, "Queued"}},
     {},
     {Retire{200000}}},
    {"4096 ids in the bell's set: a new job empties it",
     42,
     0,
     4096,
     {{3, 9, "InRendering"}, {200001, 9, "Queued"}},
     {},
     {Retire{3}, Retire{200001}}},
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name instead of its raw
// bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Listeners : public ::testing::TestWithParam<Case> {};

// Feeds one sequence to both listeners. The driver's messages stay in a queue that the test drains
// itself, while the bell's are collected by a callback as its worker handles them. Fill messages
// and the end marker are cut off before the comparison.
TEST_P(Listeners, SendWhatEachSequenceCallsFor) {
  const Case& c = GetParam();
  Home home;
  home.bell->set_owner(c.signed_in);
  // Nothing reads this channel while the events are applied, so the messages are still there, in
  // order, when the test drains it.
  auto queue = std::make_shared<util::sync::Channel<NotifyMsg>>();
  notify::NotifyListener driver_side(queue, *home.bell);

  std::mutex mu;
  std::vector<BellMsg> got;
  // Counts the messages the bell worker has finished, which is how the test knows that got is
  // complete.
  auto steps = std::make_shared<util::sync::Counter>();
  WorkerContext w{*home.bell,
                  *home.settings,
                  nullptr,
                  {},
                  {},
                  steps,
                  nullptr,
                  [&](const BellMsg& m) {
                    std::lock_guard l(mu);
                    got.push_back(m);
                  },
                  {}};
  // The clock stands still at kNow, so a Record made from an event without a time has a
  // predictable one.
  BellHook bell_side(std::move(w), std::make_shared<pmf::test::ManualClock>(kNow));

  auto apply = [&](const Ev& e) {
    realtime::LiveJobEvent ev;
    ev.job_id = e.job;
    ev.user_id = e.user;
    ev.status = e.status;
    ev.ts = e.ts;
    // Bell first, then the driver, as the setup registers them.
    bell_side.on_event(ev, e.replayed);
    driver_side.on_event(ev, e.replayed);
  };
  // A fill failure sends one message to each side. A fill other reaches only the bell, because the
  // driver has no earlier failure for that job.
  for (std::size_t i = 0; i < c.fill_notify; ++i) apply({std::int64_t(100000 + i), 9, "JobFailed"});
  for (std::size_t i = 0; i < c.fill_bell; ++i) apply({std::int64_t(200000 + i), 9, "InRendering"});
  // Every fill event, of either kind, gives exactly one bell message, so this is the number to
  // skip at the front of got.
  const std::uint64_t filled = c.fill_notify + c.fill_bell;
  for (const auto& e : c.events) apply(e);
  // No case may use job 999999: a second other for the same job would send no Retire, and the
  // count below would never be reached.
  apply({999999, 9, "InRendering"});  // a last Retire marks the end of the bell's messages

  std::vector<NotifyMsg> sent;
  while (auto m = queue->try_recv()) sent.push_back(*m);
  // Stops the test here if messages are missing, because the erase below would otherwise run past
  // the end.
  ASSERT_GE(sent.size(), c.fill_notify);
  sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(c.fill_notify));
  EXPECT_EQ(sent, c.notify);

  // With 4096 fill events and three expected messages this is 4096 + 3 + 1 = 4100.
  const std::uint64_t total = filled + c.bell.size() + 1;
  // The wait must come before the lock. The callback takes the same mutex, so waiting while
  // holding it would block the worker for good.
  wait_count(*steps, total);
  std::lock_guard l(mu);
  ASSERT_EQ(got.size(), total);
  // Drops the fill messages at the front and the closing Retire at the back.
  std::vector<BellMsg> mine(got.begin() + static_cast<std::ptrdiff_t>(filled), got.end() - 1);
  EXPECT_EQ(mine, c.bell);
  EXPECT_EQ(got.back(), BellMsg(Retire{999999}));
  EXPECT_EQ(bell_side.workers_started(), 1u);
}

// Test names may hold only letters, digits and underscores, so "ts 0: the" becomes "ts_0__the".
// Case names must still differ after this replacement. The cast is needed because isalnum is
// undefined for negative char values.
INSTANTIATE_TEST_SUITE_P(Sequences, Listeners, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n;
  for (char ch : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
});

}  // namespace
}  // namespace pmf::bell
