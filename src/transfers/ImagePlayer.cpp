#include "nyx/transfers/ImagePlayer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "connection/exchange/EventRelay.h"
#include "connection/exchange/OpenUnit.h"
#include "connection/exchange/ReadingThread.h"
#include "connection/exchange/Exchange.h"
#include "nyx/messages/FunctionCodes.h"
#include "connection/exchange/Request.h"
#include "connection/exchange/ResponseReceiver.h"
#include "messages/privateutil.h"
#include "nyx/connection/IConnectionManager.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/data/Image.h"
#include "nyx/data/ImageTableEntry.h"
#include "nyx/messages/DeviceReport.h"
#include "nyx/messages/EventTriggers.h"
#include "nyx/messages/HostReport.h"
#include "nyx/messages/MessageEventTrigger.h"
#include "nyx/types/ByteHelpers.h"
#include "nyx/types/Conversions.h"
#include "transfers/EndBackstop.h"
#include "connection/ConnectionOpenings.h"
#include "connection/InterruptMaskClaims.h"
#include "transfers/PlaybackProgram.h"

namespace Nyx {

namespace {

using namespace Playback;

namespace Register = ControllerRegister;

HostReport ControllerRead(uint16_t reg, uint16_t length) {
    return ReadRequest(FunctionCode::ControllerRegisters, reg, length);
}

HostReport ControllerWrite(uint16_t reg, uint16_t value) {
    return WriteValueRequest<uint16_t>(FunctionCode::ControllerRegisters, reg, value);
}

HostReport ProgramWrite(const RegisterWrite& w) {
    const uint8_t fc =
        w.synthesiser ? FunctionCode::SynthesiserRegisters : FunctionCode::ControllerRegisters;
    return w.bytes == 4 ? WriteValueRequest<uint32_t>(fc, w.reg, w.value)
                        : WriteValueRequest<uint16_t>(fc, w.reg, static_cast<uint16_t>(w.value));
}

// Firmware from this revision on raises the playback-ended interrupt; older firmware is polled.
constexpr int kFirstInterruptRevision = 47;
constexpr uint32_t kPlaybackEndedBit = 0x1;
constexpr int kPlaybackEndedInterrupt = 0;
constexpr auto kPollPeriod = std::chrono::milliseconds(250);
// PlaybackFinished's parameter when the connection went before the end was seen: the
// controller may still be playing.
constexpr int kEndNotSeen = -1;
constexpr int kForcedStop = 1;
constexpr int kAlternateStart = 1;

// Why Play gives up on a write the unit did not take; nothing for one it took.
const char* NotTaken(ReplyKind reply, const char* refused, const char* failed) {
    switch (reply) {
        case ReplyKind::Good:
            return nullptr;
        case ReplyKind::NotGood:
            return refused;
        case ReplyKind::None:
            break;
    }
    return failed;
}

int SaturatedInt(unsigned long long n) {
    return n > static_cast<unsigned long long>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

}  // namespace

struct ImagePlayer::Impl {
    // The controller's end-of-playback interrupt. Only the one-int form carries it; the other
    // forms of message event 10 belong to other interrupt types.
    class EndListener final : public IEventHandler {
      public:
        explicit EndListener(Impl& impl) : impl_(impl) {}
        using IEventHandler::EventAction;
        void EventAction(void*, const int event, const int param) override {
            if (event != MessageEvent::ControllerInterrupt) return;
            if ((param >> 16) != kPlaybackEndedInterrupt) return;
            // Another unit's report: the connection is open to that unit, not this player's.
            if (!impl_.connection->IsOpenTo(impl_.port)) return;
            impl_.MarkEnded();
        }

      private:
        Impl& impl_;
    };

    // What a queued read asks for.
    enum class ReadKind { Progress, Status };

