/*
 * Estimates how far a server's clock is from the local one, using the Date headers of its answers.
 * observe_date parses a header, subtracts the local time and passes the difference to
 * observe_sample, which decides whether to adopt it; now() adds the adopted offset to the local
 * time. Offset and pending sample are guarded by one mutex, so observing and reading may happen on
 * different threads. A header that cannot be used is dropped without an error and leaves the state
 * as it was.
 */
#include "api/server_clock.hpp"

#include <array>
#include <cctype>
#include <cstdlib>
#include <string>

#include "util/unix_time.hpp"

namespace pmf::api {

namespace {

// Days since 1970-01-01, with the year counted from March so that a leap day comes last. For
// 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  // Takes at most `max` digits and leaves the rest. Digits read before a failure stay consumed, so
  // callers give up on false.
  bool digits(int min, int max, int& out) {
    int n = 0;
    out = 0;
    while (i < s.size() && n < max && std::isdigit(static_cast<unsigned char>(s[i]))) {
      out = out * 10 + (s[i] - '0');
      ++i;
      ++n;
    }
    return n >= min;
  }
  bool word(std::string& out) {
    out.clear();
    while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) out += s[i++];
    return !out.empty();
  }
  bool lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
};

// The named zones of RFC 2822, in hours east of UTC.
constexpr std::array<std::pair<std::string_view, int>, 11> kZones = {{
    {"GMT", 0},
    {"UT", 0},
    {"UTC", 0},
    {"EST", -5},
    {"EDT", -4},
    {"CST", -6},
    {"CDT", -5},
    {"MST", -7},
    {"MDT", -6},
    {"PST", -8},
    {"PDT", -7},
}};

}  // namespace

std::optional<std::int64_t> parse_rfc2822(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  Cursor c{text};
  c.ws();
  std::string w;
  std::size_t save = c.i;
  // The weekday is optional, but once a word is there it must be a known day followed by a comma.
  if (c.word(w)) {
    bool ok = false;
    for (auto d : kDays) ok = ok || w == d;
    if (!ok) return std::nullopt;
    c.ws();
    if (!c.lit(',')) return std::nullopt;
    c.ws();
  } else {
    c.i = save;
  }
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0;
  if (!c.digits(1, 2, day)) return std::nullopt;
  c.ws();
  if (!c.word(w)) return std::nullopt;
  unsigned month = 0;
  for (unsigned k = 0; k < 12; ++k)
    if (w == kMonths[k]) month = k + 1;
  if (!month) return std::nullopt;
  c.ws();
  std::size_t ystart = c.i;
  if (!c.digits(2, 4, year)) return std::nullopt;
  std::size_t ylen = c.i - ystart;
  // Short years are widened: "24" gives 2024, "99" gives 1999 and "103" gives 2003.
  if (ylen == 2)
    year += year < 50 ? 2000 : 1900;
  else if (ylen == 3)
    year += 1900;
  c.ws();
  if (!c.digits(2, 2, hh) || !c.lit(':') || !c.digits(2, 2, mm)) return std::nullopt;
  if (c.lit(':')) {
    if (!c.digits(2, 2, ss)) return std::nullopt;
  }
  c.ws();
  std::int64_t zone = 0;  // seconds east of UTC
  if (c.i < text.size() && (text[c.i] == '+' || text[c.i] == '-')) {
    bool neg = text[c.i] == '-';
    ++c.i;
    int hhmm = 0;
    std::size_t zs = c.i;
    if (!c.digits(4, 4, hhmm) || c.i - zs != 4) return std::nullopt;
    int zh = hhmm / 100, zm = hhmm % 100;
    if (zm > 59) return std::nullopt;
    // Subtracted at the end to reach UTC: "-0530" gives -19800, so 12:00 there becomes 17:30 UTC.
    zone = (zh * 3600 + zm * 60) * (neg ? -1 : 1);
    if (zh >= 24) return std::nullopt;
  } else if (c.word(w)) {
    bool found = false;
    for (auto& [n, h] : kZones)
      if (w == n) {
        zone = h * 3600;
        found = true;
      }
    if (!found) {
      // Military and unknown zones count as UTC (RFC 2822 obsolete rules).
      if (w.size() > 5) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  c.ws();
  if (c.i != text.size()) return std::nullopt;
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  static constexpr int kMdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day > kMdays[month - 1]) return std::nullopt;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  std::int64_t days = days_from_civil(year, month, static_cast<unsigned>(day));
  return days * 86400 + hh * 3600 + mm * 60 + ss - zone;
}

void ServerClock::observe_date(std::optional<std::string_view> header, std::optional<std::int64_t> local_now) {
  std::int64_t local = local_now ? *local_now : util::unix_now_secs();
  if (!header) return;
  std::string_view v = *header;
  for (char ch : v) {
    auto u = static_cast<unsigned char>(ch);
    if (!(u == '\t' || (u >= 32 && u <= 126))) return;
  }
  auto t = parse_rfc2822(v);
  if (!t) return;
  std::int64_t sample = *t - local;
  // A difference of a day or more is not taken as clock skew.
  if (sample > 86399 || sample < -86399) return;
  observe_sample(sample);
}

void ServerClock::observe_sample(std::int64_t sample) {
  std::lock_guard l(mu_);
  // The first sample is adopted at once, as there is nothing to compare it with.
  if (!offset_) {
    offset_ = sample;
  } else if (std::llabs(sample - *offset_) <= 60) {
    // Within 60 seconds of the current offset the newest sample wins, and a waiting outlier is
    // forgotten.
    offset_ = sample;
    pending_.reset();
  } else if (pending_ && std::llabs(sample - *pending_) <= 60) {
    offset_ = sample;
    pending_.reset();
  } else {
    // A jump needs a second witness. With offset 0, a sample of 300 only waits here; 310 next is
    // within 60 of it and becomes the offset, while 5 next would be adopted and clear the 300.
    pending_ = sample;
  }
}

std::int64_t ServerClock::now(std::optional<std::int64_t> local_now) const {
  std::int64_t local = local_now ? *local_now : util::unix_now_secs();
  std::lock_guard l(mu_);
  // Until a sample has been adopted, this is plain local time.
  return local + offset_.value_or(0);
}

std::optional<std::int64_t> ServerClock::offset() const {
  std::lock_guard l(mu_);
  return offset_;
}
std::optional<std::int64_t> ServerClock::pending() const {
  std::lock_guard l(mu_);
  return pending_;
}

}  // namespace pmf::api
