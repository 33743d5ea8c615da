#pragma once
// The resume of pending render submissions: every pending row of the
// account signed in now is sent again with its frozen key; rows of other
// accounts stay pending with a note the page hides.
#include <cstdint>
#include <string_view>

#include "render/queue.hpp"

namespace pmf::context {
class AppContext;
}

namespace pmf::render {

// Written into last_error of another account's pending row; shown as no error.
inline constexpr std::string_view OWNER_WAIT_NOTE =
    "waiting for the account that submitted it to sign in — never sent under another account";

// Sends the signed-in account's pending rows one after another, oldest
// first, through a client pinned to that account. Answers how many sends
// succeeded; never fails.
std::uint64_t pending_render_resume(const RenderQueueDriver& driver);

// A driver over the context's API client and queue store.
RenderQueueDriver context_render_driver(context::AppContext& ctx);

}  // namespace pmf::render