    Impl(ImagePlayer& owner, NyxSystem& sys, const std::array<uint8_t, 16>& id, int pointCount,
         Frequency clockHz, int divider, ImagePlayer::PlayConfiguration& cfg)
        : player(owner),
          system(sys),
          connection(sys.GetConnection()),
          port(sys.GetPort()),
          uuid(id),
          points(pointCount),
          clock(clockHz),
          externalDivider(divider),
          config(cfg),
          endListener(*this) {
        // Read once: a download that installs a new controller description meanwhile must not
        // race the connection's threads that use these.
        const NyxController& controller = system.GetController();
        controllerValid = controller.IsValid();
        synthesiserValid = system.GetSynthesiser().IsValid();
        revision = controller.GetVersion().revision;
        major = controller.GetVersion().major;
        const NyxController::Capabilities caps = controller.GetCapabilities();
        fastTransfer = caps.FastTransfer;
        maxImageSize = caps.MaxImageSize;
        simultaneousPlayback = caps.SimultaneousPlayback;

        running = true;
        monitor = std::thread([this] { MonitorWorker(); });
        receiver = std::make_unique<ResponseReceiver>(
            connection, [this](int messageId, ResponseOutcome outcome) {
                OnOutcome(messageId, outcome);
            });
        if (connection != nullptr && RaisesEndInterrupt()) {
            connection->MessageEventSubscribe(MessageEvent::ControllerInterrupt, &endListener);
        }
    }

    // May run on the event thread, from one of this player's handlers: nothing here waits for
    // that thread, and the relay lets it finish the handler on its own.
    ~Impl() {
        {
            // A Play whose PlaybackStarted raise is under way on another thread finds the
            // player gone once that raise returns, and touches nothing more of it.
            std::lock_guard<std::mutex> lk(life->m);
            life->alive = false;
        }
        {
            std::lock_guard<std::mutex> lk(m);
            running = false;
        }
        cv.notify_all();
        if (monitor.joinable()) monitor.join();
        if (connection != nullptr && RaisesEndInterrupt()) {
            connection->MessageEventUnsubscribe(MessageEvent::ControllerInterrupt, &endListener);
        }
        receiver.reset();
        // This player's listeners are gone with it; the bit stays while others need it.
        int claims = 0;
        for (const auto& [id, n] : finishedHandlers) claims += n;
        if (claims > 0) InterruptMaskClaims::Release(connection, port, kPlaybackEndedBit, claims);
        relay.Stop();
    }

    bool RaisesEndInterrupt() const { return revision >= kFirstInterruptRevision; }

    // A fall is remembered until the monitor has reported it, however soon after the start it
    // comes (even before the monitor saw the playback begin). Whichever of the interrupt, a
    // status read or the lost connection tells first ends the playback; the others find it
    // ended.
    void MarkEnded() {
        {
            std::lock_guard<std::mutex> lk(m);
            EndLocked(0);
        }
        cv.notify_one();
    }

    // The playback is over for the player before its end is raised, so that a handler may play
    // again at once. An end found while Play still raises PlaybackStarted is queued by Play
    // once that raise has returned: no handler hears an end before its start.
    void EndLocked(int value) {
        if (!playing) return;
        playing = false;
        if (starting) {
            deferredEnd = value;
            return;
        }
        PostEndLocked(value);
    }

    // Under m, so that nothing of this playback is queued behind its end.
    void PostEndLocked(int value) {
        if (value == kEndNotSeen) {
            NYX_LOG(warning) << "Image Playback Finished: connection lost, end not seen";
        } else {
            NYX_LOG(info) << "Image Playback Finished";
        }
        endQueued = true;
        relay.PostEnd([this, value] { RaiseEnd(value); });
    }

    // On the event thread. The player stays busy until its end is being raised, so that a
    // start from another thread never raises its PlaybackStarted before the end queued ahead of
    // it has reached the handlers; a handler of the end may play again at once.
    void RaiseEnd(int value) {
        {
            std::lock_guard<std::mutex> lk(m);
            endQueued = false;
        }
        trigger.Trigger(this, ImagePlayerEvent::PlaybackFinished, value);
    }

