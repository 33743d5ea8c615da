#pragma once
// A start that cannot go on, told in a plain dialog (the page may not load
// without the context): what is wrong, in the machine's language, with Try
// again and Quit. And the start's notices, which the page takes once.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "platform/desktop.hpp"
#include "util/json.hpp"

namespace pmf::context {
class AppContext;
}

namespace pmf::lifecycle {

// The dialog of a failed start: a full data folder (which folder, how much
// it needs), a data folder that cannot be written, a database held by
// another process (which one, when the system tells), or any other cause in
// its own words. OK is Try again, Cancel is Quit.
platform::MessageDialog start_failure_dialog(const std::exception& failure, std::string_view locale);

// "17 MB": bytes in decimal megabytes, rounded up.
std::string megabytes_text(std::uint64_t bytes);

// The start's notices [{code, params}], handed to the page once: a second
// call answers none.
util::OrderedJson lifecycle_start_notices(context::AppContext& ctx);

}  // namespace pmf::lifecycle
