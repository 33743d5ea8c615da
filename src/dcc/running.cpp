/*
 * Tells which 3D programs run by searching lower-cased executable names for lower-cased fragments.
 * Each query takes at most one snapshot of the process list. A failed snapshot passes through
 * running_dcc_tokens as an exception, becomes unknown in dcc_running_state, and counts as running
 * in is_dcc_running.
 */
#include "dcc/running.hpp"

#include "util/unicode_case.hpp"
#include "util/utf8.hpp"

namespace pmf::dcc {

namespace {

std::vector<std::string> lowered_names(platform::ProcessList& processes) {
  std::vector<std::string> names = processes.executable_names();
  // Process names need not be UTF-8, so they are made valid text before the lowering.
  for (auto& n : names) n = util::unicode_lower(util::utf8_lossy(n));
  return names;
}

// A fragment matches anywhere in a name, so "maya" also finds "mayabatch". An empty list matches
// nothing, but an empty fragment would match every name.
bool any_holds(const std::vector<std::string>& names, const std::vector<std::string>& fragments) {
  for (const auto& f : fragments) {
    const std::string lf = util::unicode_lower(f);
    for (const auto& n : names)
      if (n.find(lf) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> dcc_process_fragments(DccKind kind) {
  switch (kind) {
    case DccKind::max3ds:
      return {"3dsmax"};
    case DccKind::maya:
      return {"maya"};
    case DccKind::blender:
      return {"blender"};
    case DccKind::cinema4d:
      return {"cinema 4d", "cinema4d"};
    case DccKind::houdini:
      return {"houdini", "houdinifx"};
  }
  return {};
}

DccProcessSpec dcc_process_spec(DccKind kind) {
  return DccProcessSpec{std::string(kind_token(kind)), dcc_process_fragments(kind)};
}

std::set<std::string> running_dcc_tokens(platform::ProcessList& processes, const std::vector<DccProcessSpec>& specs) {
  std::set<std::string> out;
  if (specs.empty()) return out;
  // Taken once before the loop, so all specs are judged against the same moment.
  const auto names = lowered_names(processes);
  for (const auto& s : specs)
    if (any_holds(names, s.fragments)) out.insert(s.token);
  return out;
}

RunningState dcc_running_state(platform::ProcessList& processes, const std::vector<std::string>& fragments) {
  try {
    return any_holds(lowered_names(processes), fragments) ? RunningState::running : RunningState::closed;
  } catch (const std::exception&) {
    return RunningState::unknown;
  }
}

bool is_dcc_running(platform::ProcessList& processes, const std::vector<std::string>& fragments) {
  return dcc_running_state(processes, fragments) != RunningState::closed;
}

}  // namespace pmf::dcc
