/*
 * Builds one log line as text: time, padded level, target, message, then the fields as name=value.
 * format_line drives the rest and sends target, message, field names and textual values through
 * append_escaped, so a line break inside them cannot split the line. Numbers and booleans are
 * written directly, as their text holds nothing to escape. The functions append to a string the
 * caller owns, apart from format_time and format_line, which return a new one, and level_label,
 * which returns a view of a literal.
 */
#include "log/format.hpp"

#include <charconv>
#include <cstdio>

namespace pmf::log {
namespace {

void append_unicode_escape(std::string& out, unsigned cp) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
  out.append(buf, static_cast<std::size_t>(n));
}

// Escapes control characters and the Unicode line separators (U+0085,
// U+2028, U+2029); with `quoted`, also quotes and backslashes. Tab stays raw
// outside quotes: it cannot break a line.
void append_escaped(std::string& out, std::string_view v, bool quoted) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto c = static_cast<unsigned char>(v[i]);
    // The continue statements move on to the next byte of the outer loop; only bytes that leave
    // through default reach the checks below.
    switch (c) {
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        if (quoted) {
          out += "\\t";
        } else {
          out += '\t';
        }
        continue;
      case '\0':
        out += "\\0";
        continue;
      case '"':
      case '\\':
        // Outside quotes both characters pass unchanged, since only a quoted value needs its
        // closing quote to be unambiguous.
        if (quoted) out += '\\';
        out += static_cast<char>(c);
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      append_unicode_escape(out, c);
    } else if (c == 0xC2 && i + 1 < v.size() && static_cast<unsigned char>(v[i + 1]) == 0x85) {
      append_unicode_escape(out, 0x85);
      i += 1;
    } else if (c == 0xE2 && i + 2 < v.size() && static_cast<unsigned char>(v[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(v[i + 2]) == 0xA8 || static_cast<unsigned char>(v[i + 2]) == 0xA9)) {
      // The last byte gives the code point: 0x2000 + 0xA8 - 0x80 = 0x2028, and A9 gives 0x2029.
      // The two extra bytes are then skipped.
      append_unicode_escape(out, 0x2000u + static_cast<unsigned char>(v[i + 2]) - 0x80u);
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Pads with zeros up to width but never cuts: 7 at width 2 gives "07", while a five-digit year
// would keep its five digits and shift the rest of the line.
void append_digits(std::string& out, long long v, int width) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%0*lld", width, v);
  out.append(buf, static_cast<std::size_t>(n));
}

template <class T>
void append_number(std::string& out, T v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_double(std::string& out, double v) {
  char buf[64];
  // to_chars picks the shortest text that reads back as the same value and ignores the locale, so
  // 100000.0 comes out as "1e+05". The "e" there, like the "n" in "inf" and "nan", stops the ".0"
  // below from being added.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  out += s;
  // Whole numbers keep a fraction so they read as floats (1.0, not 1).
  if (s.find_first_of(".eEn") == std::string_view::npos) out += ".0";
}

}  // namespace

std::string_view level_label(Level level) noexcept {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      // The leading space pads to kLevelWidth, which keeps the target in the same column for all
      // levels.
      return " INFO";
    case Level::warn:
      return " WARN";
    case Level::error:
      return "ERROR";
  }
  return "ERROR";
}

std::string format_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds towards the past, also for times before 1970, so the time of day left after
  // subtracting the day is never negative.
  auto us = floor<microseconds>(t);
  auto day = floor<days>(us);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> hms{us - day};
  std::string out;
  // 27 is the full length with a four-digit year; the space after it puts the level at
  // kLevelOffset, 28.
  out.reserve(27);
  append_digits(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  append_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  append_digits(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  append_digits(out, hms.hours().count(), 2);
  out += ':';
  append_digits(out, hms.minutes().count(), 2);
  out += ':';
  append_digits(out, hms.seconds().count(), 2);
  out += '.';
  append_digits(out, hms.subseconds().count(), 6);
  out += 'Z';
  return out;
}

void append_quoted(std::string& out, std::string_view v) {
  out += '"';
  append_escaped(out, v, true);
  out += '"';
}

void append_raw(std::string& out, std::string_view v) { append_escaped(out, v, false); }

std::string format_line(std::chrono::system_clock::time_point t, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields) {
  std::string out = format_time(t);
  // An estimate to save reallocations, not a limit: longer fields or escapes still make the string
  // grow.
  out.reserve(out.size() + 8 + target.size() + message.size() + fields.size() * 24);
  out += ' ';
  out += level_label(level);
  out += ' ';
  append_raw(out, target);
  out += ": ";
  append_raw(out, message);
  for (const Field& f : fields) {
    out += ' ';
    append_raw(out, f.name());
    out += '=';
    switch (f.kind()) {
      case Field::Kind::text:
        // Text values are quoted, so spaces inside them cannot be taken for the gap between
        // fields; display values go out bare.
        append_quoted(out, f.str());
        break;
      case Field::Kind::display:
        append_raw(out, f.str());
        break;
      case Field::Kind::int_:
        append_number(out, f.int_value());
        break;
      case Field::Kind::uint_:
        append_number(out, f.uint_value());
        break;
      case Field::Kind::float_:
        append_double(out, f.float_value());
        break;
      case Field::Kind::boolean:
        out += f.bool_value() ? "true" : "false";
        break;
    }
  }
  out += '\n';
  return out;
}

}  // namespace pmf::log
