/*
 * Takes one attempt from its scene path to a queued render job or, for some programs, to a package
 * that is only checked. The extension picks the program; after that the plug-in's file manifest is
 * tried first, and an enumerator named by the environment is the fallback. A job is queued only
 * after the package files and then the sidecars are uploaded, because its request carries the
 * scene key of the plan and the keys of the sidecars. Refusals decided here are returned as
 * AttemptFailed, while errors of the stages pass through to the caller as exceptions.
 */
#include "submission/route.hpp"

#include <cstdlib>

#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "log/log.hpp"
#include "render/queue.hpp"
#include "submission/control.hpp"
#include "submission/package_upload.hpp"
#include "submission/plan.hpp"
#include "submission/prepare.hpp"
#include "submission/sidecar_upload.hpp"
#include "submission/submission_registry.hpp"
#include "submission/types.hpp"
#include "util/utf8.hpp"

namespace pmf::submission {

namespace {

// The kind is permanent, so the settlement does not look for a settled copy and does not retry on
// the strength of the kind alone.
AttemptOutcome refuse(std::string message, command::Code code, util::Json params) {
  SubmitAnswer a = make_submit_answer(AnswerKind::permanent, std::move(message));
  a.code = code;
  a.params = std::move(params);
  return AttemptFailed{std::move(a)};
}

// The common end of the manifest and enumerator roads. scene_key must come from the plan whose
// entries were uploaded, and keys from the sidecar upload of the same attempt.
std::int64_t queue(const RouteInputs& in, const std::string& scene_key, util::Json info, const SidecarKeys& keys,
                   dcc::DccKind kind, const RouteStages& stages) {
  render::RenderRequest r =
      build_render_payload(in.scene_path, in.project_prefix, scene_key, std::move(info), keys, kind);
  r.package_job_id = in.sid;
  return stages.enqueue(in, std::move(r));
}

// The interpreter a PMF_* variable names: none when it is unset, empty or
// not valid text.
std::optional<std::string> interpreter(const StageServices& services, const char* name) {
  auto v = services.env(name);
  if (!v || v->empty() || !util::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// Each progress report of the upload, onto the submission's status record.
struct ProgressOnRecord {
  SubmissionRegistry& registry;
  std::string sid;
  void operator()(const transport::ProgressEvent& e) const {
    registry.update_submission_progress(sid, submission_progress_of(e));
  }
};

}  // namespace

void RouteStages::upload_package(const RouteInputs& in, const std::vector<PlanEntry>& entries) const {
  // The progress callback owns its copy of the sid but only refers to the registry, so the
  // registry must outlive the upload.
  PackageUploadCtx up{in.project_prefix,      client,
                      services.app,           ProgressOnRecord{services.registry, in.sid},
                      services.release_limit, services.control};
  upload_submission_package(entries, up);
}

SidecarKeys RouteStages::upload_sidecars(const RouteInputs& in) const {
  // The cancel check sits between the package upload and the sidecars; without a control the stage
  // simply goes on.
  if (services.control) services.control->check_not_cancelled();
  // The qualifier is needed: inside this method the plain name finds the member, which hides the
  // free function.
  return submission::upload_sidecars(client, in.scene_path, in.user_name);
}

std::int64_t RouteStages::enqueue(const RouteInputs& in, render::RenderRequest request) const {
  // Once queued, the request may reach the farm: a cancel after this is too late.
  if (services.control) services.control->pass_cancel_point();
  render::RenderQueueDriver d = render::new_render_driver(client, services.app.render_store);
  d.pinned = true;
  d.owner = api::parse_sub_user_id(in.account_key);
  // The pointer is shared with the attempt's inputs, so whatever the driver has written there can
  // still be read through them when the enqueue throws.
  d.last_job_id = in.note;
  return render::enqueue_render_job(d, request);
}

// The comparison is exact, so the caller must lower the case first: "blend" gives Blender, "BLEND"
// gives none.
std::optional<SceneKind> scene_kind_of(std::string_view ext) {
  if (ext == "max") return SceneKind{dcc::DccKind::max3ds, "3ds Max"};
  if (ext == "ma" || ext == "mb") return SceneKind{dcc::DccKind::maya, "Maya"};
  if (ext == "blend") return SceneKind{dcc::DccKind::blender, "Blender"};
  if (ext == "c4d") return SceneKind{dcc::DccKind::cinema4d, "Cinema 4D"};
  if (ext == "hip" || ext == "hiplc" || ext == "hipnc") return SceneKind{dcc::DccKind::houdini, "Houdini"};
  return std::nullopt;
}

util::Json packaged_params(const PackageCount& packaged, const std::string& scene) {
  // Goes through scene_extension because the argument is a whole path in any case: "shot.HIP"
  // becomes "hip" and then "Houdini". An unknown extension leaves "program" empty.
  const auto kind = scene_kind_of(scene_extension(scene));
  return util::Json{{"count", packaged.files}, {"bytes", packaged.bytes}, {"program", kind ? kind->display : ""}};
}

// Only "ma" needs no interpreter. For the other known extensions the result depends on the
// environment at the time of the call.
std::unique_ptr<SceneEnumerator> enumerator_for(const std::string& ext, const StageServices& services) {
  const EnumeratorLimits& limits = services.limits;
  if (ext == "ma") return make_maya_ascii_enumerator();
  if (ext == "mb") {
    if (auto p = interpreter(services, "PMF_MAYAPY_PATH")) return make_script_enumerator(ScriptKind::maya, *p, limits);
  } else if (ext == "max") {
    if (auto p = interpreter(services, "PMF_MAXBATCH_PATH")) return make_script_enumerator(ScriptKind::max, *p, limits);
  } else if (ext == "blend") {
    // PMF_BAT_PATH wins when both Blender variables are usable; PMF_BLENDER_PATH is read only when
    // the first gives nothing.
    if (auto p = interpreter(services, "PMF_BAT_PATH")) return make_batch_enumerator(*p, limits);
    if (auto p = interpreter(services, "PMF_BLENDER_PATH"))
      return make_script_enumerator(ScriptKind::blender, *p, limits);
  } else if (ext == "hip" || ext == "hiplc" || ext == "hipnc") {
    if (auto p = interpreter(services, "PMF_HYTHON_PATH"))
      return make_script_enumerator(ScriptKind::houdini, *p, limits);
  } else if (ext == "c4d") {
    if (auto p = interpreter(services, "PMF_C4DPY_PATH")) return make_script_enumerator(ScriptKind::c4d, *p, limits);
  }
  // Null stands both for an extension without an enumerator and for a known one whose variable
  // gives no interpreter; run_package_route turns it into a refusal.
  return nullptr;
}

// Scene info, path checks and the refusal of missing assets all come before the first upload, so
// an error in any of them ends the attempt with nothing sent by these stages.
std::int64_t run_submission_stages(const RouteInputs& in, SceneEnumerator& enumerator, dcc::DccKind kind,
                                   const RouteStages& stages) {
  util::Json info = parse_scene_info_sidecar(in.scene_path);
  PackagePlan plan = check_package_paths(in.project_prefix, in.scene_path, enumerator);
  refuse_missing_assets(plan);
  stages.upload_package(in, plan.entries);
  SidecarKeys keys = stages.upload_sidecars(in);
  return queue(in, plan.scene_key, std::move(info), keys, kind, stages);
}

AttemptOutcome run_package_route(const RouteInputs& in, const RouteStages& stages) {
  auto kind = scene_kind_of(in.extension);
  if (!kind)
    return refuse("unsupported scene type '." + in.extension + "'", command::Code::render_unsupported_scene,
                  util::Json{{"ext", in.extension}});

  std::optional<std::string> reason;
  std::optional<util::Json> reason_params;  // the manifest's missing files
  // Without a present manifest, plan, reason and reason_params all stay empty and control goes
  // straight to the enumerator.
  if (const auto* present = std::get_if<FilesPresent>(&in.files)) {
    std::optional<PackagePlan> plan;
    try {
      plan = plan_from_files_manifest(present->rows, in.scene_path, in.project_prefix);
    } catch (const command::CmdError& e) {
      // A content-addressed manifest gets no second road: its error goes to the caller. For any
      // other manifest the error is kept, because it is needed for the refusal if no enumerator is
      // found either.
      if (manifest_is_content_addressed(present->rows)) throw;
      log::warn(kLogTarget,
                "Option-A _files.json not bypass-ready (incomplete manifest) — falling back to the enumerator",
                {log::display("error", e.text())});
      reason = e.message;
      reason_params = e.params;
    }
    if (plan) {
      const auto rows = read_files_manifest_rows(present->rows);
      if (!rows.empty()) {
        const auto snapshot = verify_manifest_files(rows);
        // Entries are matched to the verified files by local path; one without a match keeps the
        // fingerprint it already had.
        for (auto& e : plan->entries)
          if (auto it = snapshot.find(e.local_path); it != snapshot.end()) e.fingerprint = it->second;
      }
      util::Json info = parse_scene_info_sidecar(in.scene_path);
      if (kind->kind == dcc::DccKind::houdini) houdini_output_name(info);
      log::info(kLogTarget, "Option-A: submitting from plugin sidecar manifest (enumerator bypassed)",
                {log::num("files", static_cast<std::uint64_t>(plan->entries.size())),
                 log::display("scene_key", plan->scene_key)});
      stages.upload_package(in, plan->entries);
      SidecarKeys keys = stages.upload_sidecars(in);
      const std::int64_t job = queue(in, plan->scene_key, std::move(info), keys, kind->kind, stages);
      return AttemptDone{job, "render job " + std::to_string(job) + " submitted (sidecar manifest)"};
    }
  }

  auto enumerator = enumerator_for(in.extension, stages.services);
  if (!enumerator) {
    std::string text = plugin_manifest_error(kind->display, in.scene_path, in.files, reason);
    // Reached with no manifest at all, or with a manifest error that carried no params; the text
    // still includes the reason if there was one.
    if (!reason_params)
      return refuse(std::move(text), command::Code::render_not_packaged,
                    util::Json{{"detail", "no-manifest"}, {"app", kind->display}});
    // Files the manifest names are missing: the refusal names them.
    SubmitAnswer a = make_submit_answer(AnswerKind::permanent, "render.not-packaged: " + text);
    a.code = command::Code::render_not_packaged;
    a.params = std::move(reason_params);
    return AttemptFailed{std::move(a)};
  }
  // Only Maya and 3ds Max scenes are queued on the enumerator road. A "blend" scene with a usable
  // manifest returns a job id above, but through an enumerator it returns no job id, which the
  // settlement marks as packaged.
  if (kind->kind == dcc::DccKind::maya || kind->kind == dcc::DccKind::max3ds) {
    const std::int64_t job = run_submission_stages(in, *enumerator, kind->kind, stages);
    return AttemptDone{job, "render job " + std::to_string(job) + " submitted"};
  }
  PackagedScene packaged = package_scene_files(in.scene_path, in.project_prefix, *enumerator, kind_token(kind->kind));
  return AttemptDone{std::nullopt, std::move(packaged.text), packaged.count};
}

}  // namespace pmf::submission
