#pragma once
// What the in-flight row and the sid's queue copies prove: owner matches,
// the copy picks and checks, and the kind of a failed stage.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/render_store.hpp"
#include "submission/types.hpp"

namespace pmf::command {
class CmdError;
}

namespace pmf::submission {

using state::InflightOwner;
using state::InflightSubmitRow;
using state::RenderJobRow;

enum class Tri { no, yes, cannot_tell };

// A stamp with a user id matches only that user id; one without matches a
// non-empty, byte-equal space prefix.
bool owner_matches(const InflightOwner& stamp, const InflightOwner& owner);
bool queue_row_owner_matches(const RenderJobRow& row, const InflightOwner& owner);

// The copies of the owner and the copies without any owner, in order.
std::vector<RenderJobRow> retain_rows_of_owner(std::vector<RenderJobRow> rows, const InflightOwner& owner);
// "pending" and carrying an owner: its frozen key is armed for its account.
bool is_pending_row(const RenderJobRow& row);
// Removes one copy of a non-empty list: the first with a farm job id, else
// the first pending, else the first.
RenderJobRow take_pending_copy(std::vector<RenderJobRow>& rows);

// The row's owner stamp; none when there is no row, the read failed or the
// row is unstamped.
std::optional<InflightOwner> load_inflight_row(const state::RenderJobStore& store, std::string_view sid);

Tri has_settled_copy(const state::RenderJobStore& store, std::string_view sid, const std::optional<std::string>& key,
                     bool sid_derived);
Tri has_pending_copy(const state::RenderJobStore& store, std::string_view sid, const std::optional<std::string>& key);
// Some armed copy's create request went out already (a failed send is
// counted in its attempts): what the farm holds is unconfirmed, not unsent.
Tri has_sent_pending_copy(const state::RenderJobStore& store, std::string_view sid);

// The recorded code of the newest armed copy's last failed send; none when
// there is none or it cannot be read.
std::optional<command::Code> pending_copy_code(const state::RenderJobStore& store, std::string_view sid);

SubmitAnswer classify_stage_failure(const command::CmdError& failure, const state::RenderJobStore& store,
                                    std::string_view sid);

std::optional<std::string> clear_owner_wait_note(std::optional<std::string> text);
std::string default_unreachable_note(const std::optional<std::string>& text);
std::string default_rejected_note(const std::optional<std::string>& text);
void set_out_of_money_code(SubmitAnswer& answer);

// Drops a leading message key ("render.owner-changed: ") from a message.
std::string strip_message_key(std::string_view text);

}  // namespace pmf::submission
