#pragma once
// Which 3D programs are running, from one snapshot of the process list.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dcc/kind.hpp"
#include "platform/process_list.hpp"

namespace pmf::dcc {

struct DccProcessSpec {
  std::string token;
  std::vector<std::string> fragments;
};

// The process-name fragments of a kind: "3dsmax"; "maya"; "blender";
// "cinema 4d" and "cinema4d"; "houdini" and "houdinifx".
std::vector<std::string> dcc_process_fragments(DccKind kind);
DccProcessSpec dcc_process_spec(DccKind kind);

// The tokens of the specs whose fragment some lower-cased process name
// holds. An empty list takes no snapshot. Throws when the snapshot fails.
std::set<std::string> running_dcc_tokens(platform::ProcessList& processes, const std::vector<DccProcessSpec>& specs);

// One snapshot for one program; unknown when the snapshot cannot be taken.
enum class RunningState { closed, running, unknown };
RunningState dcc_running_state(platform::ProcessList& processes, const std::vector<std::string>& fragments);
// True unless the program is known to be closed: nobody can tell that a
// program is closed from a process list that cannot be read.
bool is_dcc_running(platform::ProcessList& processes, const std::vector<std::string>& fragments);

}  // namespace pmf::dcc
