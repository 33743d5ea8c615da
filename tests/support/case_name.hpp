#pragma once
// A case's words as the name of its parameterised test: letters and digits,
// every other run of characters one underscore.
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

}  // namespace pmf::test
