// What a page sends: the call message, its arguments decoded for every kind
// a command declares, and the values page commands check before storing or
// opening them (settings arguments, the last screen, external links, the
// spaces-view preference).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/app.hpp"
#include "app/serve_transport.hpp"
#include "command/call_pieces.hpp"
#include "command/command_args.hpp"
#include "command/ipc_protocol.hpp"
#include "config/asset_table.hpp"
#include "fuzz_check.hpp"
#include "headless_desktop.hpp"
#include "settings/app_settings_cmd.hpp"
#include "settings/external_links.hpp"
#include "settings/last_screen.hpp"
#include "state/app_settings.hpp"
#include "util/error.hpp"

namespace {

using pmf::util::Json;
namespace ipc = pmf::command::ipc;

// One argument of every kind the page can send.
const std::vector<pmf::command::ArgSpec>& specs() {
  using K = pmf::command::ArgKind;
  // Only "m" is a channel, and it is required; check_args relies on both when it expects exactly
  // one channel from a successful decode.
  static const std::vector<pmf::command::ArgSpec> s = {
      {"a", K::optional_text},
      {"b", K::optional_integer},
      {"c", K::optional_boolean},
      {"d", K::optional_list_of_texts},
      {"e", K::optional_list_of_integers},
      {"f", K::optional_json_value},
      {"g", K::text},
      {"h", K::integer},
      {"i", K::number},
      {"j", K::boolean},
      {"k", K::list_of_texts},
      {"l", K::json_value},
      {"m", K::channel},
  };
  return s;
}

pmf::app::App& app() {
  // One app serves every input, so state it gathers would last from run to run. The desktop comes
  // first because the app is built from it, and is destroyed after it.
  static pmf::shell::HeadlessDesktop desktop;
  static pmf::app::App a(desktop, pmf::platform::system_clock());
  return a;
}

void check_args(const ipc::CallMessage& call) {
  // Every command argument is looked up by key in this value, so a parsed call must carry an
  // object, even when it has no arguments.
  PMF_FUZZ_CHECK(call.args.is_object());
  (void)ipc::to_text(call.args);
  std::vector<std::uint64_t> made;
  // Notes each number the decoder asks a channel for, so that the checks below can compare it with
  // the channel in the arguments and with the raw text. The channel's sink accepts every message
  // and drops it.
  const pmf::command::ChannelFactory factory = [&](std::uint64_t n) {
    made.push_back(n);
    return ipc::make_channel(n, [](std::string) { return true; });
  };
  auto decoded = pmf::command::decode_args(call.cmd, specs(), call.args, false, factory, app(), false);
  if (auto* err = std::get_if<pmf::command::ArgError>(&decoded)) {
    PMF_FUZZ_CHECK(!err->key.empty());
    (void)pmf::command::invalid_args_text(call.cmd, *err);
  } else {
    const auto& args = std::get<pmf::command::Args>(decoded);
    PMF_FUZZ_CHECK(made.size() == 1);
    const auto channel = args.channel("m");
    PMF_FUZZ_CHECK(channel && channel->id() == made.front());
    PMF_FUZZ_CHECK(ipc::parse_channel_ref(call.args["m"]) == made.front());
  }
  // A refusal may only come as pmf::util::Error; another exception type leaves this function and
  // ends the run as a crash.
  try {
    (void)pmf::settings::decode_app_settings_set_args(call.args);
  } catch (const pmf::util::Error&) {
  }
}

// Looks at the shape of each sequence, lead byte and continuation bytes, not at the code point it
// gives.
bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The shifts keep the lead byte's marker bits: 0xE2 >> 4 is 14, so three bytes follow as one
    // character. A stray 0x80 matches no case, gives 0 and is refused.
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// The loopback serve transport's request facts: one per line of the input.
void check_serve_access(std::string_view text) {
  // A fact stays empty when the input runs out before its line, while a blank line with text after
  // it is a present but empty fact: "a\n\nb" gives "a", "", "b" and none. Text after the fourth
  // line is ignored.
  std::optional<std::string_view> facts[4];
  for (auto& f : facts) {
    if (text.empty()) break;
    const auto nl = text.find('\n');
    f = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  // The host texts checked below spell this port out, and the token is written twice too; change
  // them together.
  constexpr int kPort = 4711;
  const pmf::app::serve::RequestFacts request{facts[0], facts[1], facts[2], facts[3]};
  if (pmf::app::serve::check_access(request, "tok-9f2", kPort, true) == pmf::app::serve::Access::allowed) {
    PMF_FUZZ_CHECK(*facts[0] == "127.0.0.1:4711" || *facts[0] == "localhost:4711");
    PMF_FUZZ_CHECK(facts[3] && *facts[3] == "tok-9f2");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The bounded read agrees with the parser's own view of the depth.
  for (const std::size_t depth : {std::size_t{1}, std::size_t{3}}) {
    bool deep = false;
    const Json::parser_callback_t bound = [&](int d, Json::parse_event_t event, Json&) {
      const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
      // The parser counts the outermost container as depth 0. With a depth of 1, "[[1]]" opens its
      // inner array at 1, so deep is set and that array is dropped from the reference.
      if (opens && static_cast<std::size_t>(d) >= depth) deep = true;
      return !(opens && static_cast<std::size_t>(d) >= depth);
    };
    const Json reference = Json::parse(text.begin(), text.end(), bound, /*allow_exceptions=*/false);
    const auto bounded = ipc::parse_bounded_json(text, depth);
    PMF_FUZZ_CHECK(bounded.too_deep == deep);
    PMF_FUZZ_CHECK(bounded.doc.is_discarded() == reference.is_discarded());
    // A dropped member stays as a discarded value, which equals nothing.
    PMF_FUZZ_CHECK(bounded.doc.is_discarded() || bounded.doc.dump() == reference.dump());
  }

  auto parsed = ipc::parse_call_message(text);
  if (auto* call = std::get_if<ipc::CallMessage>(&parsed)) {
    check_args(*call);
  } else {
    PMF_FUZZ_CHECK(!std::get<ipc::BadCallMessage>(parsed).reason.empty());
  }

  // The text as one message and as every line a message of one page:
  // what pieces hold stays within its bound.
  {
    // Small bounds let short inputs reach them. The 8192 in the loop repeats held and must change
    // with it.
    ipc::CallPieces pieces(ipc::CallPieces::Bounds{.call = 4096, .held = 8192});
    auto whole = pieces.take("p", text);
    if (auto* bad = std::get_if<ipc::BadCallMessage>(&whole)) PMF_FUZZ_CHECK(!bad->reason.empty());
    for (std::string_view rest = text; !rest.empty();) {
      const auto nl = rest.find('\n');
      pieces.take("q", rest.substr(0, nl));
      // Checked after each piece, so a bound that is passed midway shows even if a later piece
      // frees the space again.
      PMF_FUZZ_CHECK(pieces.held_bytes() <= 8192);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
  }

  // Leading zeros are allowed in the page's text; the number reads back.
  if (auto n = ipc::parse_channel_ref(Json(std::string(text)))) {
    PMF_FUZZ_CHECK(ipc::parse_channel_ref(Json(ipc::channel_ref(*n))) == n);
  }

  if (auto screen = pmf::settings::valid_v2_screens(text)) PMF_FUZZ_CHECK(*screen == text);

  const auto domain = pmf::settings::allowed_web_domain();
  // Taken before allowed_url so that the two can be compared: a URL that one gives back must be
  // one the other allows. The reverse is not required.
  const bool allowed = pmf::settings::url_allowed(text, domain);
  if (auto url = pmf::settings::allowed_url(text, domain)) {
    PMF_FUZZ_CHECK(allowed);
    PMF_FUZZ_CHECK(url->rfind("https://", 0) == 0);
    // What is opened passes the same check again, unchanged.
    PMF_FUZZ_CHECK(pmf::settings::allowed_url(*url, domain) == *url);
  }

  // The view may differ from the text it was read from, so the check asks only that reading the
  // result again changes nothing.
  if (auto view = pmf::state::parse_spaces_view(text)) {
    PMF_FUZZ_CHECK(pmf::state::parse_spaces_view(*view) == *view);
  }
  (void)pmf::state::parse_setting_bool(text);
  if (auto pick = pmf::state::pick_setting_choice(text, "light", "dark", "system")) {
    PMF_FUZZ_CHECK(*pick == "light" || *pick == "dark" || *pick == "system");
  }
  const std::string asset = pmf::config::asset_key_for_path(text);
  // There is no refusal here: even an empty or malformed path must give a key that starts with a
  // slash and is well-formed UTF-8.
  PMF_FUZZ_CHECK(!asset.empty() && asset.front() == '/' && is_valid_utf8(asset));
  PMF_FUZZ_CHECK(asset == "/" || (asset.find("//") == std::string::npos && asset.find("/./") == std::string::npos));
  check_serve_access(text);
  return 0;
}
