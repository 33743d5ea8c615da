/*
 * Joins the messages of an exception and its nested causes, one recursion per cause, until a cause
 * nests nothing or is no std::exception.
 */
#include "util/error.hpp"

namespace pmf::util {

std::string error_chain_text(const std::exception& e) {
  std::string text = e.what();
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    text += ": ";
    text += error_chain_text(inner);
  } catch (...) {
    text += ": unknown failure";
  }
  return text;
}

std::string error_chain_text(std::exception_ptr p) {
  // Rethrowing a null pointer is undefined, so it yields empty text.
  if (!p) return {};
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return error_chain_text(e);
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace pmf::util
