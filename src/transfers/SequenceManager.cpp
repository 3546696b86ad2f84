#include "nyx/transfers/SequenceManager.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connection/exchange/EventRelay.h"
#include "connection/exchange/OpenUnit.h"
#include "connection/exchange/ReadingThread.h"
#include "connection/exchange/Exchange.h"
#include "nyx/messages/FunctionCodes.h"
#include "connection/exchange/Request.h"
#include "messages/privateutil.h"
#include "nyx/connection/IConnectionManager.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/data/ImageSequence.h"
#include "nyx/messages/EventTriggers.h"
#include "nyx/messages/IEventHandler.h"
#include "nyx/messages/MessageEventTrigger.h"
#include "nyx/types/ByteHelpers.h"
#include "connection/InterruptMaskClaims.h"
#include "transfers/PlayingWatch.h"
#include "transfers/SequenceRequests.h"

namespace Nyx {

namespace {

using Uuid = std::array<uint8_t, 16>;

// Controllers from this revision on raise the sequence interrupts and take sequence playback;
// the mask bits that enable them exist from kFirstMaskRevision on.
constexpr int kFirstInterruptRevision = 47;
constexpr int kFirstMaskRevision = 38;
constexpr int kForced = 1;
// SequenceFinished's parameter when the connection went before the end was seen.
constexpr int kEndNotSeen = -1;

namespace Interrupt {
constexpr int Started = 1;
constexpr int Finished = 2;
constexpr int Error = 3;
constexpr int Tone = 5;
}  // namespace Interrupt

// The interrupt whose mask bit each interrupt event owns.
std::optional<int> InterruptOf(int event) {
    switch (event) {
        case SequenceEvent::SequenceStart:
            return Interrupt::Started;
        case SequenceEvent::SequenceFinished:
            return Interrupt::Finished;
        case SequenceEvent::SequenceError:
            return Interrupt::Error;
        case SequenceEvent::ToneEntry:
            return Interrupt::Tone;
        default:
            return std::nullopt;
    }
}

uint32_t MaskBit(int event) {
    const auto type = InterruptOf(event);
    return type ? (1u << *type) : 0u;
}

constexpr uint32_t Bit(int interrupt) {
    return 1u << interrupt;
}

void Append(std::vector<uint8_t>& out, const Uuid& uuid) {
    out.insert(out.end(), uuid.begin(), uuid.end());
}

template <typename T>
void AppendValue(std::vector<uint8_t>& out, T value) {
    const std::vector<uint8_t> b = ToBytes<T>(value);
    out.insert(out.end(), b.begin(), b.end());
}

}  // namespace

struct SequenceManager::Impl {
    // Turns the controller's sequence interrupts into the manager's events. It runs on the
    // connection's parser thread, so it only posts them: they are raised on the manager's event
    // thread, where a handler may call the kit (the obvious one: start the next queue).
    class Receiver final : public IEventHandler {
      public:
        explicit Receiver(Impl& impl) : impl_(impl) {}
        using IEventHandler::EventAction;
        void EventAction(void*, const int event, const int param) override {
            if (event != MessageEvent::ControllerInterrupt) return;
            // Another unit's report: the connection is open to that unit, not this manager's.
            if (!impl_.OfOpenUnit()) return;
            const int type = (param >> 16) & 0xFFFF;
            const int value = param & 0xFFFF;
            switch (type) {
                case Interrupt::Finished:
                    if (!impl_.watch.EndReported()) {
                        NYX_LOG(debug) << "Sequence Finished interrupt after the status had "
                                          "shown the end: not reported again";
                        impl_.LateEndReported();
                        break;
                    }
                    NYX_LOG(debug) << "Sequence Finished Event Trigger";
                    impl_.RaiseEnd(value, EndTold::ByReport);
                    break;
                case Interrupt::Error:
                    // The unit has spoken about this playback: should the error have ended it,
                    // the backstop does not report that end a second time.
                    impl_.watch.ErrorReported();
                    impl_.RaiseError(value);
                    break;
                case Interrupt::Tone:
                    // Only tone entries may go when the handlers fall behind: the start, the
                    // end and the errors are raised whatever the backlog, and the end was
                    // marked reported above on that promise.
                    impl_.RaiseTone(value);
                    break;
                default:
                    break;
            }
        }
        // Reports of 5 bytes or more arrive in this form; only the start carries that many.
        void EventAction(void*, const int event, const int param,
                         std::vector<uint8_t> bytes) override {
            if (event != MessageEvent::ControllerInterrupt) return;
            if (((param >> 16) & 0xFFFF) != Interrupt::Started) return;
            if (!impl_.OfOpenUnit()) return;
            impl_.watch.Started();
            NYX_LOG(info) << "Sequence Start Event Trigger";
            impl_.RaiseStart(std::move(bytes));
        }

