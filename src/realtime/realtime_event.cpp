/*
 * Turns one named JSON payload into a typed FarmEvent, and a RealtimeEvent into JSON text for the
 * page. Parsing first settles the name, from the one given or from the payload itself, then picks
 * the event type and reads its members through lenient helpers. A missing or mistyped member
 * becomes a default, except for the numbers an event cannot do without, whose absence makes it
 * Unknown. The functions share no state and can be called in any order.
 */
#include "realtime/realtime_event.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "state/realtime_store.hpp"
#include "util/unicode_trim.hpp"

namespace pmf::realtime {

namespace {

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

// Changes a-z only, whatever the locale; bytes of UTF-8 sequences pass through untouched.
std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string normalized_name(std::string_view name) { return ascii_upper(util::trim_unicode_ws(name)); }

// The pointer refers into `payload` and lives no longer than it. A member holding JSON null still
// counts as found, so callers test the type as well.
const util::Json* member(const util::Json& payload, const char* name) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(name);
  return it == payload.end() ? nullptr : &*it;
}

bool all_digits(std::string_view s) {
  // Makes a lone "+" or "-" fail in integer_text, where nothing is left after the sign.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::int64_t> integer_text(std::string_view raw) {
  std::string s = util::trim_unicode_ws(raw);
  std::string_view v = s;
  bool plus = !v.empty() && v.front() == '+';
  // std::from_chars accepts a minus but no plus, so the plus is dropped here. A minus is skipped
  // only for the digit check and only without a plus: "+5" gives 5, "-5" gives -5, "+-5" gives
  // none.
  if (plus) v.remove_prefix(1);
  std::string_view digits = (!plus && !v.empty() && v.front() == '-') ? v.substr(1) : v;
  if (!all_digits(digits)) return std::nullopt;
  std::int64_t out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // Text beyond 64 bits gives none, whereas integer_member clamps a JSON number of that size.
  if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  return out;
}

std::int64_t truncated(double d) {
  // 2^63 is exactly representable; anything at or above it is out of range.
  if (d >= 9223372036854775808.0) return kMax;
  // -2^63 itself fits, so only values below it are clamped; the cast that follows is then in
  // range. NaN would pass both comparisons, so the caller has to filter it out first.
  if (d < -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(std::trunc(d));
}

std::optional<std::int64_t> integer_member(const util::Json& payload, const char* name) {
  const util::Json* v = member(payload, name);
  if (!v) return std::nullopt;
  // Tested before is_number_integer, which is also true for unsigned values: 2^63 read as signed
  // would turn negative, while here it becomes kMax.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (std::isnan(d)) return std::nullopt;
    return truncated(d);
  }
  if (v->is_string()) return integer_text(v->get_ref<const std::string&>());
  return std::nullopt;
}

std::string text_member(const util::Json& payload, const char* name) {
  const util::Json* v = member(payload, name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<std::string> optional_text_member(const util::Json& payload, const char* name) {
  const util::Json* v = member(payload, name);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// Only `a` is lowered, so `b` must be given in lower case.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Decimal with an optional sign, fraction and exponent: "12", "-1.5", ".5",
// "5.", "1e3"; nothing else.
bool decimal_shape(std::string_view s, bool& negative_exponent, bool& has_exponent) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t b = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - b;
  };
  std::size_t whole = digits();
  std::size_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    frac = digits();
  }
  // At least one digit is needed on either side of the point, which refuses "", "." and "e5". The
  // two flags are written only after this check, so callers initialise them.
  if (whole + frac == 0) return false;
  has_exponent = false;
  negative_exponent = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    has_exponent = true;
    // Consumes the sign and records whether it was a minus; "1e-" then fails for want of digits.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative_exponent = s[i++] == '-';
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// The float rule of percent texts; none when the text is no number.
std::optional<double> float_text(std::string_view raw) {
  std::string s = util::trim_unicode_ws(raw);
  std::string_view v = s;
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  // The sign is kept apart and multiplied in at the end, so the words, the range fallback and
  // ordinary numbers share one path: "-inf" gives minus infinity.
  double sign = negative ? -1.0 : 1.0;
  if (iequals_ascii(v, "inf") || iequals_ascii(v, "infinity")) return sign * std::numeric_limits<double>::infinity();
  if (iequals_ascii(v, "nan")) return std::numeric_limits<double>::quiet_NaN();
  bool neg_exp = false, has_exp = false;
  // The shape is checked before the conversion because from_chars alone would accept a valid
  // prefix, such as the "12" of "12%".
  if (!decimal_shape(v, neg_exp, has_exp)) return std::nullopt;
  double d = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), d, std::chars_format::general);
  // On a range error from_chars leaves `d` unchanged, so the result is chosen by hand: "1e400"
  // becomes infinity, "1e-400" zero.
  if (ec == std::errc::result_out_of_range) {
    // Too large gives infinity, too small zero.
    bool tiny = has_exp ? neg_exp : (v.front() == '0' || v.front() == '.');
    return sign * (tiny ? 0.0 : std::numeric_limits<double>::infinity());
  }
  if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  return sign * d;
}

