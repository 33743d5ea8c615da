#pragma once
// Keeps the progress of running transfers talking while nothing moves: a
// stalled transfer calls no emitter, yet its rate must decay and its row
// say that it waits, and a message held back for an ended file goes once
// the throttle lets it. One task of the shared runtime ticks every live
// emitter; it runs while there is one and ends with the last.
#include <memory>

#include "transport/progress.hpp"

namespace pmf::transport {

// Ticks `emitter` (ProgressEmitter::tick) about five times a second for as
// long as someone else holds it; the ticker itself holds it only during a
// tick. Its sink may then be called from the ticker's thread.
void tick_while_alive(const std::shared_ptr<ProgressEmitter>& emitter);

}  // namespace pmf::transport
