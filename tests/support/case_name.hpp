#pragma once
// A case's words as the name of its parameterised test: letters and digits,
// every other run of characters one underscore.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace pmf::test {

inline std::string case_name(std::string_view words) {
  std::string name;
  for (char ch : words) {
    if (std::isalnum(static_cast<unsigned char>(ch)))
      name += ch;
    else if (!name.empty() && name.back() != '_')
      name += '_';
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name.empty() ? "case" : name;
}

// Names each case of a parameterised test by its `name`.
struct ByCaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return case_name(info.param.name);
  }
};

}  // namespace pmf::test
