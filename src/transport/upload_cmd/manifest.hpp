#pragma once
// The picked-file manifest (upload_roots) as the upload commands keep it:
// each run writes and removes only its own rows, so runs sharing a space
// never take each other's never-started files away from the boot resume.
#include <string>
#include <vector>

#include "state/resume_store.hpp"
#include "transport/upload_cmd/names.hpp"

namespace pmf::transport::upload_cmd {

// One transaction. The first row of a (prefix, rel) pair in `rows` wins; a
// pair already stored by an earlier start takes this start's source and
// size, so a crash before the ledger row exists resumes the file just picked.
void upsert_manifest_rows(const state::ResumeStore& store, const std::vector<state::UploadRootRow>& rows);

// One transaction: deletes the prefix's rows whose key (the object-key rule
// over the row) is one of `keys`; rows of other runs stay.
void delete_manifest_rows_for_keys(const state::ResumeStore& store, const std::string& project_prefix,
                                   const std::vector<std::string>& keys);

// A cancelled run's files must not come back on the next launch: their
// ledger rows not yet complete are set aside ("skipped"), which the boot
// resume does not select; a later start of the same file still resumes it.
void set_aside_unfinished_jobs(const state::ResumeStore& store, const std::vector<std::string>& keys);

}  // namespace pmf::transport::upload_cmd
