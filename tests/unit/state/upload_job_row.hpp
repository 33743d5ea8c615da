#pragma once
// An upload job row of a 20 MiB file in 8 MiB parts, as the resume store's
// tests write it.
#include <string>
#include <utility>

#include "state/resume_store.hpp"

namespace pmf::testing {

inline state::UploadJobRow upload_job_row(std::string key,
                                          state::UploadJobState state = state::UploadJobState::uploading) {
  state::UploadJobRow j;
  j.project_prefix = "proj/";
  j.key = std::move(key);
  j.upload_id = "up-1";
  j.part_size = 8 << 20;
  j.total_size = 20 << 20;
  j.source_path = "/src/a.bin";
  j.source_size = 20 << 20;
  j.source_mtime = 1700000000;
  j.state = state;
  return j;
}

}  // namespace pmf::testing
