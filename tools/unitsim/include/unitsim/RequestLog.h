#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "unitsim/Codec.h"

namespace Nyx::Sim {

// Every request that reached the unit, in arrival order, so that tests assert on the wire.
// Thread-safe: the unit's server thread appends while a test reads or waits.
class RequestLog {
  public:
    // Stamps the request with its sequence number and arrival time and appends it.
    void Add(Request r);
    std::vector<Request> Snapshot() const;
    // Requests with the given function code (and address, when given), in order.
    std::vector<Request> Matching(int fc, std::optional<uint16_t> addr = std::nullopt) const;
    std::size_t Size() const;
    // Total ever logged; Clear does not reset it, so sequence numbers stay unique.
    uint64_t Total() const;
    // Waits until at least n requests are in the log; false when the time-out passes first.
    bool WaitFor(std::size_t n, std::chrono::milliseconds timeout) const;
    void Clear();

  private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<Request> entries_;
    uint64_t total_ = 0;
};

}  // namespace Nyx::Sim
