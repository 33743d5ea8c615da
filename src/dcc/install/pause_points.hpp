#pragma once
// Named points of the install steps where a crash test parks a child to
// kill it. Only in builds with PMF_TEST_HOOKS (on by default; a release
// build turns it off): when PMF_TEST_INSTALL_PAUSE names this point, the
// process writes "parked <point>\n" to the descriptor named by
// PMF_TEST_INSTALL_PAUSE_FD (else to standard error) and sleeps for good.
#include <functional>
#include <string_view>

namespace pmf::dcc::install {

void install_pause_point(std::string_view point) noexcept;

// Told every point as it is passed (the install benchmark times the steps
// by them); empty: nobody is told. Set it before installs run.
void set_install_step_observer(std::function<void(std::string_view point)> observer);

}  // namespace pmf::dcc::install
