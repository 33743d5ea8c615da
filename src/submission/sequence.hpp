#pragma once
// Frame-sequence and UDIM placeholders in a file name ("<UDIM>", "<f>",
// "<frame>", "$F4", "####", "%04d") turned into an anchored pattern that
// matches every member of the family. Pure text work.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pmf::util {
class Regex;
}

namespace pmf::submission {

struct SequencePlaceholder {
  std::size_t begin = 0, end = 0;  // the placeholder's bytes in the name
  std::size_t width = 0;           // digits it stands for; 0: one or more (four or more for UDIM)
  bool udim = false;
};
std::vector<SequencePlaceholder> sequence_placeholders(std::string_view name);

// "^...$" with one group per placeholder in order, or none when the name
// holds no placeholder.
std::optional<std::string> sequence_pattern(std::string_view name);

// The pattern compiled as members are matched: case-sensitive, ASCII
// digits, "$" only at the end (a name with a trailing line feed is not a
// member). Throws pmf::util::Error when it does not compile.
std::unique_ptr<util::Regex> compile_sequence_pattern(const std::string& pattern);

}  // namespace pmf::submission