// The value is not clamped to 0..100, and a text such as "nan" or "inf" comes through as
// non-finite.
double percent_member(const util::Json& payload) {
  const util::Json* v = member(payload, "percent");
  if (!v) return 0;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) return float_text(v->get_ref<const std::string&>()).value_or(0.0);
  return 0;
}

FarmEvent job_event(const util::Json& payload) {
  auto job_id = integer_member(payload, "job_id");
  auto seq = integer_member(payload, "seq");
  // Without a job and a sequence number the event cannot be placed, so it is dropped as Unknown;
  // the remaining members fall back to 0, empty text or no message.
  if (!job_id || !seq) return farm::Unknown{};
  LiveJobEvent e;
  e.job_id = *job_id;
  e.seq = *seq;
  e.user_id = integer_member(payload, "user_id").value_or(0);
  e.frame = integer_member(payload, "frame").value_or(0);
  e.total_frames = integer_member(payload, "total_frames").value_or(0);
  e.ts = integer_member(payload, "ts").value_or(0);
  e.status = text_member(payload, "status");
  e.message = optional_text_member(payload, "message");
  e.percent = percent_member(payload);
  return e;
}

std::string event_name(std::string_view given, const util::Json& payload) {
  std::string name = normalized_name(given);
  // "message" is the default event name of server-sent events and so tells nothing; any other
  // non-empty name wins over the payload.
  if (!name.empty() && name != "MESSAGE") return name;
  for (const char* m : {"type", "event"}) {
    const util::Json* v = member(payload, m);
    // The first of the two that is a string decides, even when blank: {"type": "", "job_id": 1,
    // "seq": 2} yields an empty name and ends as Unknown, without reaching the job check below.
    if (v && v->is_string()) return normalized_name(v->get_ref<const std::string&>());
  }
  // Presence is enough here; job_event checks that both values are usable integers.
  if (member(payload, "job_id") && member(payload, "seq")) return std::string(kRenderJobUpdate);
  return name;
}

}  // namespace

// Names are compared in upper case, already trimmed, so " job_update " matches "JOB_UPDATE".
FarmEvent parse_realtime_event(std::string_view given_name, const util::Json& payload) {
  std::string name = event_name(given_name, payload);
  if (name == "JOB_UPDATE" || name == kRenderJobUpdate) return job_event(payload);
  if (name == "FORCE_LOGOUT" || name == "FORCE_LOGOUT_CLIENT_APP") return farm::ForceLogout{};
  if (name == "SYNC_PMF_SPACE" || name == "REQUEST_SYNC_PMF_SPACE") return farm::SyncSpace{};
  if (name == "SYNC_JOB_OUTPUT" || name == "REQUEST_SYNC_JOB_OUTPUT") {
    auto id = integer_member(payload, "job_id");
    if (!id) return farm::Unknown{};
    return farm::SyncJobOutput{*id};
  }
  return farm::Unknown{};
}

std::string_view RealtimeEvent::kind() const {
  // The numbers are positions in the variant of RealtimeEvent::value; reordering or inserting
  // alternatives there must be matched here.
  switch (value.index()) {
    case 0:
      return "job";
    case 1:
      return "forceLogout";
    case 2:
      return "syncSpace";
    default:
      return "syncJobOutput";
  }
}

RealtimeEvent job_realtime_event(const LiveJobEvent& event, bool replayed) {
  return RealtimeEvent{RealtimeEvent::Job{event, replayed}};
}

RealtimeEvent replayed_row_event(const LiveJobEvent& row) { return job_realtime_event(row, true); }

util::OrderedJson realtime_event_json(const RealtimeEvent& event) {
  // OrderedJson keeps insertion order, so the order of the assignments below is the order of the
  // output.
  util::OrderedJson j;
  j["kind"] = std::string(event.kind());
  // SyncSpace matches none of these branches and is written with its kind alone.
  if (const auto* job = std::get_if<RealtimeEvent::Job>(&event.value)) {
    const LiveJobEvent& e = job->event;
    j["backendJobId"] = e.job_id;
    j["userId"] = e.user_id;
    j["status"] = e.status.text;
    j["state"] = std::string(state::job_state_text(e.status.state));
    j["percent"] = e.percent;  // the writer turns NaN and infinities into null
    j["frame"] = e.frame;
    j["totalFrames"] = e.total_frames;
    // The key is written even without a message, as null, which keeps it distinct from an empty
    // text.
    j["message"] = e.message ? util::OrderedJson(*e.message) : util::OrderedJson(nullptr);
    j["seq"] = e.seq;
    j["ts"] = e.ts;
    j["replayed"] = job->replayed;
  } else if (const auto* out = std::get_if<RealtimeEvent::ForceLogout>(&event.value)) {
    j["reason"] = out->reason == LogoutReason::expired ? "expired" : "server";
  } else if (const auto* sync = std::get_if<RealtimeEvent::SyncJobOutput>(&event.value)) {
    j["backendJobId"] = sync->backend_job_id;
  }
  return j;
}

std::string serialize_realtime_event(const RealtimeEvent& event) {
  // Compact output. Text from the farm may hold invalid UTF-8, on which a strict dump would throw;
  // `replace` writes U+FFFD instead.
  return realtime_event_json(event).dump(-1, ' ', false, util::OrderedJson::error_handler_t::replace);
}

}  // namespace pmf::realtime
