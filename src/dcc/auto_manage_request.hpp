#pragma once
// How the areas that only ask for automatic plug-in management (the
// sign-in, the settings command, the tray's timer) reach the queue without
// knowing it: the setup registers one requester ("AutoManageRequester")
// that hands each trigger on.
#include <functional>

#include "dcc/auto_manage_report.hpp"

namespace pmf::dcc {

struct AutoManageRequester {
  // Returns at once; the run goes on in the background. Empty: dropped.
  std::function<void(AutoManageTrigger)> request;

  void operator()(AutoManageTrigger t) const {
    if (request) request(t);
  }
};

}  // namespace pmf::dcc