    // Whether the end comes by interrupt, so that status reads are only its backstop: the unit
    // took the mask bit that enables it (a listener of this unit asked for it, and the request
    // was not refused, flagged or left unanswered). Asked anew at every look, so that a bit the
    // unit turns out not to have taken hands the end to the status reads.
    bool EndsByInterrupt() const {
        return RaisesEndInterrupt() && connection != nullptr && connection->HasInterruptPath() &&
               InterruptMaskClaims::Taken(connection, port, kPlaybackEndedBit);
    }

    // Status reads while playing: every 250 ms where no end interrupt can come, else now and
    // then, as the backstop of an interrupt that was lost on the way. Where the interrupt path
    // goes away during playback, the faster polls take over.
    std::chrono::steady_clock::duration PollInterval() const {
        return EndsByInterrupt() ? std::chrono::steady_clock::duration(EndBackstop::Interval())
                                 : std::chrono::steady_clock::duration(kPollPeriod);
    }

    void OnOutcome(int messageId, ResponseOutcome outcome) {
        ReadKind kind;
        uint64_t askedIn = 0;  // the playback a progress read was sent for
        {
            std::lock_guard<std::mutex> lk(m);
            if (auto it = progressReads.find(messageId); it != progressReads.end()) {
                kind = ReadKind::Progress;
                askedIn = it->second;
                progressReads.erase(it);
            } else if (auto st = statusReads.find(messageId); st != statusReads.end()) {
                kind = ReadKind::Status;
                askedIn = st->second;
                statusReads.erase(st);
            } else {
                return;
            }
        }
        // Only a good reply with the bytes asked for carries a value worth reporting; bytes
        // beyond them are not the value's.
        const std::size_t wanted = kind == ReadKind::Progress && fastTransfer ? 4 : 2;
        const auto payload = outcome == ResponseOutcome::Answered
                                 ? TakePayloadAtLeast(connection, messageId, wanted)
                                 : std::nullopt;
        if (!payload) {
            // A progress request that returned true gives no value: said once, here.
            if (kind == ReadKind::Progress)
                NYX_LOG(error) << "Image Progress (message " << messageId
                               << ") gives no value, its reply "
                               << ReplyFault(connection, messageId);
            return;
        }
        const uint32_t value =
            wanted == 4 ? FromBytes<uint32_t>(*payload) : FromBytes<uint16_t>(*payload);

        if (kind == ReadKind::Progress) {
            std::lock_guard<std::mutex> lk(m);
            // A reply that comes once its playback has ended belongs to no playback any more:
            // its end is already on its way, and nothing of a playback comes after its end.
            if (askedIn != playback || !playing) return;
            lastProgress = static_cast<int>(value);
            // One raise at most waits at a time (later values merge into it), so none is dropped.
            // It answers a request call: a progress request under way holds it back as an end.
            if (!progressPosted) {
                progressPosted = true;
                relay.PostEnd([this] { RaiseProgress(); });
            }
            return;
        }
        {
            std::lock_guard<std::mutex> lk(m);
            // The unit answers in request order, so only a read sent once the start command was
            // answered tells about this playback.
            if (askedIn != playback || !started || !playing) return;
            if ((value & Status::Playing) != 0) {
                seenPlaying = true;
                return;
            }
            // Where the interrupt tells the end, an idle controller that no read has yet shown
            // playing this image may be waiting for its trigger: only an end after it was seen
            // playing is the backstop's to report.
            if (EndsByInterrupt() && !seenPlaying) return;
            EndLocked(0);
        }
        cv.notify_one();
    }

