// The executable does one thing: hand over to the library's start function,
// with the desktop shell of a graphical session when one is built in.
#include "app/run.hpp"
#include "platform/clock.hpp"

#ifdef PMF_HAVE_GTK
#include "gtk_desktop.hpp"
#endif

int main(int argc, char** argv) {
  pmf::app::DesktopFactory factory;
#ifdef PMF_HAVE_GTK
  factory = [](pmf::platform::DesktopOptions options) -> std::unique_ptr<pmf::platform::Desktop> {
    if (!pmf::shell::gtk::display_available()) return nullptr;
    return pmf::shell::gtk::make_gtk_desktop(std::move(options));
  };
#endif
  return pmf::app::run(argc, argv, factory, pmf::platform::system_clock());
}
