/*
 * Reads one JSON object through the parser's events and keeps only its top level. read_flat_object
 * turns away a byte-order mark and bad UTF-8, then drives FlatSax, which records a member while
 * depth_ is 1 and only tracks the depth below that. For {"a":1,"b":{"c":2}} the members are a,
 * with u = 1, and b, of kind object; c leaves no trace.
 */
#include "dcc/flat_json.hpp"

#include <set>

#include "util/error.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace pmf::dcc {

namespace {

class FlatSax {
 public:
  bool null() { return scalar(FlatMember::Kind::null); }
  bool boolean(bool) { return scalar(FlatMember::Kind::boolean); }
  bool number_integer(util::Json::number_integer_t v) {
    // Tested first, as back() needs the member that scalar() has just added.
    if (!scalar(FlatMember::Kind::integer)) return false;
    if (depth_ == 1) out.members.back().i = v;
    return true;
  }
  bool number_unsigned(util::Json::number_unsigned_t v) {
    if (!scalar(FlatMember::Kind::unsigned_integer)) return false;
    if (depth_ == 1) out.members.back().u = v;
    return true;
  }
  bool number_float(util::Json::number_float_t, const std::string&) { return scalar(FlatMember::Kind::floating); }
  bool string(std::string& v) {
    if (!scalar(FlatMember::Kind::string)) return false;
    if (depth_ == 1) out.members.back().text = std::move(v);
    return true;
  }
  bool binary(util::Json::binary_t&) { return scalar(FlatMember::Kind::null); }
  bool start_object(std::size_t) { return open(FlatMember::Kind::object); }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) { return open(FlatMember::Kind::array); }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(std::string& k) {
    if (depth_ == 1) {
      // Inserted before the move below empties k. Both members of {"a":1,"a":2} are kept, and
      // last("a") gives 2.
      if (!keys_.insert(k).second) out.repeated_key = true;
      pending_ = std::move(k);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = ex.what();
    return false;
  }

  FlatObject out;
  std::string error;

 private:
  bool scalar(FlatMember::Kind kind) {
    if (depth_ == 0) return not_object();
    if (depth_ == 1) out.members.push_back(FlatMember{kind, pending_, {}, 0, 0});
    return true;
  }
  bool open(FlatMember::Kind kind) {
    if (depth_ == 0) {
      if (kind != FlatMember::Kind::object) return not_object();
    } else if (depth_ == 1) {
      out.members.push_back(FlatMember{kind, pending_, {}, 0, 0});
    }
    ++depth_;
    return true;
  }
  bool not_object() {
    // A callback that returns false ends the parse without a parse_error call, so the message is
    // set here.
    error = "invalid type: expected a JSON object";
    return false;
  }

  // 0 before the top-level value, 1 directly inside the object, more in nested values.
  int depth_ = 0;
  std::string pending_;
  std::set<std::string> keys_;
};

}  // namespace

// Points into `members`, so it holds only while that list is unchanged; null when the name is
// missing.
const FlatMember* FlatObject::last(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->key == key) return &*it;
  return nullptr;
}

FlatObject read_flat_object(std::string_view text) {
  // Needed because the JSON parser itself would skip the mark without a word.
  if (text.starts_with("\xEF\xBB\xBF")) throw util::Error("expected value at line 1 column 1 (a byte-order mark)");
  if (!util::is_valid_utf8(text)) throw util::Error("the text is not UTF-8");
  FlatSax sax;
  bool ok = util::Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
  if (!ok) throw util::Error(sax.error.empty() ? "invalid JSON" : sax.error);
  return std::move(sax.out);
}

}  // namespace pmf::dcc