    // Sends a read and queues its id; the mutex must not be held. A read counts for the
    // playback it was sent in only.
    bool SendTrackedRead(const HostReport& request, ReadKind kind, uint64_t forPlayback) {
        receiver->BeginBatch();
        const int id = connection->SendMsg(request);
        if (id > 0) {
            {
                std::lock_guard<std::mutex> lk(m);
                (kind == ReadKind::Progress ? progressReads : statusReads)[id] = forPlayback;
            }
            receiver->Track(id);
        }
        receiver->EndBatch();
        return id > 0;
    }

    void MonitorWorker() {
        std::unique_lock<std::mutex> lk(m);
        auto lastPoll = std::chrono::steady_clock::now();
        while (running) {
            // Wakes at least every 250 ms, so that a connection lost during playback is seen
            // soon also while the status is read only seconds apart.
            const auto wake =
                std::min(lastPoll + PollInterval(), std::chrono::steady_clock::now() + kPollPeriod);
            cv.wait_until(lk, wake, [this] { return !running; });
            if (!running) break;

            // Only a playback whose start the controller accepted is watched.
            if (!playing || !started) {
                lastPoll = std::chrono::steady_clock::now();
            } else if (!connection->IsOpen() ||
                       ConnectionOpenings::Count(connection) != opening) {
                // Closed, or closed and opened again since the start: what the unit reported
                // meanwhile is lost, and the link may lead to another unit now.
                EndLocked(kEndNotSeen);
            } else if (std::chrono::steady_clock::now() >= lastPoll + PollInterval()) {
                const uint64_t current = playback;
                lk.unlock();
                const bool sent = SendTrackedRead(ControllerRead(Register::Status, 2),
                                                  ReadKind::Status, current);
                lk.lock();
                // An open connection refuses a request only when it can carry nothing more.
                if (!sent) EndLocked(kEndNotSeen);
                lastPoll = std::chrono::steady_clock::now();
            }
        }
    }

    // On the event thread. Progress is taken when it is raised: values that arrive while a
    // handler still runs merge into the latest. Nothing of the player is touched once the
    // event is raised: a handler may destroy it.
    void RaiseProgress() {
        int value;
        {
            std::lock_guard<std::mutex> lk(m);
            value = lastProgress;
            lastProgress = -1;
            progressPosted = false;
        }
        if (value != -1) trigger.Trigger(this, ImagePlayerEvent::Progress, value);
    }

    bool Send(const HostReport& request) { return connection->SendMsg(request) != -1; }

    // Each write is followed to its answer before the next goes out: a playback started on
    // settings the unit did not take would play something else than asked, and nothing is sent
    // after the first write it did not take.
    ReplyKind ProgramPlayback() {
        ProgramInputs in;
        in.fastTransfer = fastTransfer;
        in.clockHz = static_cast<double>(clock);
        in.externalDivider = externalDivider;
        in.clockDivider =
            FrequencyToClockDivider(system, clock, UsesFastClock(fastTransfer, in.clockHz));
        for (const RegisterWrite& w : BuildProgram(config, in)) {
            const ReplyKind reply = ExchangeReply(connection, ProgramWrite(w));
            if (reply != ReplyKind::Good) return reply;
        }
        return ReplyKind::Good;
    }

    // Play's refusal: logged, and the player idle again. An end found meanwhile belonged to
    // no playback of this player (the start never went through), so it is not raised.
    bool Refuse(const char* reason) {
        {
            std::lock_guard<std::mutex> lk(m);
            starting = false;
            playing = false;
            started = false;
            seenPlaying = false;
            deferredEnd.reset();
        }
        NYX_LOG(error) << "Image Playback Start Failed: " << reason;
        return false;
    }

