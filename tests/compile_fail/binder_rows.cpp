// Rows the binder must refuse at compile time. Built without a CASE_ macro
// the file holds only rows that fit and must compile; each CASE_ macro adds
// one row that does not fit (tests/CMakeLists.txt runs them).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/binder.hpp"

namespace {

using namespace pmf;
using namespace pmf::util;
using namespace pmf::command::bind;

// Empty on purpose: the rows only need types that differ from one another.
struct State {};
struct Other {};
struct Shape {};
// Its return type decides which parameter a decoded argument fits: Shape here, so a text parameter
// is refused.
Shape read_shape(const Json&) { return {}; }

// The bodies of these handlers stay empty because a row takes the function as a template argument
// and only its signature matters.
void takes_id(std::int64_t) {}
void takes_int(int) {}
void takes_text(const std::string&) {}
void takes_view(std::string_view) {}
// A text argument must not bind to a reference the handler could write through, while the const
// reference, view and by-value forms are accepted.
void takes_mutable_text(std::string&) {}
void takes_plain_text(std::string) {}
// Optional and required text are not interchangeable in either direction: this one fits opt_text
// only, and takes_plain_text fits text only.
void takes_opt_text(const std::optional<std::string>&) {}
void takes_state(State&) {}
// The same managed kind serves this shared pointer and the plain reference of takes_state.
void takes_shared(std::shared_ptr<State>) {}
void takes_other(Other&) {}
void takes_shape(const Shape&) {}
// Two parameters of different types let the cases show that both the number and the order of kinds
// count.
void takes_id_and_text(std::int64_t, const std::string&) {}
void takes_host(command::Host&) {}
// Refused although C++ itself would bind a mutable host to it; the desktop pair below follows the
// same rule.
void takes_const_host(const command::Host&) {}
void takes_desktop(platform::Desktop&) {}
void takes_const_desktop(const platform::Desktop&) {}
struct Tick {};
// The event type of a sink comes from this parameter, so the sink fits callbacks taking Tick and
// not those taking Shape.
OrderedJson tick_json(const Tick&) { return nullptr; }
void takes_tick_sink(std::function<void(const Tick&)>) {}
void takes_shape_sink(const std::function<void(const Shape&)>&) {}
std::string made_here() { return {}; }
void takes_hook(std::function<void()>) {}

constexpr auto state = managed<State>("state", "State");

// Compiling this function is the whole test, so nothing here calls it. The cases form one #elif
// chain, so a build adds at most one of them, the first whose macro is defined.
[[maybe_unused]] std::vector<command::CommandSpec> rows() {
  return {
    row<&takes_id>("a", integer("id")), row<&takes_text>("b", text("t")), row<&takes_view>("c", text("t")),
        row<&takes_plain_text>("d", text("t")), row<&takes_opt_text>("e", opt_text("t")), row<&takes_state>("f", state),
        row<&takes_shared>("g", state), row<&takes_shape>("h", decoded<&read_shape>("s", "Shape")),
        row<&takes_id_and_text>("i", integer("id"), text("t")), row<&takes_host>("j", host),
        row<&takes_desktop>("k", desktop), row<&takes_tick_sink>("l", sink<&tick_json>("t")),
        row<&takes_text>("m", supplied<&made_here>), row<&takes_hook>("n", unset),
#if defined(CASE_int_for_integer)
        row<&takes_int>("x", integer("id")),
#elif defined(CASE_mutable_text)
        row<&takes_mutable_text>("x", text("t")),
#elif defined(CASE_optional_for_text)
        row<&takes_plain_text>("x", opt_text("t")),
#elif defined(CASE_text_for_optional)
        row<&takes_opt_text>("x", text("t")),
#elif defined(CASE_missing_kind)
        row<&takes_id_and_text>("x", integer("id")),
#elif defined(CASE_kinds_out_of_order)
        row<&takes_id_and_text>("x", text("t"), integer("id")),
#elif defined(CASE_other_state)
        row<&takes_other>("x", state),
#elif defined(CASE_decoded_for_other_type)
        row<&takes_text>("x", decoded<&read_shape>("s", "Shape")),
#elif defined(CASE_const_host)
        row<&takes_const_host>("x", host),
#elif defined(CASE_const_desktop)
        row<&takes_const_desktop>("x", desktop),
#elif defined(CASE_sink_of_other_events)
        row<&takes_shape_sink>("x", sink<&tick_json>("t")),
#elif defined(CASE_supplied_other_type)
        row<&takes_id>("x", supplied<&made_here>),
#elif defined(CASE_channel_for_sink)
        row<&takes_tick_sink>("x", channel("t")),
#endif
  };
}

}  // namespace
