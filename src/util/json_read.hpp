#pragma once
// Reading farm answers (untrusted input) into records: a JSON parser that
// remembers members given twice, and a record view with the farm's rules:
// names and aliases, a member given twice (also via an alias) fails, absent
// or null optionals read as none, integers without fraction or exponent,
// and every record also accepted as an array of its values in order.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace pmf::util {

// Parses text as one JSON value. Throws pmf::util::Error with the parser's text.
// An object whose members repeat a name keeps one value and records the
// name under the hidden member kDuplicatesMember.
Json parse_json_strict(std::string_view text);
inline constexpr const char* kDuplicatesMember = "\x01duplicate-members";
// The same errors and nesting limit, but of two equal member names the
// later value stays (as a document passed on keeps it), and no mark.
Json parse_json_later_wins(std::string_view text);
// A copy without the hidden duplicate marks, for values passed on as they are.
Json without_duplicate_marks(const Json& v);
// The same without the throw: none when the text is not JSON.
std::optional<Json> try_parse_json(std::string_view text);
// Whether no array or object of the text opens inside `max_depth` others
// (the top level is inside none). A scan of brackets outside strings: it
// reads a valid prefix as the parser does, so a text it passes needs no
// nesting check while parsed, and nlohmann's parser with a callback is
// tens of times slower than without one on large texts.
bool json_nests_within(std::string_view text, std::size_t max_depth);

struct MemberSpec {
  std::string_view name;
  std::initializer_list<std::string_view> aliases = {};
};

class RecordView {
 public:
  enum class Form { object_or_array, object_only };
  // Throws pmf::util::Error ("invalid type: ...", "duplicate field `x`",
  // "invalid length ...", "unknown field `x`").
  RecordView(const Json& value, std::vector<MemberSpec> members, Form form = Form::object_or_array,
             bool refuse_unknown = false);

  // None when absent or null.
  const Json* opt(std::size_t i) const;
  bool present(std::size_t i) const;     // present, null included
  const Json& req(std::size_t i) const;  // "missing field `x`" when absent

  std::string req_text(std::size_t i) const;
  std::optional<std::string> opt_text(std::size_t i) const;
  std::optional<std::int64_t> opt_i64(std::size_t i) const;
  std::int64_t req_i64(std::size_t i) const;
  std::uint64_t req_u64(std::size_t i, std::uint64_t max = UINT64_MAX) const;
  std::optional<std::uint64_t> opt_u64(std::size_t i, std::uint64_t max = UINT64_MAX) const;
  bool req_bool(std::size_t i) const;
  std::optional<double> opt_number(std::size_t i) const;

  std::string_view name(std::size_t i) const { return members_[i].name; }

 private:
  std::vector<MemberSpec> members_;
  std::vector<const Json*> values_;
};

// Typed readers of one JSON value (the "what" names the member in errors).
std::string as_text(const Json& v, std::string_view what);
std::int64_t as_i64(const Json& v, std::string_view what);
std::uint64_t as_u64(const Json& v, std::string_view what, std::uint64_t max = UINT64_MAX);
bool as_bool(const Json& v, std::string_view what);
double as_number(const Json& v, std::string_view what);

// "string", "integer", "map" ... for error texts.
std::string json_type_text(const Json& v);

}  // namespace pmf::util
