// How often a playback whose end the controller reports by interrupt is checked on all the same.
#pragma once

#include <chrono>

namespace Nyx::EndBackstop {

/// The interval between the status reads that find an end whose interrupt never arrived: a few
/// seconds, so that a unit that does send its interrupts is hardly asked at all.
std::chrono::milliseconds Interval();

/// Replaces the interval for every player and sequence manager from their next read on; zero
/// or less restores the default. For tests, which cannot wait seconds for a lost interrupt.
void SetInterval(std::chrono::milliseconds interval);

}  // namespace Nyx::EndBackstop
