/*
 * Turns the payload of a command call into typed values and hands them out by name. decode_args
 * walks the declared specs in order, taking managed values from the application's state and the
 * others from the payload through read_value; the first one that cannot be read ends the walk with
 * an ArgError for the caller. The getters of Args then expect the name and kind a value was stored
 * under. A mismatch there is a mistake in the program, not in the page's input, so it throws
 * std::logic_error.
 */
#include "command/command_args.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "command/host.hpp"
#include "command/managed_state.hpp"

namespace pmf::command {

// An optional kind shares the name of its required form, so the text alone does not tell whether
// an argument may be left out.
std::string_view arg_kind_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::text:
    case ArgKind::optional_text:
      return "text";
    case ArgKind::integer:
    case ArgKind::optional_integer:
      return "integer";
    case ArgKind::optional_unsigned_32:
      return "unsigned 32-bit integer";
    case ArgKind::number:
      return "number";
    case ArgKind::boolean:
    case ArgKind::optional_boolean:
      return "boolean";
    case ArgKind::list_of_texts:
    case ArgKind::optional_list_of_texts:
      return "list of texts";
    case ArgKind::optional_list_of_integers:
      return "list of integers";
    case ArgKind::json_value:
    case ArgKind::optional_json_value:
      return "JSON value";
    case ArgKind::channel:
      return "channel";
    case ArgKind::decoded:
      return "decoded";
    case ArgKind::managed:
      return "managed state";
  }
  return "?";
}

// decode_args asks this to let a missing or null value through. A new optional kind must be added
// here too, or leaving it out is refused as a missing key.
bool is_optional(ArgKind k) {
  return k == ArgKind::optional_text || k == ArgKind::optional_integer || k == ArgKind::optional_unsigned_32 ||
         k == ArgKind::optional_boolean || k == ArgKind::optional_list_of_texts ||
         k == ArgKind::optional_list_of_integers || k == ArgKind::optional_json_value;
}

// The reference points into values_, so what the getters return by reference must not outlive this
// Args.
const ArgValue& Args::find(std::string_view name) const {
  for (const auto& [n, v] : values_)
    if (n == name) return v;
  throw std::logic_error(fmt::format("command argument {} is not declared", name));
}

namespace {
template <class T>
const T& as(const ArgValue& v, std::string_view name) {
  if (auto* p = std::get_if<T>(&v)) return *p;
  throw std::logic_error(fmt::format("command argument {} read as another kind", name));
}
// An optional argument left out is stored as monostate. Reading it with a plain getter instead
// would throw as another kind.
template <class T>
std::optional<T> opt_as(const ArgValue& v, std::string_view name) {
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return as<T>(v, name);
}
}  // namespace

const std::string& Args::text(std::string_view n) const { return as<std::string>(find(n), n); }
std::optional<std::string> Args::opt_text(std::string_view n) const { return opt_as<std::string>(find(n), n); }
std::int64_t Args::integer(std::string_view n) const { return as<std::int64_t>(find(n), n); }
// Also reads optional_unsigned_32, which read_value stores as a signed 64-bit integer after its
// range check.
std::optional<std::int64_t> Args::opt_integer(std::string_view n) const { return opt_as<std::int64_t>(find(n), n); }
// Only a value stored as double fits; an argument declared as integer is not converted here.
double Args::number(std::string_view n) const { return as<double>(find(n), n); }
bool Args::boolean(std::string_view n) const { return as<bool>(find(n), n); }
std::optional<bool> Args::opt_boolean(std::string_view n) const { return opt_as<bool>(find(n), n); }
const std::vector<std::string>& Args::texts(std::string_view n) const {
  return as<std::vector<std::string>>(find(n), n);
}
std::optional<std::vector<std::string>> Args::opt_texts(std::string_view n) const {
  return opt_as<std::vector<std::string>>(find(n), n);
}
std::optional<std::vector<std::int64_t>> Args::opt_integers(std::string_view n) const {
  return opt_as<std::vector<std::int64_t>>(find(n), n);
}
const util::Json& Args::json(std::string_view n) const { return as<util::Json>(find(n), n); }
// None stands for both a missing key and an explicit null, because decode_args stores the two
// alike.
std::optional<util::Json> Args::opt_json(std::string_view n) const {
  const ArgValue& v = find(n);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return as<util::Json>(v, n);
}
std::shared_ptr<ipc::PageChannel> Args::channel(std::string_view n) const {
  return as<std::shared_ptr<ipc::PageChannel>>(find(n), n);
}

namespace {

// The reader's wording for a value of the wrong type.
std::string type_text(std::string_view expected, const util::Json& v) {
  // The JSON type name does not tell number kinds apart: 1.5 given for an integer reads "type must
  // be integer, but is number".
  return fmt::format("type must be {}, but is {}", expected, v.type_name());
}

// Carries a reason from the readers up to decode_args, which adds the argument's name. It is no
// std::exception, so a handler for those would not catch it.
struct Fail {
  std::string reason;
};

// A number written as 1.0 is a floating-point value in JSON terms here and is refused, not
// rounded.
std::int64_t read_integer(const util::Json& v) {
  if (!v.is_number_integer()) throw Fail{type_text("integer", v)};
  // Unsigned values count as integers too. 9223372036854775808 is one past the signed maximum and
  // would turn negative in the conversion below.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    throw Fail{fmt::format("number {} is out of range for a signed 64-bit integer", v.get<std::uint64_t>())};
  return v.get<std::int64_t>();
}

std::string read_text(const util::Json& v) {
  if (!v.is_string()) throw Fail{type_text("string", v)};
  return v.get<std::string>();
}

// Stops at the first bad element and puts its index, from zero, before the reason: ["a", 5] read
// as texts gives "element 1: type must be string, but is number".
template <class T, class F>
std::vector<T> read_list(const util::Json& v, F&& item) {
  if (!v.is_array()) throw Fail{type_text("array", v)};
  std::vector<T> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    try {
      out.push_back(item(v[i]));
    } catch (Fail& f) {
      throw Fail{fmt::format("element {}: {}", i, f.reason)};
    }
  }
  return out;
}

