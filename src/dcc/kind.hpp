#pragma once
// The program kinds under the names the plug-in code uses; the kinds
// themselves sit with the stores that keep them.
#include "state/dcc_kind.hpp"

namespace pmf::dcc {

using state::dcc_display_name;
using state::dcc_from_token;
using state::DccKind;
using state::kAllDccKinds;
using state::kind_token;
using state::parse_dcc_version;
using state::parse_dcc_year;
using state::parse_major_minor;
using state::registry_key;
using state::support_window;
using state::SupportWindow;

}  // namespace pmf::dcc
