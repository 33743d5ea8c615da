/*
 * Fills a DccHost with the machine's own facilities and the caller's clock. The environment comes
 * first, because the known folders and the data home are looked up from it.
 */
#include "dcc/host.hpp"

namespace pmf::dcc {

DccHost machine_dcc_host(std::shared_ptr<const platform::Clock> clock) {
  DccHost h;
  h.clock = std::move(clock);
  h.env = platform::process_environment();
  h.fs = platform::machine_file_system_ptr();
  h.registry = platform::machine_registry();
  h.processes = platform::machine_process_list();
  h.folders = platform::xdg_known_folder_lookup(h.env);
  h.reg_tool = platform::machine_reg_tool();
  h.spawner = platform::machine_process_spawner();
  h.data_home = platform::resolve_known_folders(h.env).data_home;
  return h;
}

}  // namespace pmf::dcc
