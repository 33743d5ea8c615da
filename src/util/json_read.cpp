/*
 * Parses JSON text through a SAX handler that marks repeated member names, then reads the
 * resulting values into typed records with uniform error texts. parse_json_strict lets the parse
 * succeed and leaves the repeated names in a hidden member of their object; RecordView looks there
 * before it takes a member, so a repeat fails only for a name the record knows. The view holds
 * pointers into the parsed value, which must therefore outlive it unchanged. Its typed accessors
 * go through the free as_ readers, which throw Error naming the member.
 */
#include "util/json_read.hpp"

#include <deque>
#include <limits>

#include "util/error.hpp"

namespace pmf::util {

namespace {

// Builds the DOM like nlohmann's own parser, except that a repeated member
// name is noted instead of silently replacing the earlier value (or, when
// asked, replaces it as nlohmann does, under the same nesting limit).
class DupSax {
 public:
  explicit DupSax(bool later_wins = false) : later_wins_(later_wins) {}
  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) {
    // Checked before the container is placed, so a refused one never enters the tree; returning
    // false stops the parser, with error_ already set.
    if (too_deep()) return false;
    Json* o = place(Json::object());
    stack_.push_back(o);
    return true;
  }
  bool key(std::string& k) {
    Json& obj = *stack_.back();
    // One lookup that also makes the place: large answers spend much of
    // their parse here. An existing key is neither replaced nor moved from.
    auto [it, inserted] = obj.get_ref<Json::object_t&>().try_emplace(std::move(k));
    if (inserted) {
      pending_ = &it->second;
    } else if (later_wins_) {
      // Cleared at once, so nothing of the earlier value remains while the later one is built in
      // its place.
      it->second = Json();
      pending_ = &it->second;
    } else {
      // A name given three times is listed twice here; has_dup needs only one hit. Adding this
      // member leaves the addresses of the object's other values valid.
      Json& dups = obj[kDuplicatesMember];
      if (!dups.is_array()) dups = Json::array();
      dups.push_back(k);
      // Each repeated member's value gets a place of its own that outlives
      // the parse: one shared place would be overwritten by a repeat inside
      // that value while the parser still fills it.
      pending_ = &dup_values_.emplace_back();
    }
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (too_deep()) return false;
    Json* a = place(Json::array());
    stack_.push_back(a);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  Json root;
  std::string error_;

 private:
  bool too_deep() {
    // stack_ holds the containers now open: with 511 open the 512th still starts, with 512 open
    // the next is refused.
    if (stack_.size() < kMaxJsonNesting) return false;
    error_ = "JSON nested deeper than " + std::to_string(kMaxJsonNesting) + " levels";
    return true;
  }

  // Puts a value where the parse stands (the root, the end of the open array, or the member key()
  // prepared) and returns its final address, which the start_ methods push as the new open
  // container.
  Json* place(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *pending_ = std::move(v);
    return pending_;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }

  bool later_wins_;
  // Open containers, outermost first. The pointers survive array growth because an array gets a
  // new element only while it is on top, when none of its own elements is open.
  std::vector<Json*> stack_;
  // Where the next member value goes: set by key(), used by the place() that follows. A nested
  // object may overwrite it freely, as the outer value has its address by then.
  Json* pending_ = nullptr;
  std::deque<Json> dup_values_;  // stable addresses on growth
};

std::string bt(std::string_view n) { return "`" + std::string(n) + "`"; }

bool has_dup(const Json& obj, std::string_view name) {
  auto it = obj.find(kDuplicatesMember);
  if (it == obj.end()) return false;
  for (const auto& d : *it)
    if (d.is_string() && d.get_ref<const std::string&>() == name) return true;
  return false;
}

// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`".
std::string expected_names(const std::vector<MemberSpec>& members) {
  if (members.empty()) return "there are no fields";
  if (members.size() == 1) return "expected " + bt(members[0].name);
  if (members.size() == 2) return "expected " + bt(members[0].name) + " or " + bt(members[1].name);
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < members.size(); ++i) out += (i ? ", " : "") + bt(members[i].name);
  return out;
}

}  // namespace

