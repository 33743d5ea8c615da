#include "util/constant_time.hpp"

namespace pmf::util {

bool constant_time_equal(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  // volatile keeps the compiler from turning the loop into an early exit.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff = diff |
           static_cast<unsigned char>(static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(expected[i]));
  return diff == 0;
}

}  // namespace pmf::util
