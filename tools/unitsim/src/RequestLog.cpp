/*
 * Records the requests a simulated unit receives and lets other threads read, filter or await
 * them; one mutex guards the entries and the running total.
 */
#include "unitsim/RequestLog.h"

namespace Nyx::Sim {

void RequestLog::Add(Request r) {
    {
        std::lock_guard<std::mutex> lk(m_);
        // Numbers come from the total, which Clear leaves alone, so they keep rising across a
        // Clear.
        r.seq = total_++;
        r.time = std::chrono::steady_clock::now();
        entries_.push_back(std::move(r));
    }
    // Notified after the lock is released, so a woken waiter can take it at once.
    cv_.notify_all();
}

std::vector<Request> RequestLog::Snapshot() const {
    std::lock_guard<std::mutex> lk(m_);
    return entries_;
}

std::vector<Request> RequestLog::Matching(int fc, std::optional<uint16_t> addr) const {
    std::lock_guard<std::mutex> lk(m_);
    std::vector<Request> out;
    for (const auto& r : entries_) {
        if (r.fc == fc && (!addr || r.addr == *addr)) out.push_back(r);
    }
    return out;
}

std::size_t RequestLog::Size() const {
    std::lock_guard<std::mutex> lk(m_);
    return entries_.size();
}

uint64_t RequestLog::Total() const {
    std::lock_guard<std::mutex> lk(m_);
    return total_;
}

bool RequestLog::WaitFor(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(m_);
    // Counts the entries held now, not the total; false means the timeout passed first.
    return cv_.wait_for(lk, timeout, [&] { return entries_.size() >= n; });
}

void RequestLog::Clear() {
    std::lock_guard<std::mutex> lk(m_);
    entries_.clear();
}

}  // namespace Nyx::Sim
