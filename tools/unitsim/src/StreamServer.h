#pragma once
// Serves the unit on a byte stream: one thread reads requests from the message descriptor,
// has the unit handle them in arrival order and writes the planned replies when they are due.
// Shared by every front end whose link is a file descriptor (socketpair, TCP, pseudo-terminal).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "unitsim/Codec.h"
#include "unitsim/Fd.h"
#include "unitsim/Unit.h"

namespace Nyx::Sim {

class StreamServer {
  public:
    // interrupts may be invalid: the link then has no interrupt path and reports raised by
    // the unit are dropped, as on links where the unit cannot report on its own.
    StreamServer(Unit& unit, Fd messages, Fd interrupts);
    ~StreamServer();
    StreamServer(const StreamServer&) = delete;
    StreamServer& operator=(const StreamServer&) = delete;

    // Raw bytes into the reply stream, after every reply already planned; false once closed.
    bool PostMessages(Bytes bytes);
    // One interrupt report, written in one piece on the interrupt channel; false without one.
    bool PostInterrupt(Bytes frame);
    // Hangs up the interrupt channel only (the host sees end of stream there).
    void DropInterrupts();
    // Hangs up the whole link; pending replies are discarded.
    void Close();
    bool Running() const;
    bool WaitClosed(std::chrono::milliseconds timeout) const;
    std::size_t SkippedBytes() const;
    std::size_t BadFrames() const;

  private:
    using Clock = std::chrono::steady_clock;
    struct Pending {
        Clock::time_point due;
        Bytes bytes;
        std::size_t sent = 0;
        std::shared_ptr<const StallGate> stall;  // held back until released

        bool Due(Clock::time_point now) const {
            return due <= now && (!stall || stall->Released());
        }
    };
    enum class Flush { Idle, Blocked, Failed };

    void Run();
    void Serve();
    void Wake();
    void Enqueue(Plan plan);
    Flush FlushQueue(int fd, std::deque<Pending>& q, Clock::time_point now);

    Unit& unit_;
    Fd msg_;
    Fd irq_;
    Fd wake_;
    RequestFramer framer_;  // server thread only
    Bytes held_;            // server thread only: a reply waiting to go out with the next

    mutable std::mutex mu_;
    mutable std::condition_variable closedCv_;
    std::deque<Pending> mainQ_;
    std::deque<Pending> irqQ_;
    Clock::time_point lastMainDue_{};
    Clock::time_point lastIrqDue_{};
    bool irqOpen_ = false;
    bool dropIrq_ = false;
    bool stop_ = false;
    bool closed_ = false;
    std::size_t skipped_ = 0;
    std::size_t badFrames_ = 0;
    std::thread thread_;
};

}  // namespace Nyx::Sim