    bool Play(int startMode) {
        if (!controllerValid || !synthesiserValid || connection == nullptr) {
            NYX_LOG(error) << "Image Playback Start Failed: no identified controller and "
                              "synthesiser";
            return false;
        }
        if (!connection->IsOpen()) {
            NYX_LOG(error) << "Image Playback Start Failed: the system is not connected";
            return false;
        }
        if (OnReadingThread(connection)) {
            NYX_LOG(error) << "Image Playback Start Failed: " << kReadingThreadRefusal;
            return false;
        }
        {
            // One start at a time, and none while a playback of this player runs: from here
            // until PlaybackStarted has been raised the player counts as busy.
            std::lock_guard<std::mutex> lk(m);
            if (playing || starting || endQueued) {
                NYX_LOG(error) << "Image Playback Start Failed: Already playing back";
                return false;
            }
            starting = true;
        }

        // A status that cannot be read in good order counts as idle.
        const uint16_t status =
            FetchWord(connection, ControllerRead(Register::Status, 2)).value_or(0);
        if ((status & Status::Playing) != 0) return Refuse("Already playing back");
        if ((status & Status::Downloading) != 0 && !simultaneousPlayback) {
            return Refuse("Simultaneous playback/download not supported");
        }
        if (!fastTransfer) {
            // The UUID is the reply's first 16 bytes.
            const auto stored = FetchPayloadAtLeast(
                connection, ControllerRead(Register::ImageUuid, kUuidBytes), kUuidBytes);
            if (!stored) return Refuse("Couldn't read back UUID");
            if (!std::equal(stored->begin(), stored->begin() + kUuidBytes, uuid.begin())) {
                return Refuse("UUID Mismatch");
            }
        }
        if (const char* why = NotTaken(ProgramPlayback(), "Playback Programming Refused",
                                       "Playback Programming Failed")) {
            return Refuse(why);
        }

        // Playing from before the first start request on: an end reported while Play is still
        // running is then a fall like any other. Status reads count only once the controller
        // has accepted the start command.
        {
            std::lock_guard<std::mutex> lk(m);
            playing = true;
            started = false;
            seenPlaying = false;
            opening = ConnectionOpenings::Count(connection);
            ++playback;
        }

        if (fastTransfer) {
            const HostReport start = WriteRequest(FunctionCode::ImagePlayback, PlaybackOp::Start,
                                                  PlayRequestPayload(uuid, config, major));
            if (!Exchanged(connection, start)) return Refuse("Unable to start DMA");
            const int length = std::min(points, maxImageSize);
            const ReplyKind lengthReply = ExchangeReply(
                connection, WriteValueRequest<int32_t>(FunctionCode::ControllerRegisters,
                                                       Register::ImagePoints, length));
            if (const char* why = NotTaken(lengthReply, "Image Length Program Refused",
                                           "Image Length Program Failed")) {
                return Refuse(why);
            }
        }
        const uint16_t command =
            startMode == kAlternateStart ? Command::StartAlternate : Command::Start;
        // Only a start the controller accepted plays: a refused, flagged or unanswered one would
        // leave the player waiting for an end that never comes.
        const ReplyKind startReply =
            ExchangeReply(connection, ControllerWrite(Register::PlaybackControl, command));
        if (const char* why = NotTaken(startReply, "Play Command Refused", "Play Command Failed")) {
            return Refuse(why);
        }
        {
            std::lock_guard<std::mutex> lk(m);
            started = true;
        }
        cv.notify_one();
        NYX_LOG(info) << "Image Playback Start request sent";

        // A handler may destroy the player, here or on the event thread: what follows the raise
        // then touches nothing of it.
        const std::shared_ptr<Life> alive = life;
        struct Started {
            Impl& impl;
            const std::shared_ptr<Life>& life;
            ~Started() {
                std::lock_guard<std::mutex> g(life->m);
                if (life->alive) impl.StartRaised();
            }
        } started{*this, alive};
        trigger.Trigger(&player, ImagePlayerEvent::PlaybackStarted, 0);
        return true;
    }

    // PlaybackStarted has been raised: the end of this playback, if it came meanwhile, is
    // queued now.
    void StartRaised() {
        std::lock_guard<std::mutex> lk(m);
        starting = false;
        if (deferredEnd) {
            PostEndLocked(*deferredEnd);
            deferredEnd.reset();
        }
    }

