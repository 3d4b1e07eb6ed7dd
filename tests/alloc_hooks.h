// Counts (and on request fails) the test process's heap allocations made on
// the calling thread, by interposing the allocator's entry points.
#pragma once

namespace alloc_hooks {
void start(bool fail = false); // count from now on; fail every allocation if asked
int stop();                    // stop counting; returns the allocations seen
} // namespace alloc_hooks
