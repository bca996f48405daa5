// The program's operator new, replaced so that a test can make one chosen allocation fail: the
// throwing forms then throw std::bad_alloc, the nothrow forms return null. Allocations are numbered
// from 1 while armed; unarmed, nothing is counted and nothing fails. The live count covers every
// allocation, armed or not, so a test can compare it before and after a piece of work.
#pragma once

#include <cstdint>

namespace failingnew {

// Counts allocations from now on; the `failAt`-th fails (0: none fails).
void Arm(int64_t failAt);
// Counts allocations from now on; the `failFrom`-th and every one after it fail, as when memory
// runs out, until Spare.
void ArmFrom(int64_t failFrom);
// Memory is there again: allocations go on being counted, and none fails any more.
void Spare();
// Stops counting; returns the allocations counted since Arm.
int64_t Disarm();
// Whether the chosen allocation was reached since Arm.
bool Failed();
// Allocations made and not yet freed, by the whole program.
int64_t Live();

}  // namespace failingnew