    bool RequestProgress() {
        // The value may come before this call returns, and a handler that hears it may destroy
        // the player: it is raised only once the hold, this call's last act, has gone.
        const EventRelay::Hold hold = relay.HoldEnds();
        const auto refuse = [](const char* why) {
            NYX_LOG(error) << "Image Progress request not sent, " << why;
            return false;
        };
        if (!controllerValid || connection == nullptr)
            return refuse("no identified controller or no connection");
        uint64_t current;
        {
            std::lock_guard<std::mutex> lk(m);
            if (!playing) {
                // A program may poll on a timer between playbacks: that is no error.
                NYX_LOG(warning)
                    << "Image Progress request not sent, no playback of this player is under way";
                return false;
            }
            current = playback;
        }
        const HostReport read = fastTransfer ? ControllerRead(Register::FastProgress, 4)
                                             : ControllerRead(Register::Progress, 2);
        if (!SendTrackedRead(read, ReadKind::Progress, current))
            return refuse("the connection took no request");
        NYX_LOG(info) << "Image Progress request sent";
        return true;
    }

    bool Stop(int stopMode) {
        const auto refuse = [](const char* why) {
            NYX_LOG(error) << "Image Playback Stop not sent, " << why;
            return false;
        };
        if (!controllerValid || !synthesiserValid || connection == nullptr)
            return refuse("no identified controller and synthesiser or no connection");
        constexpr const char* kNotTaken = "the connection took no request";
        if (stopMode != kForcedStop) {
            NYX_LOG(info) << "Image Playback Graceful Stop request sent";
            return Send(ControllerWrite(Register::PlaybackControl, Command::GracefulStop)) ||
                   refuse(kNotTaken);
        }
        NYX_LOG(info) << "Image Playback Force Stop request sent";
        if (!Send(ControllerWrite(Register::PlaybackControl, Command::ForceStop)))
            return refuse(kNotTaken);
        if (fastTransfer) {
            if (!Send(WriteRequest(FunctionCode::SequencePlayback, PlaybackOp::Stop)) ||
                !Send(WriteRequest(FunctionCode::ImagePlayback, PlaybackOp::Stop))) {
                return refuse(kNotTaken);
            }
        }
        return true;
    }

    void Subscribe(int event, IEventHandler* handler) {
        trigger.Subscribe(event, handler);
        if (event != ImagePlayerEvent::PlaybackFinished || handler == nullptr) return;
        {
            std::lock_guard<std::mutex> lk(m);
            ++finishedHandlers[handler->GetId()];
        }
        InterruptMaskClaims::Claim(connection, port, kPlaybackEndedBit, RaisesEndInterrupt());
    }

    void Unsubscribe(int event, IEventHandler* handler) {
        trigger.Unsubscribe(event, handler);
        if (event != ImagePlayerEvent::PlaybackFinished) return;
        int removed = 0;
        if (handler != nullptr) {
            std::lock_guard<std::mutex> lk(m);
            auto it = finishedHandlers.find(handler->GetId());
            if (it != finishedHandlers.end()) {
                removed = it->second;
                finishedHandlers.erase(it);
            }
        }
        InterruptMaskClaims::Release(connection, port, kPlaybackEndedBit, removed);
    }

    ImagePlayer& player;
    NyxSystem& system;
    IConnectionManager* const connection;
    const std::string port;  // the unit's, as its system names it
    const std::array<uint8_t, 16> uuid;
    const int points;
    const Frequency clock;
    const int externalDivider;
    ImagePlayer::PlayConfiguration& config;

    bool controllerValid = false;
    bool synthesiserValid = false;
    int revision = 0;
    int major = 0;
    bool fastTransfer = false;
    int maxImageSize = 0;
    bool simultaneousPlayback = false;

