#pragma once
// Arguments of the page's commands: their kinds, how each is read from the
// call's JSON object (untrusted page input), and the decoded values the
// binder (command/binder.hpp) hands to a command body.
#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "command/ipc_protocol.hpp"
#include "util/json.hpp"

namespace pmf::command {

class Host;
class ManagedState;

enum class ArgKind {
  text,
  optional_text,
  integer,
  optional_integer,
  optional_unsigned_32,  // a JSON integer 0 to 4294967295; absent and null read as none
  number,
  boolean,
  optional_boolean,
  list_of_texts,
  optional_list_of_texts,
  optional_list_of_integers,
  json_value,
  optional_json_value,  // absent and null both read as none
  channel,
  decoded,  // read by the area's own decoder (ArgSpec::read), named ArgSpec::type_name
  managed,  // not sent by the page: a managed-state value registered as ArgSpec::type_name
};

// How the kind reads in the command table ("text", "channel", ...); whether
// the page may leave it out is is_optional's.
std::string_view arg_kind_name(ArgKind kind);
// Absent and null read as none.
bool is_optional(ArgKind kind);

// What a decoder of an argument type throws when the page's value does not
// fit: what() is the reason of the dispatcher's argument error.
class ArgumentRefused : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct ArgSpec {
  std::string_view name;  // key in the page's object (lower camel case)
  ArgKind kind;
  // ArgKind::managed: the name the state is registered under; ArgKind::decoded:
  // the argument type's name as the table shows it.
  std::string_view type_name = {};
  // ArgKind::decoded: reads the page's value (present, possibly null) or
  // throws ArgumentRefused.
  std::any (*read)(const util::Json& value) = nullptr;
  // ArgKind::managed: the registered value when it has the type the body
  // takes, else an empty any; without it any value under type_name is taken.
  std::any (*fetch)(const ManagedState& state, std::string_view type_name) = nullptr;
};

// One decoded argument. Absent optionals hold std::monostate.
using ArgValue = std::variant<std::monostate, std::string, std::int64_t, double, bool, std::vector<std::string>,
                              std::vector<std::int64_t>, util::Json, std::shared_ptr<ipc::PageChannel>, std::any>;

// The decoded arguments of one call, in declaration order. The binder takes
// them by position; the named accessors are for readers that only know the
// declared name. Asking for an undeclared name or another kind is a
// programming error (throws std::logic_error).
class Args {
 public:
  void add(std::string_view name, ArgValue v) { values_.emplace_back(name, std::move(v)); }
  std::size_t size() const { return values_.size(); }
  ArgValue& at(std::size_t i) { return values_.at(i).second; }

  const std::string& text(std::string_view name) const;
  std::optional<std::string> opt_text(std::string_view name) const;
  std::int64_t integer(std::string_view name) const;
  std::optional<std::int64_t> opt_integer(std::string_view name) const;
  double number(std::string_view name) const;
  bool boolean(std::string_view name) const;
  std::optional<bool> opt_boolean(std::string_view name) const;
  const std::vector<std::string>& texts(std::string_view name) const;
  std::optional<std::vector<std::string>> opt_texts(std::string_view name) const;
  std::optional<std::vector<std::int64_t>> opt_integers(std::string_view name) const;
  const util::Json& json(std::string_view name) const;
  std::optional<util::Json> opt_json(std::string_view name) const;
  std::shared_ptr<ipc::PageChannel> channel(std::string_view name) const;
  template <class T>
  std::shared_ptr<T> managed(std::string_view name) const {
    return std::any_cast<std::shared_ptr<T>>(std::get<std::any>(find(name)));
  }

 private:
  const ArgValue& find(std::string_view name) const;
  std::vector<std::pair<std::string_view, ArgValue>> values_;
};

// Makes the channel object for channel number n of the calling page.
using ChannelFactory = std::function<std::shared_ptr<ipc::PageChannel>(std::uint64_t n)>;

// What one decoding failure says (the dispatcher wraps it into the page's
// "invalid args `{key}` for command `{command}`: {reason}").
struct ArgError {
  std::string key;
  std::string reason;
};

// Decodes the arguments in declaration order; the first failing one wins.
// `bytes_payload`: the call carried raw bytes instead of a JSON object.
std::variant<Args, ArgError> decode_args(std::string_view command, const std::vector<ArgSpec>& specs,
                                         const util::Json& payload, bool bytes_payload,
                                         const ChannelFactory& make_channel, const Host& app,
                                         bool resolve_managed = true);

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view command, const ArgError& e);

// The kind as the table's listings show it: the type's name for a decoded
// argument, else arg_kind_name.
std::string_view arg_kind_text(const ArgSpec& spec);

}  // namespace pmf::command
