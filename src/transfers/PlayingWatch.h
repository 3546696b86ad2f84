// The backstop of a playback that ends on the controller's interrupts: its status, read now and
// then while the playback the host started is under way.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "nyx/connection/IConnectionManager.h"

namespace Nyx {

/// Watches one playback from its start until its end is known, on a thread of its own.
///
/// Every `EndBackstop::Interval` the controller's status register is read; once its playing bit
/// is clear on two reads in a row the playback has ended. The interrupt that reports an end
/// travels apart from the replies, so a read may see the controller idle just before that
/// interrupt arrives: the second read gives it an interval to come. An end the unit reported
/// itself (`EndReported`) is not reported again; one that no interrupt told is reported through the callback. A connection
/// that closes ends the watch too: the end was then not seen. The callback runs on the watch's
/// thread, with no lock of the watch held, at most once per started playback.
class PlayingWatch {
  public:
    /// How a watched playback ended without the unit reporting it.
    enum class End {
        Seen,            ///< the status shows the controller idle
        ConnectionLost,  ///< the connection went first: the controller may still be playing
    };
    using OnEnd = std::function<void(End)>;

    PlayingWatch(IConnectionManager* connection, OnEnd onEnd);
    /// Stops (see `Stop`).
    ~PlayingWatch();
    PlayingWatch(const PlayingWatch&) = delete;
    PlayingWatch& operator=(const PlayingWatch&) = delete;

    /// A playback is about to start. Call it before the start request is sent: an end the unit
    /// reports while the start is still under way then counts for this playback. Returns what
    /// `Refused` needs to put the earlier state back.
    struct Previous {
        bool armed;
        bool endReported;
    };
    Previous Arm();
    /// The start was not taken: the watch goes back to what it was before `Arm`.
    void Refused(const Previous& previous);
    /// While paused the status is not read, so a pause is never taken for an end; a lost
    /// connection still ends the watch.
    void SetPaused(bool paused);
    /// The unit reported an end (or an error) by interrupt. Reads sent before this no longer
    /// count; should the next one show the controller still playing, what plays then is a new
    /// end to wait for.
    void EndReported();
    /// Ends the thread; a read in progress ends with its exchange. Owners call it first in their
    /// destructor, before what the callback touches goes.
    void Stop();

  private:
    void Loop();
    // Under the lock: the watched playback is over; true when the callback is to run.
    bool Finish();
    // Under the lock: reads sent before now no longer count.
    void NextEpoch();

    IConnectionManager* const connection_;
    const OnEnd onEnd_;

    std::mutex m_;
    std::condition_variable wake_;
    bool running_ = true;
    bool armed_ = false;
    bool paused_ = false;
    bool endReported_ = false;
    bool idleOnce_ = false;  // the last read of this epoch showed the controller idle
    // Moves on at every start and every reported end: a read answers for the state of the epoch
    // it was sent in only.
    uint64_t epoch_ = 0;

    std::thread thread_;
};

}  // namespace Nyx