      private:
        Impl& impl_;
    };

    explicit Impl(NyxSystem& sys)
        : system(sys),
          connection(sys.GetConnection()),
          port(sys.GetPort()),
          receiver(*this),
          watch(
              connection, [this](PlayingWatch::End end) { EndedUnreported(end); },
              [this] { return EndCanBeTold(); }) {
        const NyxController& controller = system.GetController();
        controllerValid = controller.IsValid() && connection != nullptr;
        synthesiserValid = system.GetSynthesiser().IsValid();
        revision = controller.GetVersion().revision;
        fastTransfer = controller.GetCapabilities().FastTransfer;
        if (connection != nullptr && RaisesInterrupts()) {
            connection->MessageEventSubscribe(MessageEvent::ControllerInterrupt, &receiver);
        }
    }

    // May run on the event thread, from one of this manager's handlers: nothing here waits for
    // that thread, and the relay lets it finish the handler on its own.
    ~Impl() {
        {
            // A StartQueue still waiting for its reply on another thread finds the manager gone.
            std::lock_guard<std::mutex> lk(life->m);
            life->alive = false;
        }
        watch.Stop();
        if (connection != nullptr && RaisesInterrupts()) {
            connection->MessageEventUnsubscribe(MessageEvent::ControllerInterrupt, &receiver);
        }
        // This manager's listeners go with it; a bit stays set while another object needs it.
        std::map<uint32_t, int> byBit;
        for (const auto& [key, n] : claims) byBit[MaskBit(key.first)] += n;
        for (const auto& [bit, n] : byBit) InterruptMaskClaims::Release(connection, port, bit, n);
        relay.Stop();
    }

    void Raise(int event, int value, EventRelay::Backlog backlog = EventRelay::Backlog::Keep) {
        relay.Raise(trigger, this, event, value, backlog);
    }

    // How an end was told: by the unit's end report, or without one (the status, a lost
    // connection).
    enum class EndTold { ByReport, Unreported };

    // The playback is over for the manager before its end is raised, so that a handler of the
    // end may start the next queue at once. Queued under the lock that StartQueue tests, so that
    // the next playback's events come after this end.
    //
    // Each sequence of a queue is a playback of its own, and what the unit reports after an end
    // belongs to the next one, which begins with its start: the unit's start report, or a
    // StartQueue. Until then tone entries and errors are none of a playback's. Where the unit
    // sends no start reports (no listener of this unit has their bit), a report that follows an
    // end report on the unit's ordered stream can only be the next sequence's, so it counts;
    // an end told without a report leaves the ended playback's own tones still to come, until its
    // late end report or the next start.
    void RaiseEnd(int value, EndTold told) {
        std::lock_guard<std::mutex> lk(m);
        playing = false;
        betweenPlaybacks = told == EndTold::Unreported || StartsReported();
        relay.RaiseEnd(trigger, this, SequenceEvent::SequenceFinished, value);
    }

    // The end report of a playback whose end the status told already: what follows it on the
    // unit's stream is the next sequence's, where no start report will say so.
    void LateEndReported() {
        std::lock_guard<std::mutex> lk(m);
        if (!StartsReported()) betweenPlaybacks = false;
    }

    // Under the lock that RaiseEnd takes, so that everything the unit reported before the start
    // is queued before it.
    void RaiseStart(std::vector<uint8_t> bytes) {
        std::lock_guard<std::mutex> lk(m);
        betweenPlaybacks = false;
        relay.Raise(trigger, this, SequenceEvent::SequenceStart, 0, std::move(bytes));
    }

    // Under the lock that RaiseEnd takes, so that a tone entry is either queued before the end
    // or dropped once it has been told.
    void RaiseTone(int value) {
        NYX_LOG(debug) << "Sequence Tone Entry Event Trigger";
        std::lock_guard<std::mutex> lk(m);
        if (betweenPlaybacks) return;
        relay.Raise(trigger, this, SequenceEvent::ToneEntry, value, EventRelay::Backlog::MayDrop);
    }

