/*
 * Models playback of an image in simulated time: commands start and stop it, and register reads
 * show its progress. Registers passes each request to the plain register handler, then adds live
 * values to a read or acts on a written command. Start works out the point period and the total
 * points and, unless playback is endless, schedules Finish on the unit's timeline. With
 * FastTransfer, a start command needs an image chosen earlier through Play; other controllers take
 * length and repeats from registers.
 */
#include "unitsim/Playback.h"

#include <algorithm>

#include "unitsim/Registers.h"

namespace Nyx::Sim {

namespace {

constexpr uint16_t kPlayingBit = 0x1;
constexpr uint16_t kFastClockBit = 0x8;
constexpr uint16_t kExternalClockBit = 0x4;
constexpr uint16_t kEndlessBit = 0x8;
constexpr uint16_t kStartCommand = 4;
constexpr uint16_t kStartAlternate = 8;
constexpr uint16_t kForceStop = 1;
constexpr uint16_t kGracefulStop = 2;
constexpr uint16_t kSelectAddress = 0;
constexpr std::size_t kShortPlayPayload = 18;
constexpr std::size_t kLongPlayPayload = 20;
constexpr int kRepeatOnce = 0;
constexpr int kRepeatEndless = 2;

// Writes the value's bytes over the part of a read (from register `first` on) that covers the
// register.
void Put(Bytes& bytes, uint16_t first, uint16_t reg, uint32_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        // Registers are two bytes wide and low byte first. Signed arithmetic lets a register
        // before the read come out negative and be skipped. A 4-byte value at register 11 in a
        // 4-byte read from register 10 has offsets 2 to 5, so only its low two bytes are written.
        const long long at = (static_cast<long long>(reg) - first) * 2 + static_cast<long long>(i);
        if (at >= 0 && at < static_cast<long long>(bytes.size())) {
            bytes[static_cast<std::size_t>(at)] = static_cast<uint8_t>(value >> (8 * i));
        }
    }
}

uint64_t CeilDiv(uint64_t a, uint64_t b) {
    return (a + b - 1) / b;
}

// UnitTime counts microseconds. Rounding up keeps an end from falling before the last point: 1500
// ns becomes 2.
UnitTime FromNs(uint64_t ns) {
    return UnitTime(static_cast<UnitTime::rep>(CeilDiv(ns, 1000)));
}

}  // namespace

// Touched only under the unit's lock: by the handlers and timeline actions, which run with it
// held, and by the model's own operations through Unit::WithState.
struct PlaybackModel::State : std::enable_shared_from_this<State> {
    bool playing = false;
    // While set, a start command only arms the playback, and Trigger starts it.
    bool awaitTrigger = false;
    bool armed = false;  // a start waits for its trigger
    int starts = 0;
    uint64_t generation = 0;  // of the playback an end action belongs to

    // What the last play request named (FastTransfer).
    std::optional<Uuid> selected;
    uint32_t selectedPoints = 0;
    uint32_t repeatCount = 0;
    int repeatMode = kRepeatOnce;

    UnitTime startedAt{0};
    // Held in nanoseconds because a fast clock tick of 10 ns is shorter than one UnitTime. This
    // and passPoints are divisors, so Start keeps both at 1 or more.
    uint64_t periodNs = 1000;
    uint64_t passPoints = 1;
    std::optional<uint64_t> totalPoints;  // none: endless
    std::optional<Timeline::Id> endAction;
    std::optional<UnitTime> endsAt;
    uint64_t finalPoints = 0;  // the counter after the end

