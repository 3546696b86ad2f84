#include "transfers/PlayingWatch.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "connection/ConnectionOpenings.h"
#include "connection/exchange/Exchange.h"
#include "connection/exchange/Request.h"
#include "nyx/messages/FunctionCodes.h"
#include "transfers/EndBackstop.h"

namespace Nyx {

namespace {
// A lost connection is seen within this, however far apart the status reads are; and the
// status is read this often where no end report can come.
constexpr auto kConnectionCheck = std::chrono::milliseconds(250);
constexpr uint16_t kPlayingBit = 0x1;
}  // namespace

PlayingWatch::PlayingWatch(IConnectionManager* connection, OnEnd onEnd, EndReportable reportable)
    : connection_(connection),
      onEnd_(std::move(onEnd)),
      reportable_(std::move(reportable)),
      thread_([this] { Loop(); }) {}

std::chrono::milliseconds PlayingWatch::ReadInterval() const {
    if (reportable_ && !reportable_()) return std::min(kConnectionCheck, EndBackstop::Interval());
    return EndBackstop::Interval();
}

PlayingWatch::~PlayingWatch() {
    Stop();
}

void PlayingWatch::Stop() {
    {
        std::lock_guard<std::mutex> lk(m_);
        running_ = false;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

PlayingWatch::Previous PlayingWatch::Arm() {
    std::lock_guard<std::mutex> lk(m_);
    const Previous previous{armed_, endReported_, seenPlaying_, owed_, opening_};
    armed_ = true;
    opening_ = ConnectionOpenings::Count(connection_);
    paused_ = false;
    endReported_ = false;
    seenPlaying_ = false;
    owed_ = NotOwed;
    NextEpoch();
    return previous;
}

void PlayingWatch::Refused(const Previous& previous) {
    std::lock_guard<std::mutex> lk(m_);
    armed_ = previous.armed;
    endReported_ = previous.endReported;
    seenPlaying_ = previous.seenPlaying;
    owed_ = static_cast<Owed>(previous.owed);
    opening_ = previous.opening;
    NextEpoch();
}

void PlayingWatch::SetPaused(bool paused) {
    std::lock_guard<std::mutex> lk(m_);
    paused_ = paused;
}

bool PlayingWatch::EndReported() {
    std::lock_guard<std::mutex> lk(m_);
    if (owed_ != NotOwed) {
        owed_ = NotOwed;
        return false;
    }
    if (armed_) {
        endReported_ = true;
        NextEpoch();
    }
    return true;
}

void PlayingWatch::ErrorReported() {
    std::lock_guard<std::mutex> lk(m_);
    if (!armed_) return;
    endReported_ = true;
    NextEpoch();
}

void PlayingWatch::Started() {
    std::lock_guard<std::mutex> lk(m_);
    owed_ = NotOwed;
}

void PlayingWatch::NextEpoch() {
    ++epoch_;
    idleOnce_ = false;
}

bool PlayingWatch::Lost() const {
    return connection_ == nullptr || !connection_->IsOpen() ||
           ConnectionOpenings::Count(connection_) != opening_;
}

bool PlayingWatch::Finish() {
    const bool report = armed_ && !endReported_;
    armed_ = false;
    NextEpoch();
    return report;
}

void PlayingWatch::Lose(std::optional<End>& end) {
    if (Finish()) {
        end = End::ConnectionLost;
        owed_ = OwedAfterLoss;
    } else {
        owed_ = NotOwed;
    }
}

void PlayingWatch::Loop() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lk(m_);
    auto lastRead = Clock::now();
    while (running_) {
        const auto wake = std::min<Clock::time_point>(lastRead + ReadInterval(),
                                                      Clock::now() + kConnectionCheck);
        wake_.wait_until(lk, wake, [this] { return !running_; });
        if (!running_) return;
        if (!armed_) {
            // A late end interrupt owed from a connection that has closed never comes.
            if (owed_ == OwedLate && Lost()) owed_ = NotOwed;
            lastRead = Clock::now();
            continue;
        }

        std::optional<End> end;
        if (Lost()) {
            Lose(end);
        } else if (!paused_ && Clock::now() >= lastRead + ReadInterval()) {
            // The unit answers in order: a read sent now tells the state from this epoch on.
            const uint64_t epoch = epoch_;
            lk.unlock();
            // Stop ends this wait at once, so that an owner destroyed from a handler on the
            // connection's parser thread never waits for the reply that thread would read.
            const std::optional<uint16_t> status = FetchWordUnlessStopped(
                connection_,
                ReadRequest(FunctionCode::ControllerRegisters, ControllerRegister::Status, 2),
                [this](std::chrono::milliseconds d) {
                    std::unique_lock<std::mutex> l(m_);
                    return !wake_.wait_for(l, d, [this] { return !running_; });
                });
            lk.lock();
            lastRead = Clock::now();
            if (!running_) return;
            if (Lost()) {
                Lose(end);
            } else if (status && epoch == epoch_) {
                if ((*status & kPlayingBit) != 0) {
                    endReported_ = false;  // whatever plays now has not ended yet
                    idleOnce_ = false;
                    seenPlaying_ = true;
                } else if (!seenPlaying_ && !endReported_) {
                    // Nothing has shown this playback under way: it may wait for its trigger,
                    // or the controller does not show it. Its end is the interrupt's to tell.
                    // (Once the unit has reported an end, idle reads only end the watch.)
                } else if (!idleOnce_) {
                    idleOnce_ = true;  // its end interrupt may still be on its way
                } else if (Finish()) {
                    end = End::Seen;
                    owed_ = OwedLate;
                }
            }
        }
        if (!end) continue;
        lk.unlock();
        try {
            onEnd_(*end);
        } catch (...) {
            // Nothing may end the program from this thread.
        }
        lk.lock();
    }
}

}  // namespace Nyx
