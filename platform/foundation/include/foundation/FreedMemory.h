#pragma once
// What the allocator keeps of the memory the process frees.
//
// A process that makes large lists again and again keeps freed memory for the next one (faulting the pages
// of a list of many megabytes in again costs more than making it). A large reply gives its memory back all
// the same once it has gone out: while a give-back is open, what is freed goes back to the system beyond a
// little, and at its end whatever else lies free does too. (The allocator's arenas of other threads than the
// main one are given back only as memory is freed in them, never by a trim alone: hence the window.)

#include <cstddef>

namespace ns::freedMemory {

// Keeps up to `bytes` of freed memory at the top of each of the allocator's arenas, and serves requests of
// `mapAbove` bytes or more from memory mapped for them alone. Without a call, the allocator's own defaults
// hold, and a give-back only gives back what lies free at its end.
void keep(size_t bytes, size_t mapAbove);

// A give-back, from its begin to its end (which may run on another thread). Give-backs may overlap; the kept
// amount holds again once the last has ended.
void beginGivingBack();
void endGivingBack();

} // namespace ns::freedMemory
