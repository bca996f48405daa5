// Counts heap allocations made through operator new while counting is switched on, so tests can
// show that a steady frame allocates nothing. The replacement operators live in alloc_counter.cpp.
#pragma once

namespace alloccount {
void Start();
// Allocations since Start; counting stops.
long Stop();
}  // namespace alloccount
