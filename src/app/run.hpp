#pragma once

namespace pmf::app {

// The start function: assembles the application on the desktop shell and
// runs its event loop on the calling (main) thread. Returns the exit code.
int run(int argc, char** argv);

}  // namespace pmf::app