    Answer Registers(UnitState& s, const Request& r) {
        if (r.read) {
            Answer a = ControllerRegisterHandler(s, r);
            Overlay(s, a.payload, r.addr);
            return a;
        }
        // Bit 0 of the status is the controller's: what other functions of it (a sequence
        // playing) keep there survives the host's write.
        const uint16_t kept =
            s.Space(Fc::ControllerRegisters).Word(PlaybackRegs::Status) & kPlayingBit;
        // The playing bit had to be read before this call, which may overwrite the status.
        Answer a = ControllerRegisterHandler(s, r);
        RegisterSpace& regs = s.Space(Fc::ControllerRegisters);
        // With 0x1 stored and 0x8 written by the host, the status becomes 0x9.
        regs.SetWord(
            PlaybackRegs::Status,
            static_cast<uint16_t>((regs.Word(PlaybackRegs::Status) & ~kPlayingBit) | kept));
        // Acts only on a write that begins at the command register and holds a full word. It comes
        // after the write is stored, so Start reads the registers as the host left them.
        if (r.addr == PlaybackRegs::Command && r.payload.size() >= 2) {
            Command(s, static_cast<uint16_t>(ReadLe(r.payload, 0, 2)));
        }
        return a;
    }

    void Command(UnitState& s, uint16_t command) {
        if (command == kStartCommand || command == kStartAlternate) {
            // A FastTransfer controller plays the image the play request named.
            if (HasFastTransfer(s.config.controllerMagic) && !selected) return;
            if (awaitTrigger) {
                armed = true;
                return;
            }
            Start(s);
        } else if (command == kForceStop) {
            // Drops a start still waiting for its trigger, even when nothing is playing.
            armed = false;
            Finish(s);
        } else if (command == kGracefulStop) {
            armed = false;
            StopAtEndOfPass(s);
        }
    }

    // A start during playback replaces it: the old end is cancelled without Finish, so no ended
    // interrupt is raised for it.
    void Start(UnitState& s) {
        Cancel(s);
        RegisterSpace& regs = s.Space(Fc::ControllerRegisters);
        const bool fast = HasFastTransfer(s.config.controllerMagic);
        const uint16_t mode = regs.Word(PlaybackRegs::Mode);
        uint32_t divider = regs.Word(PlaybackRegs::ClockDivider);
        uint64_t nsPerTick = 1000;  // 1 MHz
        // An external divider of zero is passed over, and the clock bit in the status is looked at
        // instead.
        if (fast && (mode & kExternalClockBit) != 0 && regs.Word(PlaybackRegs::ExternalDivider)) {
            divider = regs.Word(PlaybackRegs::ExternalDivider);
        } else if (fast && (regs.Word(PlaybackRegs::Status) & kFastClockBit) != 0) {
            nsPerTick = 10;  // 100 MHz
        }
        // A divider of 0 counts as 1. A divider of 50 gives 50000 ns per point at 1 MHz and 500 ns
        // at 100 MHz.
        periodNs = std::max<uint64_t>(divider, 1) * nsPerTick;

        int repeat = kRepeatOnce;
        uint32_t count = 0;
        if (fast) {
            passPoints = selectedPoints;
            repeat = repeatMode;
            count = repeatCount;
        } else {
            // The length register holds one less than the number of points: 99 means 100.
            passPoints = static_cast<uint64_t>(regs.Word(PlaybackRegs::Length)) + 1;
            // The high byte of the mode register is the low byte of the count. RepeatHigh at 1 and
            // mode at 0x0200 give 258.
            count = (static_cast<uint32_t>(regs.Word(PlaybackRegs::RepeatHigh)) << 8) | (mode >> 8);
            repeat = (mode & kEndlessBit) != 0 ? kRepeatEndless : (count != 0 ? 1 : kRepeatOnce);
        }
        passPoints = std::max<uint64_t>(passPoints, 1);
        if (repeat == kRepeatEndless) {
            totalPoints.reset();
        } else {
            // The count is the total number of passes. 100 points with a count of 3 make 300
            // points, which at 50000 ns each end after 15 ms.
            const uint64_t passes = repeat == kRepeatOnce ? 1 : std::max<uint32_t>(count, 1);
            totalPoints = passPoints * passes;
        }

        playing = true;
        ++starts;
        // Must change before EndAt, which copies it into the end action.
        ++generation;
        startedAt = s.Now();
        if (totalPoints) EndAt(s, startedAt + FromNs(*totalPoints * periodNs));
    }