    // The controller may have stopped on its error, and the status no longer reports that end
    // (see PlayingWatch::ErrorReported): a start is not refused for a playback that may be over.
    // Nothing of a playback comes after its end: an error the unit reports then is logged only.
    void RaiseError(int value) {
        std::lock_guard<std::mutex> lk(m);
        if (betweenPlaybacks) {
            NYX_LOG(warning) << "Sequence Error " << value
                             << " reported after the end of the playback: not raised";
            return;
        }
        NYX_LOG(debug) << "Sequence Error Event Trigger";
        playing = false;
        relay.Raise(trigger, this, SequenceEvent::SequenceError, value);
    }

    // Whether this manager's unit is the one its connection has open: reports of another unit
    // are none of this manager's.
    bool OfOpenUnit() const { return connection->IsOpenTo(port); }
    // Whether the end of a playback can be told: its report reaches this connection, and the
    // unit took the report's mask bit (a listener of this unit asked for it, and the request was
    // not refused, flagged or left unanswered). Where it cannot, the status is read at the
    // polled pace.
    bool EndCanBeTold() const { return Reported(Interrupt::Finished); }
    // Whether the unit reports the starts of the sequences it plays.
    bool StartsReported() const { return Reported(Interrupt::Started); }
    bool Reported(int interrupt) const {
        return connection->HasInterruptPath() &&
               InterruptMaskClaims::Taken(connection, port, Bit(interrupt));
    }

    // StartQueue's refusal once it has counted as busy.
    bool Refuse(const char* reason) {
        {
            std::lock_guard<std::mutex> lk(m);
            starting = false;
        }
        NYX_LOG(error) << "Sequence Playback failed: " << reason;
        return false;
    }

    // An end of sequence playback that no interrupt reported (lost on the way, or a unit that
    // sends none): the controller's status showed it, or the connection went first.
    void EndedUnreported(PlayingWatch::End end) {
        if (end == PlayingWatch::End::ConnectionLost) {
            NYX_LOG(warning) << "Sequence Finished: connection lost, end not seen";
            RaiseEnd(kEndNotSeen, EndTold::Unreported);
            return;
        }
        NYX_LOG(debug) << "Sequence Finished (controller status)";
        RaiseEnd(0, EndTold::Unreported);
    }

    bool RaisesInterrupts() const { return revision >= kFirstInterruptRevision; }
    // Whether the playback requests may be sent; otherwise false, after one line saying why.
    bool CanPlay(const char* call) const {
        if (controllerValid && synthesiserValid && fastTransfer) return true;
        NYX_LOG(error) << call << " not sent: "
                       << (controllerValid && synthesiserValid
                               ? "the controller has no fast transfer"
                               : "no identified controller and synthesiser");
        return false;
    }

    // Each false of these says why in one line.
    bool Send(const HostReport& request) {
        if (!Usable()) return false;
        if (connection->SendMsg(request) != -1) return true;
        NYX_LOG(error) << "Sequence request not sent: the connection took no request";
        return false;
    }
    bool Exchange(const HostReport& request) {
        if (!Usable()) return false;
        if (Exchanged(connection, request)) return true;
        NYX_LOG(error) << "Sequence request failed: the unit did not take it";
        return false;
    }
    bool Usable() const {
        if (!controllerValid) {
            NYX_LOG(error) << "Sequence request not sent: no identified controller";
            return false;
        }
        return !RefusedForAnotherUnit(system, "Sequence request");
    }

