/*
 * Exchanges one submission's confirmation with the plug-in through JSON files that share a folder
 * and an id prefix. Loading joins the analysis and scene files with the bridge's capabilities, an
 * action writes the request file, and the result is read from a file of its own. Nothing is kept
 * in memory between calls, so the files alone hold the progress. An absent or malformed input file
 * becomes null, while a bad id, an unresolved folder or a failed write throws CmdError.
 */
#include "panel/panel_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "bridge/capabilities.hpp"
#include "bridge/ids.hpp"
#include "bridge/json_file.hpp"
#include "command/cmd_error.hpp"
#include "platform/known_folders.hpp"
#include "platform/owner_only_file.hpp"

namespace pmf::panel {

namespace fs = std::filesystem;

namespace {

// The id names files: it must pass the bridge's one id rule first.
void check_id(const std::string& id) {
  if (!bridge::is_valid_job_id(id)) throw command::CmdError(command::Code::panel_invalid_id, "invalid submission id");
}

// The id is tested first, so a bad id reports panel_invalid_id even when the folder is empty too.
// An empty folder must throw: joined with a file name it would give a relative path, resolved
// against the process's working folder.
fs::path folder_for(const std::string& autopack_dir, const std::string& id) {
  check_id(id);
  if (autopack_dir.empty())
    throw command::CmdError(command::Code::internal, "app_data_dir: no application data folder");
  return fs::path(autopack_dir);
}

}  // namespace

util::OrderedJson read_json_or_null(const std::string& path) {
  return bridge::read_ordered_json_file(path).value_or(util::OrderedJson(nullptr));
}

util::OrderedJson plugin_submit_load(const std::string& autopack_dir, const std::string& id) {
  const fs::path dir = folder_for(autopack_dir, id);
  util::OrderedJson analyze = read_json_or_null((dir / (id + "_analyze.json")).string());
  util::OrderedJson info = read_json_or_null((dir / (id + "_scene_info.json")).string());
  util::OrderedJson out;
  // The contains test runs before the subscript, so a document without findings, or one that is
  // not an object, gives null.
  out["findings"] =
      analyze.is_object() && analyze.contains("findings") ? std::move(analyze["findings"]) : util::OrderedJson(nullptr);
  out["scene_info"] = std::move(info);
  const util::Json doc = bridge::build_capabilities_doc();
  util::OrderedJson caps = util::OrderedJson::object();
  // Only these keys of the capabilities reach the page. A key the document lacks is still set, to
  // null, so the page finds the same members each time.
  for (const char* k : {"distributed_blocked_renderers", "gpu_billing_note", "gpu_model", "gpu_model_by_dcc",
                        "render_priority_display", "render_priority_display_gpu", "render_priority_enum"})
    caps[k] = doc.is_object() && doc.contains(k) ? util::OrderedJson(doc[k]) : util::OrderedJson(nullptr);
  out["capabilities"] = std::move(caps);
  return out;
}

void plugin_submit_action(const std::string& autopack_dir, const std::string& id, const std::string& action,
                          const util::Json& payload) {
  const fs::path dir = folder_for(autopack_dir, id);
  std::error_code ec;
  // A folder that already exists is no error here, so repeated actions pass.
  fs::create_directories(dir, ec);
  if (ec) throw command::CmdError(command::Code::internal, "mkdir autopack: " + ec.message());
  std::string text;
  // The text is built completely before the file is touched, so a failure to serialize leaves an
  // earlier request as it was.
  try {
    util::OrderedJson request;
    request["action"] = action;
    request["payload"] = util::OrderedJson(payload);
    text = request.dump();
  } catch (const std::exception& e) {
    throw command::CmdError(command::Code::internal, std::string("serialize: ") + e.what());
  }
  // In place, as the plug-in expects; a half-written file reads as null.
  const std::string path = (dir / (id + "_confirm_request.json")).string();
  try {
    platform::write_owner_only_file(path, text, /*exclusive=*/false);
  } catch (const std::exception& e) {
    throw command::CmdError(command::Code::internal, std::string("write request: ") + e.what());
  }
}

// Null covers both no answer yet and a file caught half-written, so a caller that gets null can
// simply ask again.
util::OrderedJson plugin_submit_result(const std::string& autopack_dir, const std::string& id) {
  const fs::path dir = folder_for(autopack_dir, id);
  return read_json_or_null((dir / (id + "_confirm_result.json")).string());
}

// Only computes the path; the folder itself is created by the first action.
std::string autopack_dir() {
  auto product = platform::product_data_folder();
  if (!product) throw command::CmdError(command::Code::internal, "app_data_dir: the data home does not resolve");
  return (*product / "autopack").string();
}

// The id is checked before the folder is resolved, as each command promises.
util::OrderedJson plugin_submit_load_for_page(const std::string& id) {
  check_id(id);
  return plugin_submit_load(autopack_dir(), id);
}

void plugin_submit_action_for_page(const std::string& id, const std::string& action, const util::Json& payload) {
  check_id(id);
  plugin_submit_action(autopack_dir(), id, action, payload);
}

util::OrderedJson plugin_submit_result_for_page(const std::string& id) {
  check_id(id);
  return plugin_submit_result(autopack_dir(), id);
}

}  // namespace pmf::panel
