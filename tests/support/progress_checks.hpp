#pragma once
// What every run's progress messages must hold, whatever happened on the way:
// bytes never above the total nor all of them while a file is left, and a
// complete run's last message at 100 %.
#include <gtest/gtest.h>

#include <vector>

#include "transport/progress.hpp"

namespace pmf::test {

inline void expect_truthful(const std::vector<transport::ProgressEvent>& events) {
  ASSERT_FALSE(events.empty());
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    SCOPED_TRACE(i);
    EXPECT_LE(e.bytes_completed, e.total_bytes);
    if (e.files_completed < e.total_files) {
      EXPECT_LT(e.bytes_completed, e.total_bytes) << "100 % with a file left";
    }
  }
  const auto& last = events.back();
  EXPECT_TRUE(last.finished);
  EXPECT_EQ(transport::outcome_text(last.outcome), "complete");
  EXPECT_EQ(last.bytes_completed, last.total_bytes);
  EXPECT_EQ(last.files_completed, last.total_files);
}

}  // namespace pmf::test