    void EndAt(UnitState& s, UnitTime when) {
        Cancel(s);
        // The weak pointer lets the model go away while an end is still on the timeline, and the
        // generation check ignores an end that belongs to an earlier playback.
        std::weak_ptr<State> self = weak_from_this();
        const uint64_t gen = generation;
        endAction = s.timeline.At(when, [self, gen](UnitState& st) {
            auto me = self.lock();
            if (me && me->generation == gen) me->Finish(st);
        });
        endsAt = when;
    }

    void Cancel(UnitState& s) {
        if (endAction) s.timeline.Cancel(*endAction);
        endAction.reset();
        endsAt.reset();
    }

    // Lets the current pass run out. With passes of 5 ms, a stop at 12 ms rounds up to 3 passes
    // and ends at 15 ms; a stop at time 0 still plays one pass.
    void StopAtEndOfPass(UnitState& s) {
        if (!playing) return;
        const uint64_t passNs = passPoints * periodNs;
        const uint64_t elapsedNs = static_cast<uint64_t>((s.Now() - startedAt).count()) * 1000;
        const uint64_t passes = std::max<uint64_t>(1, CeilDiv(elapsedNs, passNs));
        const UnitTime when = startedAt + FromNs(passes * passNs);
        // The end is only ever brought forward. In the last pass the end already scheduled stands.
        if (!totalPoints || passes * passPoints < *totalPoints) EndAt(s, when);
    }

    void Finish(UnitState& s) {
        if (!playing) return;
        // Must come before playing is cleared, since PointsPlayed would then return the previous
        // finalPoints.
        finalPoints = PointsPlayed(s);
        playing = false;
        Cancel(s);
        // Only an enabled interrupt is raised: the end of an earlier playback must not arrive
        // when the host enables the bit for a later one.
        if (s.InterruptEnabled(PlaybackRegs::EndedInterrupt)) s.Raise(PlaybackRegs::EndedInterrupt);
    }

    // After an end the count stays until a new playback starts. The limit is needed because ends
    // are rounded up: 150 points of 10 ns end at 2 microseconds, when 200 periods have passed.
    uint64_t PointsPlayed(const UnitState& s) const {
        if (!playing) return finalPoints;
        const uint64_t elapsedNs = static_cast<uint64_t>((s.Now() - startedAt).count()) * 1000;
        const uint64_t played = elapsedNs / periodNs;
        return totalPoints ? std::min(played, *totalPoints) : played;
    }

    // Registers whose value the controller produces: the playing bit of the status, whatever
    // the host wrote there, and the progress counters.
    void Overlay(const UnitState& s, Bytes& bytes, uint16_t first) const {
        const long long statusAt = (static_cast<long long>(PlaybackRegs::Status) - first) * 2;
        if (statusAt >= 0 && statusAt < static_cast<long long>(bytes.size())) {
            uint8_t& low = bytes[static_cast<std::size_t>(statusAt)];
            // Set while an image plays, or while another function of the controller set it.
            low = static_cast<uint8_t>(low | (playing ? kPlayingBit : 0));
        }
        const uint64_t points = PointsPlayed(s);
        // The short counter shows the low 16 bits, so 70000 points read as 4464. The fast one
        // shows 32 bits across two registers.
        Put(bytes, first, PlaybackRegs::Progress, static_cast<uint32_t>(points & 0xFFFF), 2);
        Put(bytes, first, PlaybackRegs::FastProgress, static_cast<uint32_t>(points), 4);
    }

