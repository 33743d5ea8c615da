#pragma once
// Typed rows of the command table. A row names the command, its arguments
// (page name and kind, in the order of the body's parameters) and the body,
// an ordinary function of its area:
//
//   row<&transfer_commands::ledger::transfer_keys>("transfer_keys", ctx, integer("id"))
//
// The binder checks at compile time that the body takes one parameter per
// declared kind and that each kind binds its parameter's type; a call moves
// the decoded values straight into the parameters and turns the result into
// the answer (void answers null; a type of the area's own becomes JSON through
// its to_json(OrderedJson&, const T&)). A row without a body decodes its page
// arguments and answers "<name> is not available yet".
//
// Kinds and the parameter types they bind (by value or const reference):
//   text                std::string, std::string_view
//   opt_text            std::optional<std::string>
//   integer             std::int64_t          opt_integer   std::optional<std::int64_t>
//   opt_u32             std::optional<std::uint32_t>
//   number              double
//   boolean             bool                  opt_boolean   std::optional<bool>
//   texts               std::vector<std::string>
//   opt_texts           std::optional<std::vector<std::string>>
//   opt_integers        std::optional<std::vector<std::int64_t>>
//   json                Json                  opt_json      std::optional<Json>
//   channel             std::shared_ptr<ipc::PageChannel>
//   sink<&encode>       std::function<void(const E&)> for `encode(const E&)`:
//                       a page channel, each event sent as encode(event)
//   decoded<&read>      what `read(const Json&)` returns; `read` throws
//                       ArgumentRefused with the reason of the refusal
//   managed<T>          T&, const T&, std::shared_ptr<T> (state registered
//                       under the given name with a std::shared_ptr<T>)
//   host                command::Host& (the running application; not an
//                       argument of the page and not listed)
//   desktop             platform::Desktop& (the host's desktop; not listed)
//   supplied<&make>     what `make()` returns, made at each call (a value of
//                       this process, such as a folder; not listed)
//   unset               any default-constructible type, empty (a hook only
//                       tests set; not listed)
//
// Include this header only where rows are built: its templates are
// instantiated once per row.
#include <any>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "command/command_args.hpp"
#include "command/command_spec.hpp"
#include "command/host.hpp"
#include "command/ipc_protocol.hpp"
#include "command/managed_state.hpp"
#include "util/json.hpp"

namespace pmf::command::bind {

namespace detail {

template <class F>
struct Signature;
template <class R, class... P>
struct Signature<R (*)(P...)> {
  using result = R;
  using params = std::tuple<P...>;
  static constexpr std::size_t arity = sizeof...(P);
};
template <class R, class... P>
struct Signature<R (*)(P...) noexcept> : Signature<R (*)(P...)> {};

// A parameter of type P takes a held V: by value, as an rvalue or as a
// const reference; never as a mutable reference into the decoded values.
template <class V, class P>
inline constexpr bool takes_value = std::is_same_v<std::remove_cvref_t<P>, V> &&
                                    (!std::is_lvalue_reference_v<P> || std::is_const_v<std::remove_reference_t<P>>);

template <class T>
struct Optional : std::false_type {};
template <class T>
struct Optional<std::optional<T>> : std::true_type {
  using inner = T;
};

}  // namespace detail

// A page argument of kind K whose decoded value is V.
template <ArgKind K, class V>
struct PageArg {
  static constexpr bool listed = true;
  std::string_view name;

  ArgSpec spec() const { return {name, K}; }

  template <class P>
  static constexpr bool binds() {
    if constexpr (std::is_same_v<V, std::string> && std::is_same_v<std::remove_cvref_t<P>, std::string_view>)
      return true;
    else
      return detail::takes_value<V, P>;
  }

  // Absent optionals were decoded as std::monostate.
  template <class P>
  static decltype(auto) take(CommandContext&, Args& args, std::size_t slot) {
    ArgValue& v = args.at(slot);
    if constexpr (detail::Optional<V>::value) {
      using T = typename detail::Optional<V>::inner;
      if (auto* p = std::get_if<T>(&v)) return V(std::move(*p));
      return V();
    } else {
      return std::move(std::get<V>(v));
    }
  }
};

constexpr PageArg<ArgKind::text, std::string> text(std::string_view n) { return {n}; }
constexpr PageArg<ArgKind::optional_text, std::optional<std::string>> opt_text(std::string_view n) { return {n}; }
constexpr PageArg<ArgKind::integer, std::int64_t> integer(std::string_view n) { return {n}; }
constexpr PageArg<ArgKind::optional_integer, std::optional<std::int64_t>> opt_integer(std::string_view n) {
  return {n};
}
// Decoded as a signed integer in range; handed to the body narrowed.
struct U32Arg {
  static constexpr bool listed = true;
  std::string_view name;

  ArgSpec spec() const { return {name, ArgKind::optional_unsigned_32}; }

