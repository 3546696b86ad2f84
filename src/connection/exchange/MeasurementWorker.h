// A measurement the host starts by setting a control-word bit and reads once the unit clears it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "connection/exchange/WorkerThread.h"

#include "connection/exchange/ResponseReceiver.h"
#include "nyx/connection/IConnectionManager.h"
#include "nyx/messages/HostReport.h"

namespace Nyx {

/// Runs one measurement at a time on a thread of its own.
///
/// The unit measures only once it has taken the owner's set-up writes, which are sent once:
/// `SendSetup` from the owner's constructor, or the first start when the unit was not open
/// then. Their answers are followed: a set-up the unit refused, flagged or did not answer ends
/// every measurement of this object with its failure and one log line (its start is then not
/// written); an owner built anew sends it again.
///
/// A start queues the write that sets the bit and returns; the thread then waits for the unit
/// to take that write and the set-up (a refused or flagged write ends the measurement: the
/// unit's blocks would still hold the last results), polls the control word every 5 ms until the
/// unit clears the bit, within `MeasurementBound`, and runs the owner's read. Whatever happens,
/// the owner's end
/// callback runs once per started measurement, on the thread, with no lock of this object held
/// and after the measurement stopped counting as running, so a handler may start the next one.
/// The owner may be destroyed from it: the owner's destructor calls `Stop` and then `Retire`s
/// its state with `Thread()`, so that the thread frees it after its last line.
class MeasurementWorker {
  public:
    /// Reads the results once the unit finished; false when the measurement failed.
    using Read = std::function<bool()>;
    /// Announces the end: true when the read succeeded.
    using End = std::function<void(bool ok)>;

    enum class StartResult { Started, AlreadyRunning, NotSent };

    /// `owner` begins the set-up's log line; `setup` are the owner's set-up writes, in order.
    MeasurementWorker(IConnectionManager* connection, uint16_t bit, Read read, End end,
                      const char* owner = "Measurement", std::vector<HostReport> setup = {});
    /// Stops (see `Stop`).
    ~MeasurementWorker();
    MeasurementWorker(const MeasurementWorker&) = delete;
    MeasurementWorker& operator=(const MeasurementWorker&) = delete;

    /// Queues the set-up writes unless they were queued before; the owner calls it once the unit
    /// is known to be the open one.
    void SendSetup();
    /// Queues the start unless a measurement is running. `onClaim` runs under this object's
    /// lock once the start is claimed and before anything is sent (the owner's snapshot).
    StartResult Start(const std::function<void()>& onClaim = {});
    /// Whether a started measurement has not yet ended.
    bool Running() const;
    /// Ends the thread: a wait in progress ends at once, a read in progress ends with its
    /// exchange. Owners call it first in their destructor, before what `Read` touches goes.
    /// From the end callback (its owner destroyed by a handler) it returns at once.
    void Stop();
    /// The thread, for the owner's `Retire`.
    WorkerThread& Thread() { return thread_; }

  private:
    // Where the set-up writes stand.
    enum class Setup { NotSent, Pending, Taken, Failed };
    // A start whose write was not sent, the set-up having failed already.
    static constexpr int kNoStartWrite = -1;

    void Loop();
    bool Measure(int startId);
    void OnOutcome(int id, ResponseOutcome outcome);

    IConnectionManager* const connection_;
    const uint16_t bit_;
    const Read read_;
    const End end_;
    const char* const owner_;
    const std::vector<HostReport> setupWrites_;

    mutable std::mutex m_;
    std::condition_variable wake_;
    bool running_ = true;
    bool busy_ = false;
    int pendingStart_ = 0;  // id of a start the thread has not taken up yet
    int startId_ = 0;
    std::optional<bool> startTaken_;
    Setup setup_ = Setup::NotSent;
    std::set<int> setupIds_;       // set-up writes not answered yet
    const char* setupFault_ = "";  // what was wrong with the first failed one's reply

    ResponseReceiver receiver_;
    WorkerThread thread_;
};

}  // namespace Nyx