// Expects a value that is present; decode_args has already dealt with managed arguments and with
// null for optional kinds.
ArgValue read_value(const ArgSpec& spec, const util::Json& v, const ChannelFactory& make_channel) {
  switch (spec.kind) {
    case ArgKind::text:
    case ArgKind::optional_text:
      return read_text(v);
    case ArgKind::integer:
    case ArgKind::optional_integer:
      return read_integer(v);
    case ArgKind::optional_unsigned_32: {
      std::int64_t n = read_integer(v);
      // 4294967295 still passes, while -1 and 4294967296 are refused. The value stays 64-bit, as
      // opt_integer expects.
      if (n < 0 || n > 4294967295LL) throw Fail{fmt::format("invalid value: integer `{}`, expected u32", n)};
      return n;
    }
    case ArgKind::number:
      // Integers are accepted as well, so 3 becomes 3.0; beyond 2^53 a double may no longer hold
      // one exactly.
      if (!v.is_number()) throw Fail{type_text("number", v)};
      return v.get<double>();
    case ArgKind::boolean:
    case ArgKind::optional_boolean:
      if (!v.is_boolean()) throw Fail{type_text("boolean", v)};
      return v.get<bool>();
    case ArgKind::list_of_texts:
    case ArgKind::optional_list_of_texts:
      return read_list<std::string>(v, read_text);
    case ArgKind::optional_list_of_integers:
      return read_list<std::int64_t>(v, read_integer);
    case ArgKind::json_value:
      if (v.is_null()) throw Fail{type_text("a JSON value", v)};
      // The alternative is named outright because Json converts to and from many types, which
      // makes picking one by conversion unreliable.
      return ArgValue(std::in_place_type<util::Json>, v);
    case ArgKind::optional_json_value:
      return ArgValue(std::in_place_type<util::Json>, v);
    case ArgKind::channel: {
      auto n = ipc::parse_channel_ref(v);
      if (!n)
        throw Fail{fmt::format("invalid channel value {}, expected a string in the `{}ID` format", ipc::to_text(v),
                               ipc::kChannelPrefix)};
      // The reference is checked first, so a malformed one is reported as such even when no
      // factory was given.
      if (!make_channel) throw Fail{"the IPC call carries no channels"};
      return make_channel(*n);
    }
    case ArgKind::decoded:
      if (spec.read == nullptr) break;
      try {
        // Only ArgumentRefused becomes a reason for the page; an unrelated exception from the
        // reader passes on out of decode_args.
        return spec.read(v);
      } catch (const ArgumentRefused& e) {
        throw Fail{e.what()};
      }
    case ArgKind::managed:
      break;
  }
  throw Fail{"unreadable argument kind"};
}

}  // namespace

// Checks run in the order of the specs, so with two bad arguments only the one declared first is
// reported.
std::variant<Args, ArgError> decode_args(std::string_view command, const std::vector<ArgSpec>& specs,
                                         const util::Json& payload, bool bytes_payload,
                                         const ChannelFactory& make_channel, const Host& app, bool resolve_managed) {
  Args args;
  for (const auto& spec : specs) {
    if (spec.kind == ArgKind::managed) {
      // Without resolving, an empty std::any holds the place under the same name, so the payload
      // can be checked without touching the state.
      if (!resolve_managed) {
        args.add(spec.name, std::any{});
        continue;
      }
      // A spec's own fetch takes precedence over the lookup by type name; an empty result from
      // either means the state is not there.
      std::any v = spec.fetch ? spec.fetch(app.state(), spec.type_name) : app.state().get_any(spec.type_name);
      if (!v.has_value())
        return ArgError{std::string(spec.name), fmt::format("state `{}` is not managed", spec.type_name)};
      args.add(spec.name, std::move(v));
      continue;
    }
    // Raw bytes have no keys to look up, so even an optional argument is refused. Managed ones
    // were handled above, so a command taking only those accepts such a payload.
    if (bytes_payload)
      return ArgError{std::string(spec.name),
                      fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                  command, spec.name)};
    const util::Json* v = nullptr;
    // A payload that is no object counts as one without keys: optional arguments are then absent
    // and the first required one is reported missing.
    if (payload.is_object()) {
      auto it = payload.find(spec.name);
      if (it != payload.end()) v = &*it;
    }
    // Null for a required kind goes on to its reader instead, so a text gives "type must be
    // string, but is null", not a missing key.
    if (is_optional(spec.kind) && (v == nullptr || v->is_null())) {
      args.add(spec.name, std::monostate{});
      continue;
    }
    if (v == nullptr)
      return ArgError{std::string(spec.name), fmt::format("command {} missing required key {}", command, spec.name)};
    try {
      args.add(spec.name, read_value(spec, *v, make_channel));
    } catch (Fail& f) {
      return ArgError{std::string(spec.name), std::move(f.reason)};
    }
  }
  return args;
}

// A text given for an integer reads, for example: invalid args `count` for command `list`: type
// must be integer, but is string.
std::string invalid_args_text(std::string_view command, const ArgError& e) {
  return fmt::format("invalid args `{}` for command `{}`: {}", e.key, command, e.reason);
}

// For a decoded argument the kind's own name would say only "decoded", so the declared type name
// is given.
std::string_view arg_kind_text(const ArgSpec& spec) {
  return spec.kind == ArgKind::decoded ? spec.type_name : arg_kind_name(spec.kind);
}

}  // namespace pmf::command
