#include "util/http/transport_failure.hpp"

namespace pmf::util::http {

const TransportError* find_transport_error(const std::exception& failure) noexcept {
  if (auto* t = dynamic_cast<const TransportError*>(&failure)) return t;
  try {
    std::rethrow_if_nested(failure);
  } catch (const std::exception& inner) {
    return find_transport_error(inner);
  } catch (...) {
    // A cause that is no std::exception carries no transport failure.
  }
  return nullptr;
}

}  // namespace pmf::util::http
