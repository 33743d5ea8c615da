#pragma once
// The line format of both outputs:
//   2025-03-07T08:15:42.123456Z  INFO pmf_desktop_lib: message name="text" dir=/x n=3\n
// (UTC, microseconds; level padded to five; no thread, file or line).
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace pmf::log {

// Where the padded level sits in every line (the time has a fixed width).
inline constexpr std::size_t kLevelOffset = 28;
inline constexpr std::size_t kLevelWidth = 5;

std::string_view level_label(Level level) noexcept;  // "TRACE" ... " INFO" ... "ERROR"

// "2025-03-07T08:15:42.123456Z"
std::string format_time(std::chrono::system_clock::time_point t);

// One full line, line end included.
std::string format_line(std::chrono::system_clock::time_point t, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields);

// Quoted text: quotes, backslashes and control characters escaped.
void append_quoted(std::string& out, std::string_view v);
// Raw text with only the characters that could split or forge a line escaped.
void append_raw(std::string& out, std::string_view v);

}  // namespace pmf::log
