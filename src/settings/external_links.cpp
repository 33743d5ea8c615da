#include "settings/external_links.hpp"

#include <exception>
#include <string>

#include "app/app.hpp"
#include "app/cmd_error.hpp"
#include "platform/desktop.hpp"

namespace pmf::settings {

std::string_view allowed_web_domain() { return PMF_WEB_DOMAIN; }

bool url_allowed(std::string_view url, std::string_view domain) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size() || url.substr(0, scheme.size()) != scheme) return false;
  std::string_view rest = url.substr(scheme.size());
  // Browsers read "\" as "/" in https links, so it ends the authority too;
  // otherwise "https://evil.example\@<domain>/" would pass and open evil.example.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string host(authority.substr(0, authority.find(':')));
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (host.empty()) return false;
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

std::string_view platform_name() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

OrderedJson cmd_os_platform(app::CommandContext&, const app::Args&) { return std::string(platform_name()); }

OrderedJson cmd_open_external(app::CommandContext& cx, const app::Args& args) {
  const std::string& url = args.text("url");
  if (!url_allowed(url, allowed_web_domain()))
    throw app::CmdError("shell.url-not-allowed", "refused to open non-allowlisted url: " + url);
  try {
    cx.app.desktop().open_url(url);
  } catch (const std::exception& e) {
    throw app::CmdError("shell.open-failed", e.what());
  }
  return nullptr;
}

}  // namespace pmf::settings