Json parse_json_strict(std::string_view text) {
  DupSax sax;
  // The last two flags make text after the value an error and refuse comments.
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
  if (!ok) throw Error(sax.error_.empty() ? "invalid JSON" : sax.error_);
  return std::move(sax.root);
}

Json parse_json_later_wins(std::string_view text) {
  DupSax sax(/*later_wins=*/true);
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
  if (!ok) throw Error(sax.error_.empty() ? "invalid JSON" : sax.error_);
  return std::move(sax.root);
}

// Recurses once per nesting level, so its stack use is bounded by the depth of the value; the
// parsers here stop at kMaxJsonNesting.
Json without_duplicate_marks(const Json& v) {
  if (v.is_object()) {
    Json o = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it)
      if (it.key() != kDuplicatesMember) o[it.key()] = without_duplicate_marks(it.value());
    return o;
  }
  if (v.is_array()) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(without_duplicate_marks(e));
    return a;
  }
  return v;
}

// With max_depth 1, "[1]" passes and "[[1]]" fails at its second bracket, while "[\"[\"]" passes
// because brackets inside strings do not count. Kinds of brackets are not matched: finding
// malformed text is left to the parser.
bool json_nests_within(std::string_view text, std::size_t max_depth) {
  std::size_t open = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character, a quote among them
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (open >= max_depth) return false;
      ++open;
    } else if ((c == '}' || c == ']') && open > 0) {
      --open;
    }
  }
  return true;
}

std::optional<Json> try_parse_json(std::string_view text) {
  try {
    return parse_json_strict(text);
  } catch (const std::exception&) {
    // Not JSON: none, as the name says.
    return std::nullopt;
  }
}

// Scalars show their value, as in "integer 5"; containers only their kind, which keeps a large
// answer out of the error text.
std::string json_type_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean " + v.dump();
    case Json::value_t::string:
      return "string " + v.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer " + v.dump();
    case Json::value_t::number_float:
      return "floating point " + v.dump();
    case Json::value_t::object:
      return "map";
    case Json::value_t::array:
      return "sequence";
    default:
      return "value";
  }
}

std::string as_text(const Json& v, std::string_view what) {
  if (!v.is_string()) throw Error("invalid type: " + json_type_text(v) + ", expected a string for " + bt(what));
  return v.get<std::string>();
}

std::int64_t as_i64(const Json& v, std::string_view what) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // The parser stores non-negative integers as unsigned, so the upper bound is checked here:
    // 9223372036854775807 passes, 9223372036854775808 would turn negative in the cast and is
    // refused.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw Error("invalid value: integer " + v.dump() + ", expected i64 for " + bt(what));
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  throw Error("invalid type: " + json_type_text(v) + ", expected i64 for " + bt(what));
}

std::uint64_t as_u64(const Json& v, std::string_view what, std::uint64_t max) {
  // A value built in code may hold a non-negative number as signed, so both kinds are accepted. A
  // negative one gets its own message below, apart from the one for a wrong type.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    auto u = v.get<std::uint64_t>();
    if (u > max) throw Error("invalid value: integer " + v.dump() + ", out of range for " + bt(what));
    return u;
  }
  if (v.is_number_integer())
    throw Error("invalid value: integer " + v.dump() + ", expected an unsigned integer for " + bt(what));
  throw Error("invalid type: " + json_type_text(v) + ", expected an unsigned integer for " + bt(what));
}

bool as_bool(const Json& v, std::string_view what) {
  if (!v.is_boolean()) throw Error("invalid type: " + json_type_text(v) + ", expected a boolean for " + bt(what));
  return v.get<bool>();
}

// Integers are accepted too: 3 reads as 3.0, and beyond 2^53 the result may be rounded.
double as_number(const Json& v, std::string_view what) {
  if (!v.is_number()) throw Error("invalid type: " + json_type_text(v) + ", expected f64 for " + bt(what));
  return v.get<double>();
}

