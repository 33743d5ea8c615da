#pragma once
// A strict reader of one flat JSON object from a file that anyone could have
// edited (untrusted input): the top-level members with their kinds, every
// repeated top-level name noted, integers told from floats. Nested values
// are skipped without being built, so depth costs nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pmf::dcc {

struct FlatMember {
  enum class Kind { string, integer, unsigned_integer, floating, boolean, null, object, array } kind;
  std::string key;
  std::string text;     // with Kind::string
  std::int64_t i = 0;   // with Kind::integer
  std::uint64_t u = 0;  // with Kind::unsigned_integer
};

struct FlatObject {
  std::vector<FlatMember> members;  // in file order, repeats included
  bool repeated_key = false;
  // The last member of that name.
  const FlatMember* last(std::string_view key) const;
};

// Throws pmf::util::Error with the JSON reader's message: not UTF-8, a byte-order
// mark, not JSON, text after the value, or a value that is not an object.
FlatObject read_flat_object(std::string_view text);

}  // namespace pmf::dcc