  template <class P>
  static constexpr bool binds() {
    return detail::takes_value<std::optional<std::uint32_t>, P>;
  }
  template <class P>
  static std::optional<std::uint32_t> take(CommandContext&, Args& args, std::size_t slot) {
    if (auto* p = std::get_if<std::int64_t>(&args.at(slot))) return static_cast<std::uint32_t>(*p);
    return std::nullopt;
  }
};
constexpr U32Arg opt_u32(std::string_view n) { return {n}; }
constexpr PageArg<ArgKind::number, double> number(std::string_view n) { return {n}; }
constexpr PageArg<ArgKind::boolean, bool> boolean(std::string_view n) { return {n}; }
constexpr PageArg<ArgKind::optional_boolean, std::optional<bool>> opt_boolean(std::string_view n) { return {n}; }
constexpr PageArg<ArgKind::list_of_texts, std::vector<std::string>> texts(std::string_view n) { return {n}; }
constexpr PageArg<ArgKind::optional_list_of_texts, std::optional<std::vector<std::string>>> opt_texts(
    std::string_view n) {
  return {n};
}
constexpr PageArg<ArgKind::optional_list_of_integers, std::optional<std::vector<std::int64_t>>> opt_integers(
    std::string_view n) {
  return {n};
}
constexpr PageArg<ArgKind::json_value, util::Json> json(std::string_view n) { return {n}; }
constexpr PageArg<ArgKind::optional_json_value, std::optional<util::Json>> opt_json(std::string_view n) { return {n}; }
constexpr PageArg<ArgKind::channel, std::shared_ptr<ipc::PageChannel>> channel(std::string_view n) { return {n}; }

namespace detail {
template <class F>
struct EventOf;
template <class R, class E>
struct EventOf<R (*)(E)> {
  using type = std::remove_cvref_t<E>;
};
template <class R, class E>
struct EventOf<R (*)(E) noexcept> : EventOf<R (*)(E)> {};
}  // namespace detail

// A page channel handed to the body as a sink of events. A page that cannot
// take a message does not stop the work that reports to it.
template <auto Encode>
struct SinkArg {
  using event = typename detail::EventOf<decltype(Encode)>::type;
  using value = std::function<void(const event&)>;
  static constexpr bool listed = true;
  std::string_view name;

  ArgSpec spec() const { return {name, ArgKind::channel}; }

  template <class P>
  static constexpr bool binds() {
    return detail::takes_value<value, P>;
  }
  template <class P>
  static value take(CommandContext&, Args& args, std::size_t slot) {
    auto ch = std::move(std::get<std::shared_ptr<ipc::PageChannel>>(args.at(slot)));
    if (!ch) return {};
    return [ch = std::move(ch)](const event& e) {
      try {
        ch->send(Encode(e));
      } catch (const std::exception&) {
        // A closed page is the page's concern.
      }
    };
  }
};

template <auto Encode>
constexpr SinkArg<Encode> sink(std::string_view name) {
  return {name};
}

// A page argument read by the area's own decoder `Read(const Json&)`.
template <auto Read>
struct DecodedArg {
  using value = std::remove_cvref_t<decltype(Read(std::declval<const util::Json&>()))>;
  static_assert(std::is_copy_constructible_v<value>, "a decoded argument type is held in a std::any");
  static constexpr bool listed = true;
  std::string_view name;
  std::string_view type_name;

  static std::any read(const util::Json& v) { return std::any(Read(v)); }
  ArgSpec spec() const { return {name, ArgKind::decoded, type_name, &read}; }

  template <class P>
  static constexpr bool binds() {
    return detail::takes_value<value, P>;
  }
  template <class P>
  static value&& take(CommandContext&, Args& args, std::size_t slot) {
    return std::move(*std::any_cast<value>(&std::get<std::any>(args.at(slot))));
  }
};

template <auto Read>
constexpr DecodedArg<Read> decoded(std::string_view name, std::string_view type_name) {
  return {name, type_name};
}

// Managed state of type T, registered under `state` (never sent by the page).
template <class T>
struct ManagedArg {
  static constexpr bool listed = true;
  std::string_view name;
  std::string_view state;

  static std::any fetch(const ManagedState& s, std::string_view key) {
    auto p = s.get<T>(key);
    return p ? std::any(std::move(p)) : std::any();
  }
  ArgSpec spec() const { return {name, ArgKind::managed, state, nullptr, &fetch}; }

