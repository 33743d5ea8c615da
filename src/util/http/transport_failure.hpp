#pragma once
// Finding the transport's own failure beneath context texts.
#include <exception>

#include "util/http/client.hpp"

namespace pmf::util::http {

// The TransportError in a failure's chain of causes, or null.
const TransportError* find_transport_error(const std::exception& failure) noexcept;

}  // namespace pmf::util::http
