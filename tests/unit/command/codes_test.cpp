// The compiled catalogue is the one list's (src/command/error_codes.json):
// every code with its text, its groups and its former names, and the states
// the page names alike.
#include "command/codes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "state/catalogue_states.hpp"

namespace {

using pmf::command::Code;
using pmf::command::Group;

// ordered_json keeps object members in the order they are written, and the group check below
// counts on that order. If the file can't be opened the parse throws, so the test fails instead of
// passing over an empty list.
nlohmann::ordered_json listed() {
  std::ifstream in(std::string(PMF_SOURCE_DIR) + "/src/command/error_codes.json");
  return nlohmann::ordered_json::parse(in);
}

TEST(Codes, EveryListedCodeReadsBackWithItsGroupsAndFormerNames) {
  const auto list = listed();
  std::set<Code> seen;
  for (const auto& [text, entry] : list.at("codes").items()) {
    SCOPED_TRACE(text);
    const auto code = pmf::command::code_from_text(text);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(pmf::command::code_text(*code), text);
    EXPECT_TRUE(seen.insert(*code).second) << "one enumerator per code";
    // The n-th name under "groups" is cast to Group value n, counting from 0, so the enumerators
    // have to follow the file's order.
    int index = 0;
    for (const auto& [group, about] : list.at("groups").items()) {
      const bool member = entry.contains("groups") &&
                          std::find(entry["groups"].begin(), entry["groups"].end(), group) != entry["groups"].end();
      // Compared both ways: a group the entry doesn't name must answer false, and an entry without
      // "groups" belongs to none.
      EXPECT_EQ(pmf::command::in_group(*code, static_cast<Group>(index++)), member) << group;
    }
    for (const auto& former : entry.value("formerly", nlohmann::ordered_json::array()))
      EXPECT_EQ(pmf::command::code_from_text(former.get<std::string>()), code) << former;
  }
  EXPECT_FALSE(pmf::command::code_from_text("auth.expird"));
  EXPECT_FALSE(pmf::command::code_from_text(""));
}

TEST(Codes, TheStatesAreTheListsOwn) {
  const auto states = listed().at("states");
  const auto& job = states.at("job");
  // Stops here on a size mismatch, because the loop uses the same i to index the JSON array.
  ASSERT_EQ(pmf::state::kJobStateTexts.size(), job.at("values").size());
  for (std::size_t i = 0; i < pmf::state::kJobStateTexts.size(); ++i) {
    const std::string text(pmf::state::kJobStateTexts[i]);
    EXPECT_EQ(text, job["values"][i]);
    const bool terminal = std::find(job["terminal"].begin(), job["terminal"].end(), text) != job["terminal"].end();
    // JobState value i must belong to text i, so reordering either side breaks the cast.
    EXPECT_EQ(pmf::state::is_terminal(static_cast<pmf::state::JobState>(i)), terminal) << text;
  }
  const auto& submission = states.at("submission").at("values");
  ASSERT_EQ(pmf::state::kSubmissionStateTexts.size(), submission.size());
  for (std::size_t i = 0; i < submission.size(); ++i) EXPECT_EQ(pmf::state::kSubmissionStateTexts[i], submission[i]);
}

}  // namespace
