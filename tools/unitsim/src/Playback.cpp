#include "unitsim/Playback.h"

#include <algorithm>

namespace Nyx::Sim {

namespace {

constexpr uint16_t kPlayingBit = 0x1;
constexpr uint16_t kStartCommand = 4;
constexpr uint16_t kStartAlternate = 8;
constexpr uint16_t kForceStop = 1;
constexpr uint16_t kGracefulStop = 2;
constexpr uint16_t kSelectAddress = 0;
constexpr std::size_t kMinPlayPayload = 18;

// Writes the value's bytes over the part of a read (starting at register `first`) that covers
// the register.
void Put(Bytes& bytes, uint16_t first, uint16_t reg, uint32_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        const long long at = (static_cast<long long>(reg) - first) * 2 + static_cast<long long>(i);
        if (at >= 0 && at < static_cast<long long>(bytes.size())) {
            bytes[static_cast<std::size_t>(at)] = static_cast<uint8_t>(value >> (8 * i));
        }
    }
}

}  // namespace

// Touched only under the unit's lock: by the handlers, which run with it held, and by the
// model's own operations through Unit::WithState.
struct PlaybackModel::State {
    bool playing = false;
    bool stopAtEndOfPass = false;
    int starts = 0;
    std::optional<Uuid> selected;
    uint32_t progress = 0;

    // The end of playback; the report to raise when the host enabled it.
    std::optional<Bytes> Finish(const UnitState& s) {
        if (!playing) return std::nullopt;
        playing = false;
        stopAtEndOfPass = false;
        if (!((s.interruptMask >> PlaybackRegs::EndedInterrupt) & 1u)) return std::nullopt;
        return InterruptFrame(PlaybackRegs::EndedInterrupt);
    }

    Answer Registers(UnitState& s, const Request& r) {
        RegisterSpace& regs = s.Space(r.fc);
        if (r.read) {
            Bytes bytes = regs.Read(r.addr, r.len);
            Overlay(bytes, r.addr);
            return Answer::Ack(std::move(bytes));
        }
        regs.Write(r.addr, r.payload);
        if (r.addr == PlaybackRegs::Command && r.payload.size() >= 2) return Command(s, r);
        return Answer::Ack();
    }

    Answer Command(UnitState& s, const Request& r) {
        Answer a = Answer::Ack();
        const auto command = static_cast<uint16_t>(ReadLe(r.payload, 0, 2));
        if (command == kStartCommand || command == kStartAlternate) {
            // A FastTransfer controller plays the image the play request named; any other its
            // single stored image.
            if (HasFastTransfer(s.config.controllerMagic) && !selected) return a;
            playing = true;
            stopAtEndOfPass = false;
            progress = 0;
            ++starts;
        } else if (command == kForceStop) {
            if (auto irq = Finish(s)) a.interrupts.push_back(std::move(*irq));
        } else if (command == kGracefulStop) {
            if (playing) stopAtEndOfPass = true;
        }
        return a;
    }

    // Registers whose value the controller produces rather than stores: the playing bit of
    // the status (whatever the host wrote there) and the progress counters.
    void Overlay(Bytes& bytes, uint16_t first) const {
        const long long statusAt = (static_cast<long long>(PlaybackRegs::Status) - first) * 2;
        if (statusAt >= 0 && statusAt < static_cast<long long>(bytes.size())) {
            uint8_t& low = bytes[static_cast<std::size_t>(statusAt)];
            low = static_cast<uint8_t>((low & ~kPlayingBit) | (playing ? kPlayingBit : 0));
        }
        Put(bytes, first, PlaybackRegs::Progress, progress & 0xFFFF, 2);
        Put(bytes, first, PlaybackRegs::FastProgress, progress, 4);
    }

    Answer Play(UnitState& s, const Request& r) {
        if (r.read) return Answer::Refuse();
        // Address 2 abandons the image behind a forced stop.
        if (r.addr != kSelectAddress) {
            selected.reset();
            return Answer::Ack();
        }
        if (r.payload.size() < kMinPlayPayload) return Answer::Refuse();
        Uuid id{};
        std::copy(r.payload.begin(), r.payload.begin() + id.size(), id.begin());
        const auto table = TableOf(s);
        const bool held = std::any_of(table.begin(), table.end(),
                                      [&](const TableEntry& e) { return e.uuid == id; });
        if (!held) return Answer::Refuse();
        selected = id;
        return Answer::Ack();
    }
};

PlaybackModel::PlaybackModel(Unit& unit) : unit_(unit), state_(std::make_shared<State>()) {
    std::shared_ptr<State> st = state_;
    unit_.SetHandler(17, [st](UnitState& s, const Request& r) { return st->Registers(s, r); });
    unit_.SetHandler(PlaybackRegs::PlayFc,
                     [st](UnitState& s, const Request& r) { return st->Play(s, r); });
}

PlaybackModel::~PlaybackModel() {
    unit_.SetHandler(17, {});
    unit_.SetHandler(PlaybackRegs::PlayFc, {});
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

void PlaybackModel::SetProgress(uint32_t value) {
    unit_.WithState([this, value](UnitState&) { state_->progress = value; });
}

void PlaybackModel::Begin() {
    unit_.WithState([this](UnitState&) {
        state_->playing = true;
        ++state_->starts;
    });
}

std::optional<Bytes> PlaybackModel::End() {
    return unit_.WithState([this](UnitState& s) { return state_->Finish(s); });
}

}  // namespace Nyx::Sim