// values_ takes its size from members_, not from the moved parameter, so members_ must stay
// declared first. Slot i belongs to members_[i], and a null pointer there means the member is
// absent.
RecordView::RecordView(const Json& value, std::vector<MemberSpec> members, Form form, bool refuse_unknown)
    : members_(std::move(members)), values_(members_.size(), nullptr) {
  if (value.is_object()) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      const MemberSpec& m = members_[i];
      auto look = [&](std::string_view n) {
        // Catches one spelling given twice, which the object itself no longer shows since it keeps
        // a single value.
        if (has_dup(value, n)) throw Error("duplicate field " + bt(m.name));
        auto it = value.find(n);
        if (it == value.end()) return;
        // Catches two spellings of one member: with `b` an alias of `a`, {"a":1,"b":2} fills the
        // slot through `a` and fails at `b`. The error names the main name either way.
        if (values_[i]) throw Error("duplicate field " + bt(m.name));
        values_[i] = &*it;
      };
      look(m.name);
      for (auto a : m.aliases) look(a);
    }
    if (refuse_unknown) {
      for (auto it = value.begin(); it != value.end(); ++it) {
        // The parser's own mark is not a member the sender wrote, so it must not be reported as
        // unknown.
        if (it.key() == kDuplicatesMember) continue;
        bool known = false;
        for (const auto& m : members_) {
          if (m.name == it.key()) known = true;
          for (auto a : m.aliases)
            if (a == it.key()) known = true;
        }
        if (!known) throw Error("unknown field " + bt(it.key()) + ", " + expected_names(members_));
      }
    }
    return;
  }
  if (value.is_array() && form == Form::object_or_array) {
    if (value.size() > members_.size())
      throw Error("invalid length " + std::to_string(value.size()) + ", expected at most " +
                  std::to_string(members_.size()) + " elements");
    // Values match members by position. A shorter array leaves the remaining slots absent, so
    // req() fails on them and opt() gives none.
    for (std::size_t i = 0; i < value.size(); ++i) values_[i] = &value[i];
    return;
  }
  throw Error("invalid type: " + json_type_text(value) + ", expected a map");
}

// Absent and null look the same here; present() tells them apart. An index outside the member list
// throws std::out_of_range from at().
const Json* RecordView::opt(std::size_t i) const {
  const Json* v = values_.at(i);
  return (v && !v->is_null()) ? v : nullptr;
}

bool RecordView::present(std::size_t i) const { return values_.at(i) != nullptr; }

// Only absence fails here: a null member is returned as it is, and the typed req_ readers then
// refuse it as an invalid type.
const Json& RecordView::req(std::size_t i) const {
  const Json* v = values_.at(i);
  if (!v) throw Error("missing field " + bt(members_[i].name));
  return *v;
}

std::string RecordView::req_text(std::size_t i) const { return as_text(req(i), name(i)); }
std::optional<std::string> RecordView::opt_text(std::size_t i) const {
  if (auto* v = opt(i)) return as_text(*v, name(i));
  return std::nullopt;
}
std::optional<std::int64_t> RecordView::opt_i64(std::size_t i) const {
  if (auto* v = opt(i)) return as_i64(*v, name(i));
  return std::nullopt;
}
std::int64_t RecordView::req_i64(std::size_t i) const { return as_i64(req(i), name(i)); }
std::uint64_t RecordView::req_u64(std::size_t i, std::uint64_t max) const { return as_u64(req(i), name(i), max); }
std::optional<std::uint64_t> RecordView::opt_u64(std::size_t i, std::uint64_t max) const {
  if (auto* v = opt(i)) return as_u64(*v, name(i), max);
  return std::nullopt;
}
bool RecordView::req_bool(std::size_t i) const { return as_bool(req(i), name(i)); }
std::optional<double> RecordView::opt_number(std::size_t i) const {
  if (auto* v = opt(i)) return as_number(*v, name(i));
  return std::nullopt;
}

}  // namespace pmf::util
