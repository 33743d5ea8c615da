/*
 * Answers two questions about a job as JSON: which cloud prefix its output has, found with storage
 * credentials and the farm's answer, and which local folder it gets, settled by the store's pinned
 * name.
 */
#include "auto_download/output_commands.hpp"

#include "api/client.hpp"
#include "api/endpoints.hpp"
#include "api/records.hpp"
#include "auto_download/output_dir.hpp"
#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "util/utf8.hpp"

namespace pmf::auto_download {

util::OrderedJson job_output_prefix(context::AppContext& ctx, std::int64_t id) {
  api::StsSession sts;
  // Checked first, since both calls below dereference the client.
  if (!ctx.api) throw command::CmdError(command::Code::auth_no_token, "not signed in");
  sts = api::fetch_sts_session(*ctx.api);
  return fetch_output_folder_name(*ctx.api, sts, id).prefix;
}

util::OrderedJson job_output_dir(context::AppContext& ctx, std::int64_t id,
                                 const std::optional<std::string>& scene_name) {
  auto cfg = default_download_folder(ctx.realtime_store);
  if (!cfg.dest_folder)
    throw command::CmdError(command::Code::shell_no_download_folder, "no download folder is configured");
  // Settles and pins the name before the path is built, so that dir and folderName agree.
  std::string name = store_folder_name(ctx.realtime_store, *cfg.dest_folder, id, scene_name);
  util::OrderedJson j;
  j["dir"] = util::utf8_lossy(job_folder(*cfg.dest_folder, name).string());
  j["folderName"] = name;
  return j;
}

}  // namespace pmf::auto_download
