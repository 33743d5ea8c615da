#pragma once
// Links to the farm's web site, opened in the system browser by the page's
// command open_external, and the platform name command os_platform.
#include <optional>
#include <string>
#include <string_view>

namespace pmf::command {
class Host;
}

namespace pmf::settings {

// The farm's web domain (lower case), a build setting.
std::string_view allowed_web_domain();

// Whether `url` (untrusted page input) is an https link whose host is
// `domain` or one of its subdomains. Only scheme and host are looked at.
bool url_allowed(std::string_view url, std::string_view domain);
// The link re-serialised from its parse (host in lower case) when allowed.
// Links holding controls, spaces, quotes, angle brackets or backslashes are
// refused outright, as are hosts with bytes other than letters, digits, "-"
// and "." (browsers would decode or map them).
std::optional<std::string> allowed_url(std::string_view url, std::string_view domain);

// The lower-case name of the system the application was built for (the
// page's os_platform).
std::string_view platform_name();

// Opens an allowed link in the system browser; throws CmdError
// "shell.url-not-allowed" or "shell.open-failed".
void open_external(command::Host& app, const std::string& url);

}  // namespace pmf::settings
