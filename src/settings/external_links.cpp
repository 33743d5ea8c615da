#include "settings/external_links.hpp"

#include <exception>
#include <string>

#include "command/cmd_error.hpp"
#include "command/host.hpp"
#include "platform/desktop.hpp"

namespace pmf::settings {

std::string_view allowed_web_domain() { return PMF_WEB_DOMAIN; }

std::optional<std::string> allowed_url(std::string_view url, std::string_view domain) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size() || url.substr(0, scheme.size()) != scheme) return std::nullopt;
  // What browsers strip, fold or read as a separator ("\" is "/" in https
  // links) could make them open another host than the one checked here, so
  // such links are refused outright rather than interpreted.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\' || c == '<' || c == '>' || c == '`')
      return std::nullopt;
  }
  std::string_view rest = url.substr(scheme.size());
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  std::string_view userinfo;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = authority.substr(0, at + 1);
    authority = authority.substr(at + 1);
  }
  std::size_t colon = authority.find(':');
  std::string_view port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  std::string host(authority.substr(0, colon));
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Percent escapes and non-ASCII bytes are decoded or mapped by browsers.
    bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!plain) return std::nullopt;
  }
  for (char c : port.substr(port.empty() ? 0 : 1))
    if (c < '0' || c > '9') return std::nullopt;
  if (host.empty()) return std::nullopt;
  bool ok = host == domain ||
            (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
  if (!ok) return std::nullopt;
  // The opener gets the link as parsed here, not the page's text.
  std::string out(scheme);
  out.append(userinfo).append(host).append(port).append(tail);
  return out;
}

bool url_allowed(std::string_view url, std::string_view domain) { return allowed_url(url, domain).has_value(); }

std::string_view platform_name() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

void open_external(command::Host& app, const std::string& url) {
  auto parsed = allowed_url(url, allowed_web_domain());
  if (!parsed)
    throw command::CmdError(command::Code::shell_url_not_allowed, "refused to open non-allowlisted url: " + url);
  try {
    app.desktop().open_url(*parsed);
  } catch (const std::exception& e) {
    throw command::CmdError(command::Code::shell_open_failed, e.what());
  }
}

}  // namespace pmf::settings
