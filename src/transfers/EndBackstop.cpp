/*
 * Keeps the interval as a millisecond count in one process-wide atomic, so a thread can read it
 * while another replaces it without a lock.
 */
#include "transfers/EndBackstop.h"

#include <atomic>

namespace Nyx::EndBackstop {

namespace {
constexpr std::chrono::milliseconds kDefault{3000};
std::atomic<long long> gIntervalMs{kDefault.count()};
}  // namespace

std::chrono::milliseconds Interval() {
    return std::chrono::milliseconds(gIntervalMs.load());
}

void SetInterval(std::chrono::milliseconds interval) {
    gIntervalMs = interval.count() > 0 ? interval.count() : kDefault.count();
}

}  // namespace Nyx::EndBackstop