    // Whether the manager is still there, for a StartQueue whose playback's handlers destroy it.
    struct Life {
        std::mutex m;
        bool alive = true;
    };
    const std::shared_ptr<Life> life = std::make_shared<Life>();
    NyxSystem& system;
    IConnectionManager* const connection;
    const std::string port;  // the unit's, as its system names it
    bool controllerValid = false;
    bool synthesiserValid = false;
    int revision = 0;
    bool fastTransfer = false;
    SequenceEventTrigger trigger;
    Receiver receiver;
    std::mutex m;
    // Guarded by m: mask claims of this manager, by (event, handler id); a StartQueue under way;
    // a playback it started whose end has not been told.
    std::map<std::pair<int, int>, int> claims;
    bool starting = false;
    bool playing = false;
    // An end has been told and the next playback has not begun: the unit's tone and error
    // reports are none of a playback's (see RaiseEnd).
    bool betweenPlaybacks = false;
    // Raises the interrupt events and the backstop's ends, in the order they were found.
    EventRelay relay;
    // Last: its thread calls into the members above until the destructor stops it.
    PlayingWatch watch;
};

SequenceManager::SequenceManager(NyxSystem& system) : p_(std::make_unique<Impl>(system)) {}

SequenceManager::~SequenceManager() = default;

bool SequenceManager::StartQueue(const PlayConfiguration& config, int startMode) {
    if (RefusedForAnotherUnit(p_->system, "Sequence Playback")) return false;
    if (!p_->controllerValid || !p_->synthesiserValid) {
        NYX_LOG(error) << "Sequence Playback failed: no identified controller and synthesiser";
        return false;
    }
    if (!p_->connection->IsOpen()) {
        NYX_LOG(error) << "Sequence Playback failed: the system is not connected";
        return false;
    }
    if (!p_->RaisesInterrupts()) {
        NYX_LOG(error) << "Sequence Playback failed: Require Controller F/W revision > 46. Yours = "
                       << p_->revision;
        return false;
    }
    if (!p_->fastTransfer) {
        NYX_LOG(error) << "Sequence Playback failed: the controller has no fast transfer";
        return false;
    }
    if (OnReadingThread(p_->connection)) {
        NYX_LOG(error) << "Sequence Playback failed: " << kReadingThreadRefusal;
        return false;
    }
    {
        // One start at a time, and none while a playback this manager started has not ended
        // and its end can still be told.
        std::lock_guard<std::mutex> lk(p_->m);
        if (p_->starting || (p_->playing && p_->EndCanBeTold())) {
            NYX_LOG(error) << "Sequence Playback failed: a playback is already under way";
            return false;
        }
        p_->starting = true;
    }
    // A queue started on a set-up the synthesiser did not take would play on whatever it held.
    switch (ExchangeReply(p_->connection,
                          WriteValueRequest<uint32_t>(FunctionCode::SynthesiserRegisters,
                                                      SynthesiserRegister::PlaybackSetup,
                                                      SequencePlay::kPlaybackSetup))) {
        case ReplyKind::Good:
            break;
        case ReplyKind::NotGood:
            return p_->Refuse("the unit refused the playback set-up");
        case ReplyKind::None:
            return p_->Refuse("the playback set-up was not answered");
    }
    // Watched from before the start request on: an end the unit reports while the start is
    // still under way is then this playback's, and so are its tone entries.
    bool betweenBefore;
    {
        std::lock_guard<std::mutex> lk(p_->m);
        p_->playing = true;
        betweenBefore = p_->betweenPlaybacks;
        p_->betweenPlaybacks = false;
    }
    const PlayingWatch::Previous previous = p_->watch.Arm();
    // The playback's first events may reach a handler that destroys the manager before the
    // start's reply is read: from here on nothing of the manager is touched unless it is still
    // there.
    Impl* const impl = p_.get();
    const std::shared_ptr<Impl::Life> life = impl->life;
    IConnectionManager* const connection = impl->connection;
    // Only a start the controller accepted counts: a refused one plays nothing.
    const bool accepted =
        Exchanged(connection, WriteRequest(FunctionCode::SequencePlayback, SequencePlayOp::Start,
                                           SequencePlay::StartPayload(
                                               config.ClockSource, config.TriggerMode,
                                               config.PolarityA, config.PolarityB, startMode)));
    std::lock_guard<std::mutex> alive(life->m);
    if (!life->alive) return accepted;
    if (!accepted) {
        impl->watch.Refused(previous);
        {
            std::lock_guard<std::mutex> lk(impl->m);
            impl->playing = false;
            impl->betweenPlaybacks = betweenBefore;
        }
        return impl->Refuse("the controller did not accept the start");
    }
    {
        std::lock_guard<std::mutex> lk(impl->m);
        impl->starting = false;
        // Busy until the end is told, where it can be: a unit tells it only with the end
        // interrupt enabled (and the status backstop needs its playing bit), and a queue the unit
        // cannot play answers with an error instead. A start is never refused for a playback whose
        // end no one can hear: one whose bit the unit turns out not to have taken frees the
        // manager too, as the busy test asks again.
        if (impl->playing) impl->playing = impl->EndCanBeTold();
    }
    NYX_LOG(info) << "Sequence Queue started";
    return true;
}

void SequenceManager::PlayRequest1() {
    p_->Send(WriteRequest(FunctionCode::SequencePlayback, SequencePlayOp::Request1));
}

bool SequenceManager::Stop(int mode) {
    if (!p_->CanPlay("Sequence Stop")) return false;
    NYX_LOG(info) << (mode == kForced ? "Sequence Force Stop request sent"
                                      : "Sequence Graceful Stop request sent");
    if (!p_->Send(WriteRequest(FunctionCode::SequencePlayback, SequencePlayOp::Stop,
                               {static_cast<uint8_t>(mode == kForced ? 0 : 1)})))
        return false;
    // A paused playback that is stopped ends: its status is worth reading again.
    p_->watch.SetPaused(false);
    return true;
}

bool SequenceManager::StopAtEnd() {
    if (!p_->CanPlay("Sequence Stop at End")) return false;
    NYX_LOG(info) << "Sequence Programmed Stop (end of sequence) request sent";
    return p_->Send(WriteRequest(FunctionCode::SequencePlayback, SequencePlayOp::Stop, {2}));
}

bool SequenceManager::Pause(int mode) {
    if (!p_->CanPlay("Sequence Pause")) return false;
    NYX_LOG(info) << (mode == kForced ? "Sequence Immediate Pause request sent"
                                      : "Sequence Pause after Entry request sent");
    if (!p_->Send(WriteRequest(FunctionCode::SequencePlayback, SequencePlayOp::Pause,
                               {static_cast<uint8_t>(mode == kForced ? 0 : 1)})))
        return false;
    p_->watch.SetPaused(true);
    return true;
}

bool SequenceManager::Resume() {
    if (!p_->CanPlay("Sequence Resume")) return false;
    NYX_LOG(info) << "Sequence Resume request sent";
    if (!p_->Send(WriteRequest(FunctionCode::SequencePlayback, SequencePlayOp::Resume)))
        return false;
    p_->watch.SetPaused(false);
    return true;
}

uint16_t SequenceManager::GetQueueCount() {
    if (!p_->controllerValid) return 0xFFFF;
    if (RefusedForAnotherUnit(p_->system, "Sequence queue count")) return 0;
    // The count leads the reply; what a longer one carries after it is not used here.
    const auto bytes = FetchPayloadAtLeast(
        p_->connection, ReadRequest(FunctionCode::Sequences, 0, 2, SequenceContext::Status), 2);
    if (!bytes) return 0;
    return FromLEBytes<uint16_t>(bytes->data());
}

bool SequenceManager::GetQueueEntry(uint16_t index, std::array<uint8_t, 16>& uuid) {
    if (!p_->controllerValid) return false;
    if (RefusedForAnotherUnit(p_->system, "Sequence queue entry")) return false;
    const auto bytes = FetchPayloadAtLeast(
        p_->connection,
        ReadRequest(FunctionCode::Sequences, index, kUuidBytes, SequenceContext::QueueEntry),
        kUuidBytes);
    if (!bytes) return false;
    std::copy(bytes->begin(), bytes->begin() + kUuidBytes, uuid.begin());
    return true;
}

bool SequenceManager::ClearQueue() {
    return p_->Exchange(WriteRequest(FunctionCode::Sequences, 0, {}, SequenceContext::ClearQueue));
}

bool SequenceManager::SequenceRequest4(const ImageSequence& sequence) {
    return SequenceRequest4(sequence.GetUUID());
}

bool SequenceManager::SequenceRequest4(const std::array<uint8_t, 16>& uuid) {
    std::vector<uint8_t> payload;
    Append(payload, uuid);
    return p_->Exchange(WriteRequest(FunctionCode::Sequences, 0, payload, SequenceContext::Request4));
}

bool SequenceManager::UpdateTermination(ImageSequence& sequence, uint8_t action, int value) {
    const Uuid uuid = sequence.GetUUID();
    sequence.OnTermination(action, value);
    return UpdateTermination(uuid, action, value);
}

bool SequenceManager::UpdateTermination(ImageSequence& sequence, uint8_t action,
                                        const ImageSequence* target) {
    if (target == nullptr) return false;
    const Uuid uuid = sequence.GetUUID();
    const Uuid targetUuid = target->GetUUID();
    sequence.OnTermination(action, target);
    return UpdateTermination(uuid, action, targetUuid);
}

bool SequenceManager::UpdateTermination(const std::array<uint8_t, 16>& uuid, uint8_t action,
                                        int value) {
    std::vector<uint8_t> payload;
    Append(payload, uuid);
    payload.push_back(action);
    AppendValue<uint32_t>(payload, static_cast<uint32_t>(value));
    return p_->Send(WriteRequest(FunctionCode::Sequences, 0, payload, SequenceContext::Termination));
}

bool SequenceManager::UpdateTermination(const std::array<uint8_t, 16>& uuid, uint8_t action,
                                        const std::array<uint8_t, 16>& target) {
    std::vector<uint8_t> payload;
    Append(payload, uuid);
    payload.push_back(action);
    AppendValue<uint32_t>(payload, 0);
    Append(payload, target);
    return p_->Send(WriteRequest(FunctionCode::Sequences, 0, payload, SequenceContext::Termination));
}

bool SequenceManager::SequenceRequest9(const ImageSequence& first, const ImageSequence& second) {
    std::vector<uint8_t> payload;
    Append(payload, first.GetUUID());
    Append(payload, second.GetUUID());
    return p_->Send(WriteRequest(FunctionCode::Sequences, 0, payload, SequenceContext::Request9));
}

bool SequenceManager::SequenceRequest10(const ImageSequence& sequence) {
    std::vector<uint8_t> payload;
    Append(payload, sequence.GetUUID());
    return p_->Send(WriteRequest(FunctionCode::Sequences, 0, payload, SequenceContext::Request10));
}

bool SequenceManager::ReadSequenceRecord() {
    if (!p_->controllerValid) return false;
    if (RefusedForAnotherUnit(p_->system, "Sequence record")) return false;
    const auto bytes = FetchPayloadAtLeast(
        p_->connection,
        ReadRequest(FunctionCode::Sequences, 0, SequenceContext::kRecordBytes,
                    SequenceContext::Record),
        SequenceContext::kRecordBytes);
    if (!bytes) return false;
    const uint32_t value = FromLEBytes<uint32_t>(bytes->data() + 1);
    // Raised on the caller's thread: the record answers this call. An end found meanwhile is
    // raised once this raise has returned, even where a handler destroys the manager.
    const EventRelay::Hold hold = p_->relay.HoldEnds();
    p_->trigger.Trigger(p_.get(), SequenceEvent::SequenceRecord, static_cast<int>(value),
                        std::vector<uint8_t>(bytes->begin() + 5,
                                             bytes->begin() + SequenceContext::kRecordBytes));
    return true;
}

void SequenceManager::Subscribe(int event, IEventHandler* handler) {
    p_->trigger.Subscribe(event, handler);
    if (handler == nullptr) return;
    const bool enable = p_->revision >= kFirstMaskRevision && p_->controllerValid;
    const uint32_t bit = MaskBit(event);
    if (bit == 0) {
        // An event without an interrupt still asks for an empty mask, which changes nothing;
        // another unit's manager has nothing to ask of the open unit.
        if (enable && event == SequenceEvent::SequenceRecord) {
            InterruptMaskClaims::Claim(p_->connection, p_->port, 0, true);
        }
        return;
    }
    {
        std::lock_guard<std::mutex> lk(p_->m);
        ++p_->claims[{event, handler->GetId()}];
    }
    InterruptMaskClaims::Claim(p_->connection, p_->port, bit, enable);
}

void SequenceManager::Unsubscribe(int event, IEventHandler* handler) {
    p_->trigger.Unsubscribe(event, handler);
    const uint32_t bit = MaskBit(event);
    if (bit == 0) return;
    int removed = 0;
    if (handler != nullptr) {
        std::lock_guard<std::mutex> lk(p_->m);
        auto it = p_->claims.find({event, handler->GetId()});
        if (it != p_->claims.end()) {
            removed = it->second;
            p_->claims.erase(it);
        }
    }
    InterruptMaskClaims::Release(p_->connection, p_->port, bit, removed);
}

}  // namespace Nyx
