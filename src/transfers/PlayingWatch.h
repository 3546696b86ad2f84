// The backstop of a playback that ends on the controller's interrupts: its status, read now and
// then while the playback the host started is under way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "nyx/connection/IConnectionManager.h"

namespace Nyx {

/// Watches one playback from its start until its end is known, on a thread of its own.
///
/// Every `EndBackstop::Interval` the controller's status register is read (every 250 ms while
/// the owner says the end report cannot come). Its playing bit is
/// the only sign of a playback under way, and nothing obliges a controller to show it (a
/// sequence, or one waiting for its trigger, may leave it clear): idle reads count only once a
/// read of this playback has shown the bit set, so the watch never invents an end. From then
/// on the playback has ended once the bit is clear on two reads in a row: the interrupt that
/// reports an end travels apart from the replies, so a read may see the controller idle just
/// before that interrupt arrives, and the second read gives it an interval to come.
///
/// One end per playback, whichever road tells first. An end the unit reported itself
/// (`EndReported`) is not reported again; one that no interrupt told is reported through the
/// callback, and the end interrupt that may still follow it late is then not taken for another
/// end (`EndReported` says so). A connection that closes ends the watch too: the end was then
/// not seen, and so does one that closes and opens again before the watch looks; the end
/// interrupt that playback sends when the connection is back is not another end either.
///
/// The callback runs on the watch's thread, with no lock of the watch held, at most once per
/// started playback. It must not run an operation's handlers there (it posts the end to the
/// operation's event thread), and must not destroy the watch.
class PlayingWatch {
  public:
    /// How a watched playback ended without the unit reporting it.
    enum class End {
        Seen,            ///< the status shows the controller idle
        ConnectionLost,  ///< the connection went first: the controller may still be playing
    };
    using OnEnd = std::function<void(End)>;
    /// Whether the unit can report the end now; asked, under the watch's lock, before each wait.
    using EndReportable = std::function<bool()>;

    PlayingWatch(IConnectionManager* connection, OnEnd onEnd, EndReportable reportable);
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
        bool seenPlaying;
        int owed;
        uint64_t opening;
    };
    Previous Arm();
    /// The start was not taken: the watch goes back to what it was before `Arm`.
    void Refused(const Previous& previous);
    /// While paused the status is not read, so a pause is never taken for an end; a lost
    /// connection still ends the watch.
    void SetPaused(bool paused);
    /// The unit reported an end by interrupt. Reads sent before this no longer count; should
    /// the next one show the controller still playing, what plays then is a new end to wait
    /// for. False when the status already told this end (the interrupt came late): it is not to
    /// be reported again.
    bool EndReported();
    /// The unit reported an error by interrupt: should it have ended the playback, the status
    /// does not report that end a second time.
    void ErrorReported();
    /// The unit reported the start of something new to play: an end interrupt after this is
    /// that one's, never the late report of an earlier end.
    void Started();
    /// Ends the thread; a read in progress is given up at once, so the call never waits for the
    /// connection's parser. Owners call it first in their destructor, before what the callback
    /// touches goes.
    void Stop();

  private:
    void Loop();
    // Under the lock: the connection closed since Arm, whether or not it is open again.
    bool Lost() const;
    // Under the lock: the connection went while the playback was watched; sets `end` when
    // that end is to be reported.
    void Lose(std::optional<End>& end);
    // Under the lock: the watched playback is over; true when the callback is to run.
    bool Finish();
    // Under the lock: reads sent before now no longer count.
    void NextEpoch();
    // Under the lock: how long after a read the next one comes.
    std::chrono::milliseconds ReadInterval() const;

    IConnectionManager* const connection_;
    const OnEnd onEnd_;
    const EndReportable reportable_;

    std::mutex m_;
    std::condition_variable wake_;
    bool running_ = true;
    bool armed_ = false;
    bool paused_ = false;
    bool endReported_ = false;
    bool idleOnce_ = false;     // the last read of this epoch showed the controller idle
    bool seenPlaying_ = false;  // a read since Arm showed the playing bit
    // An end was reported that no interrupt had told: that end's interrupt, should it still
    // come, is owed and not reported. Where the status told the end, the interrupt can only
    // come over the connection it was sent on; where the connection went first, the playback
    // may still be under way, and its end comes over the connection opened again.
    enum Owed : int { NotOwed, OwedLate, OwedAfterLoss };
    Owed owed_ = NotOwed;
    uint64_t opening_ = 0;  // the connection's opening the watched playback started on
    // Moves on at every start and every reported end: a read answers for the state of the epoch
    // it was sent in only.
    uint64_t epoch_ = 0;

    std::thread thread_;
};

}  // namespace Nyx
