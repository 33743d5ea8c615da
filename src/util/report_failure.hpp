#pragma once
// Runs a task whose failure must not escape its caller's loop: a failure is
// written to standard error as "<what>: <chain of causes>" and dropped.
#include <functional>
#include <string_view>

namespace pmf::util {

void run_reporting_failure(const std::function<void()>& fn, std::string_view what) noexcept;

}  // namespace pmf::util
