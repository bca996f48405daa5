// Counts heap allocations made through operator new while counting is switched on, so tests can
// show that a steady frame allocates nothing. The replacement operators live in alloc_counter.cpp.
#pragma once

namespace alloccount {
void Start();
// Allocations since Start; counting stops.
long Stop();
// While on, every allocation through operator new fails (throws std::bad_alloc, or null for the
// nothrow forms).
void FailAll(bool on);
}  // namespace alloccount