    ImagePlayerEventTrigger trigger;
    std::atomic<bool> running{false};
    std::mutex m;
    std::condition_variable cv;
    // Whether the player is still there, for a Play whose PlaybackStarted raise outlives it.
    struct Life {
        std::mutex m;
        bool alive = true;
    };
    const std::shared_ptr<Life> life = std::make_shared<Life>();
    // Guarded by m. Read id -> the playback it asks about.
    std::map<int, uint64_t> statusReads;
    std::map<int, uint64_t> progressReads;
    int lastProgress = -1;
    bool progressPosted = false;  // a raise of the waiting progress value is on its way
    bool playing = false;
    bool endQueued = false;  // an end waits on the event thread for its raise
    bool starting = false;  // a Play is under way, up to the return of its PlaybackStarted raise
    uint64_t playback = 0;  // counts the playbacks started
    std::optional<int> deferredEnd;  // an end found while its start was being raised
    bool started = false;  // the controller accepted this playback's start command
    bool seenPlaying = false;  // a status read of this playback showed the controller playing
    uint64_t opening = 0;      // the connection's opening this playback started on
    std::map<int, int> finishedHandlers;  // handler id -> subscriptions to PlaybackFinished

    EndListener endListener;
    // Raises Progress and PlaybackFinished on a thread of the player's, in the order found.
    EventRelay relay;
    std::thread monitor;
    std::unique_ptr<ResponseReceiver> receiver;
};

ImagePlayer::ImagePlayer(NyxSystem& system, const Image& image)
    : ImagePlayer(system, image, PlayConfiguration()) {}

ImagePlayer::ImagePlayer(NyxSystem& system, const Image& image, const PlayConfiguration& config)
    : config_(config),
      p_(std::make_unique<Impl>(*this, system, image.GetUUID(), SaturatedInt(image.Size()),
                                image.GetIntOsc(), image.GetClkDiv(), config_)) {}

ImagePlayer::ImagePlayer(NyxSystem& system, const ImageTableEntry& entry, const Frequency& clock)
    : ImagePlayer(system, entry, PlayConfiguration(), clock) {}

ImagePlayer::ImagePlayer(NyxSystem& system, const ImageTableEntry& entry, int externalDivider)
    : ImagePlayer(system, entry, PlayConfiguration(), externalDivider) {}

ImagePlayer::ImagePlayer(NyxSystem& system, const ImageTableEntry& entry,
                         const PlayConfiguration& config, const Frequency& clock)
    : config_(config),
      p_(std::make_unique<Impl>(*this, system, entry.GetUUID(), SaturatedInt(entry.GetPoints()),
                                clock, 1, config_)) {}

ImagePlayer::ImagePlayer(NyxSystem& system, const ImageTableEntry& entry,
                         const PlayConfiguration& config, int externalDivider)
    : config_(config),
      p_(std::make_unique<Impl>(*this, system, entry.GetUUID(), SaturatedInt(entry.GetPoints()),
                                kHz(1.0), externalDivider, config_)) {}

ImagePlayer::~ImagePlayer() = default;

bool ImagePlayer::Play(int startMode) {
    if (RefusedForAnotherUnit(p_->system, "Image Playback Start")) return false;
    return p_->Play(startMode);
}

bool ImagePlayer::RequestProgress() {
    if (RefusedForAnotherUnit(p_->system, "Image Progress request")) return false;
    return p_->RequestProgress();
}

bool ImagePlayer::Stop(int stopMode) {
    if (RefusedForAnotherUnit(p_->system, "Image Playback Stop")) return false;
    return p_->Stop(stopMode);
}

void ImagePlayer::SetDelay(const Duration& delay) {
    config_.Delay = DelayUnits(delay.count());
    config_.TriggerMode = 0;
}

void ImagePlayer::Subscribe(int event, IEventHandler* handler) {
    p_->Subscribe(event, handler);
}

void ImagePlayer::Unsubscribe(int event, IEventHandler* handler) {
    p_->Unsubscribe(event, handler);
}

}  // namespace Nyx