    // Chooses an image and its repeats but starts nothing. A write to another address clears the
    // choice and leaves a running playback alone.
    Answer Play(UnitState& s, const Request& r) {
        if (r.read) return Answer::Refuse();
        if (r.addr != kSelectAddress) {
            selected.reset();
            return Answer::Ack();
        }
        // Both forms start with the 16-byte uuid and end with the repeat mode. The short one has
        // one byte of repeat count between them, the long one three.
        if (r.payload.size() != kShortPlayPayload && r.payload.size() != kLongPlayPayload) {
            return Answer::Refuse();
        }
        Uuid id{};
        std::copy(r.payload.begin(), r.payload.begin() + id.size(), id.begin());
        const std::optional<TableEntry> entry = FindImage(s, id);
        if (!entry) return Answer::Refuse();
        // Set only once the image is found, so a refused request keeps the earlier choice. The
        // points are copied now, and later table changes do not affect them.
        selected = id;
        selectedPoints = entry->points;
        repeatCount = r.payload[16];
        if (r.payload.size() == kLongPlayPayload) {
            // The count is low byte first: 0x10, 0x27, 0x00 give 10000.
            repeatCount |= (static_cast<uint32_t>(r.payload[17]) << 8) |
                           (static_cast<uint32_t>(r.payload[18]) << 16);
        }
        repeatMode = r.payload.back();
        return Answer::Ack();
    }
};

// The handlers hold weak pointers and do without the state once it is gone: register requests get
// the plain behaviour and play requests are refused.
PlaybackModel::PlaybackModel(Unit& unit) : unit_(unit), state_(std::make_shared<State>()) {
    std::weak_ptr<State> weak = state_;
    unit_.SetBuiltin(Fc::ControllerRegisters, [weak](UnitState& s, const Request& r) {
        auto st = weak.lock();
        return st ? st->Registers(s, r) : ControllerRegisterHandler(s, r);
    });
    unit_.SetBuiltin(PlaybackRegs::PlayFc, [weak](UnitState& s, const Request& r) {
        auto st = weak.lock();
        return st ? st->Play(s, r) : Answer::Refuse();
    });
}

// Cancels the scheduled end and then puts back the plain register handler.
PlaybackModel::~PlaybackModel() {
    unit_.WithState([this](UnitState& s) { state_->Cancel(s); });
    unit_.SetBuiltin(Fc::ControllerRegisters, ControllerRegisterHandler);
    unit_.SetBuiltin(PlaybackRegs::PlayFc, {});
}

bool PlaybackModel::Playing() const {
    return unit_.WithState([this](UnitState&) { return state_->playing; });
}

int PlaybackModel::Starts() const {
    return unit_.WithState([this](UnitState&) { return state_->starts; });
}

std::optional<Uuid> PlaybackModel::Selected() const {
    return unit_.WithState([this](UnitState&) { return state_->selected; });
}

// Rounded up to whole microseconds, so a 10 ns period reads as 1.
UnitTime PlaybackModel::PointPeriod() const {
    return unit_.WithState([this](UnitState&) { return FromNs(state_->periodNs); });
}

std::optional<UnitTime> PlaybackModel::EndsAt() const {
    return unit_.WithState([this](UnitState&) { return state_->endsAt; });
}

// Turning this off does not drop a start already armed; Trigger still releases it.
void PlaybackModel::AwaitTrigger(bool await) {
    unit_.WithState([&](UnitState&) { state_->awaitTrigger = await; });
}

void PlaybackModel::Trigger() {
    unit_.WithState([this](UnitState& s) {
        if (!state_->armed) return;
        // Cleared first, so one armed start is released only once.
        state_->armed = false;
        state_->Start(s);
    });
}

bool PlaybackModel::Armed() const {
    return unit_.WithState([this](UnitState&) { return state_->armed; });
}

// Skips the trigger and the check for a chosen image. With FastTransfer and no image ever chosen,
// passPoints becomes 1.
void PlaybackModel::Begin() {
    unit_.WithState([this](UnitState& s) { state_->Start(s); });
}

// Ends playback as a forced stop does, but keeps an armed start.
void PlaybackModel::End() {
    unit_.WithState([this](UnitState& s) { state_->Finish(s); });
}

}  // namespace Nyx::Sim