  template <class P>
  static constexpr bool binds() {
    return std::is_same_v<P, T&> || std::is_same_v<P, const T&> || detail::takes_value<std::shared_ptr<T>, P>;
  }
  template <class P>
  static decltype(auto) take(CommandContext&, Args& args, std::size_t slot) {
    auto& held = *std::any_cast<std::shared_ptr<T>>(&std::get<std::any>(args.at(slot)));
    if constexpr (std::is_reference_v<P> && !std::is_same_v<std::remove_cvref_t<P>, std::shared_ptr<T>>)
      return *held;
    else
      return static_cast<const std::shared_ptr<T>&>(held);
  }
};

template <class T>
constexpr ManagedArg<T> managed(std::string_view name, std::string_view state) {
  return {name, state};
}

// The running application.
struct HostArg {
  static constexpr bool listed = false;
  template <class P>
  static constexpr bool binds() {
    return std::is_same_v<P, Host&>;
  }
  template <class P>
  static Host& take(CommandContext& cx, Args&, std::size_t) {
    return cx.app;
  }
};
inline constexpr HostArg host{};

// The desktop the application runs on.
struct DesktopArg {
  static constexpr bool listed = false;
  template <class P>
  static constexpr bool binds() {
    return std::is_same_v<P, platform::Desktop&>;
  }
  template <class P>
  static platform::Desktop& take(CommandContext& cx, Args&, std::size_t) {
    return cx.app.desktop();
  }
};
inline constexpr DesktopArg desktop{};

// A value this process supplies at each call: what Make() returns.
template <auto Make>
struct SuppliedArg {
  using value = std::remove_cvref_t<decltype(Make())>;
  static constexpr bool listed = false;
  template <class P>
  static constexpr bool binds() {
    return detail::takes_value<value, P>;
  }
  template <class P>
  static decltype(auto) take(CommandContext&, Args&, std::size_t) {
    return Make();
  }
};
template <auto Make>
inline constexpr SuppliedArg<Make> supplied{};

// A parameter no page sets (a hook of the tests): its type's empty value.
struct UnsetArg {
  static constexpr bool listed = false;
  template <class P>
  static constexpr bool binds() {
    using V = std::remove_cvref_t<P>;
    return std::is_default_constructible_v<V> && detail::takes_value<V, P>;
  }
  template <class P>
  static std::remove_cvref_t<P> take(CommandContext&, Args&, std::size_t) {
    return {};
  }
};
inline constexpr UnsetArg unset{};

namespace detail {

// Position of each kind's value among the decoded arguments (the kinds not
// listed have none).
template <class... K>
constexpr std::array<std::size_t, sizeof...(K)> slots() {
  std::array<std::size_t, sizeof...(K)> out{};
  [[maybe_unused]] std::size_t i = 0, n = 0;
  ((out[i++] = n, n += K::listed ? 1 : 0), ...);
  return out;
}

template <std::size_t I, class K, class P>
constexpr bool kind_binds() {
  static_assert(K::template binds<P>(), "the row's kind at this position does not bind the body's parameter type");
  return true;
}

template <class Sig, class... K, std::size_t... I>
constexpr bool all_bind(std::index_sequence<I...>) {
  return (kind_binds<I, K, std::tuple_element_t<I, typename Sig::params>>() && ...);
}

template <auto F, class... K, std::size_t... I>
util::OrderedJson invoke(CommandContext& cx, Args& args, std::index_sequence<I...>) {
  using Sig = Signature<decltype(F)>;
  using Params = typename Sig::params;
  static constexpr auto slot = slots<K...>();
  if constexpr (std::is_void_v<typename Sig::result>) {
    F(K::template take<std::tuple_element_t<I, Params>>(cx, args, slot[I])...);
    return nullptr;
  } else {
    return util::OrderedJson(F(K::template take<std::tuple_element_t<I, Params>>(cx, args, slot[I])...));
  }
}

template <auto F, class... K>
util::OrderedJson call(CommandContext& cx, Args& args) {
  return invoke<F, K...>(cx, args, std::index_sequence_for<K...>{});
}

template <class... K>
std::vector<ArgSpec> specs(const K&... kinds) {
  std::vector<ArgSpec> out;
  out.reserve(sizeof...(K));
  [[maybe_unused]] auto add = [&out](const auto& k) {
    if constexpr (std::remove_cvref_t<decltype(k)>::listed) out.push_back(k.spec());
  };
  (add(kinds), ...);
  return out;
}

}  // namespace detail

// A command with its body.
template <auto F, class... K>
CommandSpec row(std::string_view name, const K&... kinds) {
  using Sig = detail::Signature<decltype(F)>;
  static_assert(Sig::arity == sizeof...(K), "a row declares one kind per parameter of its body, in order");
  static_assert(detail::all_bind<Sig, K...>(std::index_sequence_for<K...>{}));
  return CommandSpec{name, detail::specs(kinds...), false, &detail::call<F, K...>};
}

// A command whose body is not built yet.
template <class... K>
CommandSpec row(std::string_view name, const K&... kinds) {
  return CommandSpec{name, detail::specs(kinds...), false, nullptr};
}

// Answered on the calling (main) thread.
inline CommandSpec synchronous(CommandSpec spec) {
  spec.synchronous = true;
  return spec;
}

}  // namespace pmf::command::bind
