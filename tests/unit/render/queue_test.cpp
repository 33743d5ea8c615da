// The queue's key and frozen body, and what an enqueue stores before the
// first byte leaves.
#include <unistd.h>

#include <cmath>
#include <limits>

#include "render/driver.hpp"
#include "render_fixture.hpp"
#include "util/random_bytes.hpp"

namespace pmf::test {
namespace {

using render::RenderRequest;
using state::DccKind;

// Index 33 skips the 32 hex digits and the dash; the 16 digits after it fill exactly 64 bits, so
// stoull cannot overflow on a well-formed key.
std::uint64_t suffix_of(const std::string& key) { return std::stoull(key.substr(33), nullptr, 16); }

// An empty string passes too, so callers check the length first.
bool lower_hex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

TEST(RenderKey, FormAndCounter) {
  util::KeyBytes bytes{};
  // Steps of 17 give 0x00, 0x11, up to 15 * 17 = 0xff, so each byte prints as a doubled digit and
  // a swapped order or a lost leading zero would show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(render::format_render_key(bytes, 0), "00112233445566778899aabbccddeeff-0000000000000000");
  EXPECT_EQ(render::format_render_key(bytes, 0xabc).substr(32), "-0000000000000abc");

  state::RenderRegistries reg;
  std::string a = render::draw_render_key(reg), b = render::draw_render_key(reg);
  for (const auto& k : {a, b}) {
    // 32 digits, a dash and 16 digits make 49. The length is asserted first because substr(33)
    // throws on a string shorter than that.
    ASSERT_EQ(k.size(), 49u);
    EXPECT_EQ(k[32], '-');
    EXPECT_TRUE(lower_hex(k.substr(0, 32)) && lower_hex(k.substr(33))) << k;
  }
  // Both keys come from one registry, so the second counter follows the first, while the leading
  // halves are drawn afresh.
  EXPECT_EQ(suffix_of(b), suffix_of(a) + 1);
  EXPECT_NE(a.substr(0, 32), b.substr(0, 32));
}

TEST(RenderKey, FallbackBytesAreTimePidAndCounter) {
  // A source that reports failure forces the path that builds the bytes without randomness.
  auto failing = [](std::span<std::uint8_t>) { return false; };
  // Reads n bytes from offset at as a little-endian number: the bytes 2c 01 give 0x012c, which is
  // 300.
  auto le = [](const util::KeyBytes& b, std::size_t at, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t(b[at + i]) << (8 * i);
    return v;
  };
  auto ns = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  // The fallback layout is eight bytes of wall-clock nanoseconds, four of process id and four of
  // counter. The exact time cannot be known, so the readings before and after bracket it.
  std::uint64_t before = ns();
  util::KeyBytes first = util::fresh_key_bytes(failing), second = util::fresh_key_bytes(failing);
  std::uint64_t after = ns();
  EXPECT_GE(le(first, 0, 8), before);
  EXPECT_LE(le(second, 0, 8), after);
  EXPECT_EQ(le(first, 8, 4), static_cast<std::uint32_t>(::getpid()));
  // The cast lets the expected value wrap from 0xffffffff to 0 as a four-byte counter does;
  // without it the sum would be 2^32 and never match.
  EXPECT_EQ(le(second, 12, 4), static_cast<std::uint32_t>(le(first, 12, 4) + 1));
  util::KeyBytes real = util::fresh_key_bytes();
  EXPECT_NE(real, util::fresh_key_bytes());
}

TEST(RenderBody, FrozenBodyTable) {
  // Member names are in alphabetical order, so the optional ones fall into fixed gaps: the gamma
  // members between common and tail, and "type" between tail and "use_cache_assets".
  const std::string common = R"("engine_version":"7.3","frame_per_task":1,)";
  const std::string tail = R"("priority":10,"render_output_file":"out.exr","rendering_processor":"gpu",)"
                           R"("scene_path":"projects/robot/robot_walk.mb","software_version":"2025",)";
  struct Case {
    const char* name;
    std::function<void(RenderRequest&)> change;
    DccKind dcc;
    std::string body;
  };
  std::vector<Case> cases = {
      {"3ds Max without gamma or type", [](RenderRequest&) {}, DccKind::max3ds,
       "{" + common + R"("gamma_correction":false,)" + tail + R"("type":"animation","use_cache_assets":false})"},
      {"3ds Max gamma on, none given", [](RenderRequest& r) { r.gamma_correction = true; }, DccKind::max3ds,
       "{" + common + R"("gamma_correction":true,"input_gamma":1.0,"output_gamma":1.0,)" + tail +
           R"("type":"animation","use_cache_assets":false})"},
      {"3ds Max gammas and a type",
       [](RenderRequest& r) {
         r.gamma_correction = true;
         r.input_gamma = 2.2;
         // NaN has no JSON number, so a gamma set to it is written as null, unlike a gamma that
         // was not given, which becomes 1.0 in the case above.
         r.output_gamma = std::numeric_limits<double>::quiet_NaN();
         r.type = "still";
       },
       DccKind::max3ds,
       "{" + common + R"("gamma_correction":true,"input_gamma":2.2,"output_gamma":null,)" + tail +
           R"("type":"still","use_cache_assets":false})"},
      {"Maya never carries the 3ds Max members",
       [](RenderRequest& r) {
         r.type = "still";
         r.gamma_correction = true;
         r.input_gamma = 2.2;
       },
       DccKind::maya, "{" + common + tail + R"("use_cache_assets":false})"},
      {"extra adds new names and never replaces fixed ones",
       [](RenderRequest& r) {
         // "priority" is a fixed name, so 99 is dropped and the 10 in tail stays. The new names
         // are sorted in among the fixed ones, and the nested object's own names are sorted too,
         // so b, a is written as a, b.
         r.extra["priority"] = 99;
         r.extra["aa_camera"] = "Cam \"A\"";
         r.extra["zz"] = util::Json{{"b", 1}, {"a", 2}};
       },
       DccKind::blender,
       R"({"aa_camera":"Cam \"A\"",)" + common + tail + R"("use_cache_assets":false,"zz":{"a":2,"b":1}})"},
  };
  for (auto& c : cases) {
    // Each case starts from a fresh request, so one change cannot leak into the next. The whole
    // text is compared, which pins member order and number format as well as values.
    RenderRequest r = render_request(c.dcc);
    c.change(r);
    EXPECT_EQ(render::build_request_body(r), c.body) << c.name;
  }
}

TEST(RenderLimits, DefaultsAreTheQueueRules) {
  state::RenderLimits l;
  EXPECT_EQ(l.create, 90s);
  EXPECT_EQ(l.question, 30s);
  EXPECT_EQ(l.resolve_budget, 60s);
  EXPECT_EQ(l.max_questions, 8u);
  EXPECT_EQ(l.pending_wait, 600s);
  EXPECT_EQ(l.cap_follow_up, 2s);
  EXPECT_EQ(l.farm_call, 30s);
  EXPECT_EQ(l.qc_request, 20s);
}

// One lock per key while a send of it runs; a key sent once leaves nothing
// behind, however many keys a long run sends.
TEST(RenderRegistries, ASendLockIsKeptOnlyWhileItIsHeld) {
  state::RenderRegistries reg;
  // The registry gives out shared ownership: while held exists, a second request for the key must
  // return the same lock, or two sends of one key could run side by side.
  auto held = reg.send_lock("k-held");
  EXPECT_EQ(reg.send_lock("k-held"), held);
  for (int i = 0; i < 100; ++i) {
    auto lock = reg.send_lock("k" + std::to_string(i));
    // Declared after lock, so it is destroyed first: the mutex is released before the last owner
    // of it goes away at the end of the turn.
    std::lock_guard hold(*lock);
  }
  auto again = reg.send_lock("k-held");
  EXPECT_EQ(again, held);
  // The hundred locks of the loop have ended, and held and again share one entry, so one is left.
  EXPECT_EQ(reg.send_locks_kept(), 1u);
}

using RenderEnqueue = RenderTest;

TEST_F(RenderEnqueue, SignedOutUnpinnedStoresNothingPinnedStoresAndWaits) {
  // Left without an owner or a pin, so a signed-out enqueue is refused before a row is written.
  auto unpinned = render::new_render_driver(*ctx->api, ctx->render_store);
  auto e = error_of([&] { render::enqueue_render_job(unpinned, maya_request()); });
  EXPECT_EQ(e.code, pmf::command::Code::auth_no_token);
  EXPECT_EQ(e.message, "not signed in — nothing was sent");
  EXPECT_TRUE(all_rows().empty());

  // As the pipeline builds it for an account that has signed out since.
  auto pinned = render::new_render_driver(*ctx->api, ctx->render_store);
  pinned.owner = kDemoId;
  pinned.pinned = true;
  RenderRequest blend = maya_request();
  blend.dcc = DccKind::blender;
  blend.package_job_id = "pkg-1";
  e = error_of([&] { render::enqueue_render_job(pinned, blend); });
  EXPECT_EQ(e.code, pmf::command::Code::auth_no_token);
  EXPECT_EQ(e.message, "not signed in — nothing was sent; this submission waits for a sign-in");
  // The pinned enqueue also throws, yet its row is stored first, so the submission survives for a
  // later send.
  auto rows = all_rows();
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows[0];
  EXPECT_EQ(r.job_id, r.idempotency_key);
  // The call threw instead of returning, so the driver's shared last_job_id is how a caller learns
  // which row was kept.
  EXPECT_EQ(*pinned.last_job_id->lock(), r.job_id);
  EXPECT_EQ(r.state, state::RenderJobState::pending);
  // The stored word for Blender is "blend", not the name of the enumerator.
  EXPECT_EQ(r.dcc, "blend");
  EXPECT_EQ(r.attempts, 0);
  EXPECT_EQ(r.last_error, std::nullopt);
  EXPECT_EQ(r.owner_user_id, kDemoId);
  EXPECT_EQ(r.package_job_id, "pkg-1");
  EXPECT_EQ(r.created_at, 0);
  // The body is frozen at enqueue: the row holds the same text that build_request_body gives for
  // this request.
  EXPECT_EQ(r.payload_json, render::build_request_body(blend));
  EXPECT_TRUE(key_state().armed.count(r.job_id));
  EXPECT_EQ(creates(), 0u);
}

// A drawn key that is already in the table belongs to another request: the
// new request gets a key of its own, never the other row.
TEST_F(RenderEnqueue, TakenKeyIsDrawnAgainOrRefused) {
  sign_in(*ctx);
  // The occupying row is already submitted as job 777, so an enqueue that mistook it for its own
  // would return 777.
  state::RenderJobRow other = pending_render_row("taken-key", kDemoId, kDemoPrefix);
  other.state = state::RenderJobState::submitted;
  other.backend_job_id = 777;
  seed(other);
  int draws = 0;
  registries().key_source = [&] {
    // The counter goes up before the comparison, so the first draw collides and the second gives
    // "fresh-key-2".
    return ++draws == 1 ? std::string("taken-key") : "fresh-key-" + std::to_string(draws);
  };
  auto d = pinned_driver(*ctx);
  std::int64_t job = render::enqueue_render_job(d, maya_request());
  EXPECT_NE(job, 777);
  EXPECT_EQ(row("fresh-key-2").backend_job_id, job);
  EXPECT_EQ(row("taken-key"), other);
  EXPECT_EQ(creates(), 1u);
  EXPECT_EQ(header_of(requests_under("/render/create/")[0], "Idempotency-Key"), "fresh-key-2");

  // Now each draw collides. The enqueue must give up with an error instead of drawing for ever,
  // and leave the row and request counts as they were.
  registries().key_source = [] { return std::string("taken-key"); };
  auto e = error_of([&] { render::enqueue_render_job(d, maya_request()); });
  EXPECT_EQ(e.code, pmf::command::Code::internal);
  // rfind with position 0 looks only at the start, so this is a prefix check.
  EXPECT_EQ(e.message.rfind("enqueue render job: ", 0), 0u) << e.message;
  EXPECT_EQ(all_rows().size(), 2u);
  EXPECT_EQ(creates(), 1u);
}

}  // namespace
}  // namespace pmf::test
