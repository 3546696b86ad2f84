#pragma once
// Delivers the unit's bytes to the host when they are due, on a thread of its own: a late or
// split reply keeps its timing, and the kit's writing thread (on which the fake devices call the
// front) is never held up by the unit.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "unitsim/Codec.h"
#include "unitsim/Unit.h"

namespace Nyx::Sim {

class Pump {
  public:
    // Called on the pump's thread with no lock held, once per packet, in due order per channel.
    using Sink = std::function<void(int channel, Bytes bytes)>;

    explicit Pump(Sink sink);
    ~Pump();
    Pump(const Pump&) = delete;
    Pump& operator=(const Pump&) = delete;

    // A plan's chunks go on the reply channel, after every reply already due there; its
    // interrupts on the interrupt channel after the reply (dropped when that channel is < 0).
    // Returns when the plan's last reply chunk is due.
    std::chrono::steady_clock::time_point Enqueue(Plan plan, int replyChannel,
                                                  int interruptChannel);
    // Bytes on a channel, due no earlier than `notBefore` and after what is queued there.
    void Post(int channel, Bytes bytes,
              std::chrono::steady_clock::time_point notBefore = std::chrono::steady_clock::now());

  private:
    using Clock = std::chrono::steady_clock;
    struct Pending {
        Clock::time_point due;
        Bytes bytes;
        std::shared_ptr<const StallGate> stall;  // held back until released
    };
    void Run();
    void PostLocked(int channel, Bytes bytes, Clock::time_point due,
                    std::shared_ptr<const StallGate> stall = nullptr);

    Sink sink_;
    std::mutex m_;
    std::condition_variable cv_;
    std::map<int, std::deque<Pending>> queues_;
    std::map<int, Clock::time_point> lastDue_;
    Bytes held_;  // a reply waiting to go out with the next
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace Nyx::Sim
