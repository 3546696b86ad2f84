/*
 * Simulates the unit's side of the protocol: requests are answered from sparse register spaces by
 * handlers, and injected faults then distort the replies. Respond runs the timeline actions that
 * are due, lets RespondLocked choose a fault and a handler, and returns a plan of timed chunks for
 * the link to send. Raised interrupts go through Raise and Emit into the outbox, which is emptied
 * into a plan by Respond or handed to the sinks by Deliver. m_ guards the state and sinksM_ the
 * sinks; handlers and timeline actions run with m_ held, sinks without it.
 */
#include "unitsim/Unit.h"

#include "unitsim/Compensation.h"
#include "unitsim/Eeprom.h"
#include "unitsim/ImageTable.h"
#include "unitsim/MemoryBlocks.h"
#include "unitsim/Registers.h"
#include "unitsim/SettingsBlocks.h"

#include <algorithm>

namespace Nyx::Sim {

namespace {

constexpr uint32_t MagicRegister = 0;
// First of four consecutive registers: 5 to 8 hold the result of Firmware::Words.
constexpr uint32_t FirmwareRegister = 5;

int RegisterFc(Board b) {
    return b == Board::Controller ? Fc::ControllerRegisters : Fc::SynthesiserRegisters;
}

// Used for function codes without a handler, which then behave as plain memory: any write is
// accepted, and bytes never written read as zero.
Answer Generic(UnitState& s, const Request& r) {
    RegisterSpace& space = s.Space(r.fc);
    if (r.read) return Answer::Ack(space.Read(r.addr, r.len));
    space.Write(r.addr, r.payload);
    return Answer::Ack();
}

// Interrupt enable mask: ADDR 1 sets the payload's bits, ADDR 0 keeps only the payload's bits
// (so the closing request, ADDR 0 with 0, disables every interrupt).
Answer InterruptMaskHandler(UnitState& s, const Request& r) {
    if (r.read) return Answer::Ack(Le32(s.interruptMask));
    // Other addresses are acknowledged without any effect.
    if (r.addr > 1) return Answer::Ack();
    if (r.payload.size() < 4) return Answer::Refuse();
    const uint32_t bits = ReadLe(r.payload, 0, 4);
    // With mask 0b0110, ADDR 1 and 0b1000 give 0b1110; ADDR 0 and 0b1010 then leave 0b1010.
    if (r.addr == 1) {
        s.interruptMask |= bits;
    } else {
        s.interruptMask &= bits;
    }
    // With every type disabled (the closing request of a disconnect) nothing pending outlives
    // the session: the next host starts from a clean slate.
    if (s.interruptMask == 0) s.held.clear();
    // Reports of a type enabled just now go to the outbox here, and since this runs inside Respond
    // they leave after the reply to this request.
    s.ReleaseHeld();
    return Answer::Ack();
}

}  // namespace

// The date word holds the day in bits 0 to 4, the month in bits 5 to 8 and the years since 2000 in
// bits 9 to 15. Day 3 of month 2 in 2001 gives 3 + 64 + 512 = 579. Years before 2000 are stored as
// 0.
std::array<uint16_t, 4> Firmware::Words() const {
    const unsigned yy = year >= 2000 ? (year - 2000u) & 0x7Fu : 0u;
    const uint16_t date = static_cast<uint16_t>((day & 0x1Fu) | ((month & 0x0Fu) << 5) | (yy << 9));
    return {static_cast<uint16_t>((major << 8) | minor), revision, date,
            static_cast<uint16_t>((hour << 8) | minute)};
}

Bytes RegisterSpace::Read(uint32_t addr, std::size_t n) const {
    Bytes out(n, 0);
    // Bytes are keyed by byte offset: register 5 starts at byte 10 with a scale of 2 and at byte 5
    // with a scale of 1. The product is taken in 64 bits so that a high address cannot wrap.
    const uint64_t base = static_cast<uint64_t>(addr) * scale_;
    for (std::size_t i = 0; i < n; ++i) {
        auto it = bytes_.find(base + i);
        if (it != bytes_.end()) out[i] = it->second;
    }
    return out;
}

// Data longer than one register runs on into the next ones: at scale 2, four bytes written to
// register 5 fill registers 5 and 6.
void RegisterSpace::Write(uint32_t addr, const Bytes& data) {
    const uint64_t base = static_cast<uint64_t>(addr) * scale_;
    for (std::size_t i = 0; i < data.size(); ++i) bytes_[base + i] = data[i];
}

uint16_t RegisterSpace::Word(uint32_t addr) const {
    return static_cast<uint16_t>(ReadLe(Read(addr, 2), 0, 2));
}

void RegisterSpace::SetWord(uint32_t addr, uint16_t value) {
    Write(addr, Le16(value));
}

// Creates the space on first use. A register file counts in 16-bit words, hence the scale of 2;
// other spaces are addressed by byte.
RegisterSpace& UnitState::Space(int key) {
    auto it = spaces.find(key);
    if (it == spaces.end()) {
        it = spaces.emplace(key, RegisterSpace(IsRegisterFile(key) ? 2 : 1)).first;
    }
    return it->second;
}

void UnitState::Raise(uint16_t type, Bytes payload) {
    RaisedInterrupt i{type, std::move(payload), timeline.Now()};
    // Delayed types are parked before the enable mask is looked at; the mask is applied when Emit
    // is called for them later.
    if (delayedTypes.count(type) != 0) {
        delayed.push_back(std::move(i));
        return;
    }
    Emit(std::move(i));
}

void UnitState::Emit(RaisedInterrupt i) {
    const uint16_t type = i.type;
    if (!InterruptEnabled(type)) {
        // The list is bounded: when it is full, the oldest report is lost to make room for the new
        // one.
        if (held.size() >= MaxHeld) held.pop_front();
        held.push_back(std::move(i));
        return;
    }
    // The frame must be built before the report is moved into sent.
    outbox.push_back(InterruptFrame(i.type, i.payload));
    sent.push_back(std::move(i));
}

// Sends the held reports whose type is now enabled, in the order they were held, and leaves the
// others in place. erase returns the next element, so the iterator is stepped only when a report
// stays.
void UnitState::ReleaseHeld() {
    for (auto it = held.begin(); it != held.end();) {
        if (!InterruptEnabled(it->type)) {
            ++it;
            continue;
        }
        outbox.push_back(InterruptFrame(it->type, it->payload));
        sent.push_back(std::move(*it));
        it = held.erase(it);
    }
}

// RespondLocked returns before it looks for a handler, so the request also has no effect on the
// unit's state.
Fault Fault::NoReply() {
    Fault f;
    f.silent = true;
    return f;
}

Fault Fault::Late(std::chrono::milliseconds delay) {
    Fault f;
    f.delay = delay;
    return f;
}

// Refused without Ack makes RespondLocked skip the handler, so a refused write changes nothing.
Fault Fault::Refused() {
    Fault f;
    f.flags = Flag::Refused;
    f.dropPayload = true;
    return f;
}

// Ack is set as well, so the handler still runs and only the flags of its reply change.
Fault Fault::ErrorFlag() {
    return Flags(Flag::Ack | Flag::Error);
}
Fault Fault::Interlock() {
    return Flags(Flag::Ack | Flag::Interlock);
}

Fault Fault::Flags(uint8_t flags) {
    Fault f;
    // Only the high four bits are flags, so 0x93 becomes 0x90; the reply takes its low four bits
    // from the request.
    f.flags = static_cast<uint8_t>(flags & 0xF0);
    return f;
}

Fault Fault::BadCrc() {
    Fault f;
    f.badCrc = true;
    return f;
}

Fault Fault::Stray(Bytes bytes) {
    Fault f;
    f.strayBefore = std::move(bytes);
    return f;
}

Fault Fault::Split(std::size_t at, std::chrono::milliseconds gap) {
    Fault f;
    // At least 1, because a splitAt of 0 means no split.
    f.splitAt = std::max<std::size_t>(at, 1);
    f.splitGap = gap;
    return f;
}

Fault Fault::MergeWithNext() {
    Fault f;
    f.mergeWithNext = true;
    return f;
}

Fault Fault::Truncated(std::size_t payloadBytes) {
    Fault f;
    f.truncateTo = payloadBytes;
    return f;
}

Fault Fault::Padded(std::size_t extraBytes) {
    Fault f;
    f.padBy = extraBytes;
    return f;
}

Fault Fault::Duplicate() {
    Fault f;
    f.duplicate = true;
    return f;
}

Fault Fault::Stall() {
    Fault f;
    f.stall = true;
    return f;
}

Fault Fault::FloodAfter(Bytes bytes) {
    Fault f;
    f.strayAfter = std::move(bytes);
    return f;
}

// A criterion left unset matches everything; those that are set must all agree.
bool Fault::Matches(const Request& r) const {
    if (fc && *fc != r.fc) return false;
    if (addr && *addr != r.addr) return false;
    if (board) {
        const uint8_t id = *board == Board::Controller ? ControllerId : SynthesiserId;
        if (id != r.id) return false;
    }
    return true;
}

Unit::Unit(const UnitConfig& config) {
    // Must come before WriteIdentity, which copies the magic and firmware values from the config
    // into the registers.
    state_.config = config;
    WriteIdentity(Board::Controller);
    WriteIdentity(Board::Synthesiser);
    // One handler per function code; SetHandler overrides one and SetBuiltin adds one.
    builtins_[Control::Fc] = ControlWordHandler;
    builtins_[Fc::SynthesiserRegisters] = SynthesiserRegisterHandler;
    builtins_[Fc::ControllerRegisters] = ControllerRegisterHandler;
    builtins_[Measure::Auxiliary] = MeasurementHandler;
    builtins_[Measure::BlockA] = MeasurementHandler;
    builtins_[Measure::BlockB] = MeasurementHandler;
    builtins_[Blocks::Fc] = ImageBlockHandler;
    builtins_[Fc::InterruptMask] = InterruptMaskHandler;
    state_.selfClearing.push_back({Control::Fc, Control::Word,
                                   static_cast<uint16_t>(Control::Diagnostics | Control::Auxiliary),
                                   UnitTime{0}, false});
    // The installers go through public methods such as SetHandler and Write, which lock m_, so it
    // must not be held here.
    InstallEeprom(*this);
    InstallImageTable(*this);
    InstallSettingsBlocks(*this);
    InstallCompensation(*this);
}

// Stops and joins the timer thread while the members it uses still exist.
Unit::~Unit() {
    SetRealTime(false);
}

void Unit::WriteIdentity(Board b) {
    const bool ctl = b == Board::Controller;
    RegisterSpace& regs = state_.Space(RegisterFc(b));
    regs.SetWord(MagicRegister,
                 ctl ? state_.config.controllerMagic : state_.config.synthesiserMagic);
    const auto words =
        (ctl ? state_.config.controllerFirmware : state_.config.synthesiserFirmware).Words();
    for (uint32_t i = 0; i < words.size(); ++i) regs.SetWord(FirmwareRegister + i, words[i]);
}

// The config is changed along with the registers, so that Config and any later WriteIdentity agree
// with what the host reads.
void Unit::SetMagic(Board b, uint16_t magic) {
    std::lock_guard<std::mutex> lk(m_);
    (b == Board::Controller ? state_.config.controllerMagic : state_.config.synthesiserMagic) =
        magic;
    WriteIdentity(b);
}

void Unit::SetFirmware(Board b, const Firmware& fw) {
    std::lock_guard<std::mutex> lk(m_);
    (b == Board::Controller ? state_.config.controllerFirmware
                            : state_.config.synthesiserFirmware) = fw;
    WriteIdentity(b);
}

UnitConfig Unit::Config() const {
    std::lock_guard<std::mutex> lk(m_);
    return state_.config;
}

void Unit::SetReplyStart(uint8_t start) {
    std::lock_guard<std::mutex> lk(m_);
    replyStart_ = start;
}

// An override is looked up before the built-in handler. An empty handler removes it, which brings
// the built-in one back.
void Unit::SetHandler(int fc, Handler h) {
    std::lock_guard<std::mutex> lk(m_);
    if (h) {
        handlers_[fc] = std::move(h);
    } else {
        handlers_.erase(fc);
    }
}

void Unit::SetBuiltin(int fc, Handler h) {
    std::lock_guard<std::mutex> lk(m_);
    if (h) {
        builtins_[fc] = std::move(h);
    } else {
        builtins_.erase(fc);
    }
}

void Unit::Inject(Fault f) {
    std::lock_guard<std::mutex> lk(m_);
    // TakeFault counts down only a positive number, so a fault stored with 0 would never be used
    // up.
    if (f.remaining != 0) faults_.push_back(std::move(f));
}

void Unit::ClearFaults() {
    std::lock_guard<std::mutex> lk(m_);
    faults_.clear();
}

std::size_t Unit::PendingFaults() const {
    std::lock_guard<std::mutex> lk(m_);
    return faults_.size();
}

void Unit::EndStall() {
    std::lock_guard<std::mutex> lk(m_);
    // Queued replies share this gate and become sendable here. Resetting the pointer afterwards
    // lets later plans go without one.
    if (stall_) stall_->Release();
    stall_.reset();
}

bool Unit::Stalled() const {
    std::lock_guard<std::mutex> lk(m_);
    return stall_ != nullptr;
}

uint32_t Unit::InterruptMask() const {
    std::lock_guard<std::mutex> lk(m_);
    return state_.interruptMask;
}

bool Unit::InterruptEnabled(unsigned type) const {
    std::lock_guard<std::mutex> lk(m_);
    // The range check comes first because shifting a 32-bit value by 32 or more is undefined.
    return type < 32 && (state_.interruptMask >> type) & 1u;
}

// Needs m_. In real time the clock is the anchor plus the steady time since it was set: anchored
// at 5 s, it reads 7 s two seconds later. The maximum keeps it from falling behind the timeline.
UnitTime Unit::ClockLocked() const {
    if (!realTime_) return state_.timeline.Now();
    const auto real = std::chrono::duration_cast<UnitTime>(std::chrono::steady_clock::now() -
                                                           realAnchor_);
    return std::max(state_.timeline.Now(), timeAnchor_ + real);
}

// Needs m_, so an action must work on the state it is given and not call locking methods of Unit.
// An action may plan another one due by the same limit, and the loop runs that too.
void Unit::RunUntilLocked(UnitTime until) {
    const std::size_t sentBefore = state_.sent.size();
    while (auto action = state_.timeline.TakeDue(until)) (*action)(state_);
    state_.timeline.Settle(until);
    if (state_.sent.size() != sentBefore) sentCv_.notify_all();
}

// Must be called without m_. Sinks run under sinksM_, so a sink that adds or removes sinks would
// lock that mutex twice.
void Unit::Deliver(const std::vector<Bytes>& frames) {
    if (frames.empty()) return;
    sentCv_.notify_all();
    std::lock_guard<std::mutex> lk(sinksM_);
    for (const Bytes& f : frames)
        for (auto& [id, sink] : sinks_) sink(f);
}

UnitTime Unit::Now() const {
    std::lock_guard<std::mutex> lk(m_);
    return ClockLocked();
}

void Unit::Advance(UnitTime by) {
    std::vector<Bytes> frames;
    {
        std::lock_guard<std::mutex> lk(m_);
        UnitTime until = state_.timeline.Now() + by;
        if (realTime_) {
            // Shifting the anchor makes the jump last: after 0.2 s of real time, advancing by 1 s
            // puts the clock 1.2 s past the old anchor.
            timeAnchor_ += by;
            until = ClockLocked();
        }
        RunUntilLocked(until);
        // Taken out under the lock and delivered after it is released.
        frames.swap(state_.outbox);
    }
    Deliver(frames);
}

bool Unit::RealTime() const {
    std::lock_guard<std::mutex> lk(m_);
    return realTime_;
}

void Unit::SetRealTime(bool on) {
    std::thread stopped;
    {
        std::lock_guard<std::mutex> lk(m_);
        if (on == realTime_) return;
        if (on) {
            // Both anchors are taken together, so the clock goes on from where the timeline
            // stands.
            timeAnchor_ = state_.timeline.Now();
            realAnchor_ = std::chrono::steady_clock::now();
            realTime_ = true;
            timerStop_ = false;
            timer_ = std::thread([this] { TimerLoop(); });
            return;
        }
        // Freezes the clock at the time reached without running actions; those already due wait
        // for the next run.
        state_.timeline.Settle(ClockLocked());
        realTime_ = false;
        timerStop_ = true;
        // The join must happen after m_ is released, because TimerLoop needs the lock to see
        // timerStop_ and leave.
        stopped = std::move(timer_);
    }
    timerCv_.notify_all();
    if (stopped.joinable()) stopped.join();
}

void Unit::TimerLoop() {
    // Short steps: actions that handlers plan run within one step of their due time without
    // every planner having to wake this thread.
    constexpr auto kStep = std::chrono::milliseconds(10);
    std::unique_lock<std::mutex> lk(m_);
    while (!timerStop_) {
        try {
            RunDueLocked();
        } catch (...) {
            // An action that throws is dropped; the clock keeps running.
        }
        if (!state_.outbox.empty()) {
            std::vector<Bytes> frames;
            frames.swap(state_.outbox);
            lk.unlock();
            Deliver(frames);
            lk.lock();
            // Skips the wait, so that a stop requested or a frame raised during delivery is
            // noticed at once.
            continue;
        }
        timerCv_.wait_for(lk, kStep, [this] { return timerStop_; });
    }
}

Timeline::Id Unit::Schedule(UnitTime delay, Timeline::Action action) {
    std::lock_guard<std::mutex> lk(m_);
    // Counted from ClockLocked, because in real time the timeline's own clock stands at its last
    // run and lags behind.
    return state_.timeline.At(ClockLocked() + delay, std::move(action));
}

// The mask and the delayed types are checked when the report falls due, not when it is planned.
Timeline::Id Unit::ScheduleInterrupt(UnitTime delay, uint16_t type, Bytes payload) {
    return Schedule(delay, [type, payload = std::move(payload)](UnitState& s) {
        s.Raise(type, payload);
    });
}

bool Unit::Cancel(Timeline::Id id) {
    std::lock_guard<std::mutex> lk(m_);
    return state_.timeline.Cancel(id);
}

void Unit::RaiseInterrupt(uint16_t type, Bytes payload) {
    WithState([&](UnitState& s) { s.Raise(type, std::move(payload)); });
}

std::vector<RaisedInterrupt> Unit::SentInterrupts() const {
    std::lock_guard<std::mutex> lk(m_);
    return state_.sent;
}

void Unit::DelayInterrupts(uint16_t type, bool delay) {
    WithState([&](UnitState& s) {
        if (delay) {
            s.delayedTypes.insert(type);
        } else {
            s.delayedTypes.erase(type);
        }
    });
}

std::size_t Unit::DeliverDelayedInterrupts() {
    return WithState([](UnitState& s) {
        std::deque<RaisedInterrupt> waiting;
        waiting.swap(s.delayed);
        // Emit instead of Raise, which would park the reports again while their type is still
        // delayed. The count returned includes reports that Emit then holds because their type is
        // disabled.
        for (auto& i : waiting) s.Emit(std::move(i));
        return waiting.size();
    });
}

std::size_t Unit::DelayedInterrupts() const {
    return Inspect([](const UnitState& s) { return s.delayed.size(); });
}

std::vector<RaisedInterrupt> Unit::HeldInterrupts() const {
    std::lock_guard<std::mutex> lk(m_);
    return {state_.held.begin(), state_.held.end()};
}

// n is compared with all reports in sent, not only with those sent after the call.
bool Unit::WaitForSentInterrupts(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(m_);
    return sentCv_.wait_for(lk, timeout, [&] { return state_.sent.size() >= n; });
}

int Unit::AddInterruptSink(InterruptSink sink) {
    int id = 0;
    {
        std::lock_guard<std::mutex> lk(sinksM_);
        id = nextSink_++;
        sinks_.emplace(id, std::move(sink));
    }
    std::lock_guard<std::mutex> lk(m_);
    // The count is mirrored into the state under m_, so a reader of the state need not take
    // sinksM_. The two locks are taken one after the other, never nested.
    ++state_.interruptSinks;
    return id;
}

// Waits for a delivery in progress, as Deliver holds sinksM_, so the sink is not called once this
// returns. An unknown id changes nothing.
void Unit::RemoveInterruptSink(int id) {
    bool removed = false;
    {
        std::lock_guard<std::mutex> lk(sinksM_);
        removed = sinks_.erase(id) > 0;
    }
    if (!removed) return;
    std::lock_guard<std::mutex> lk(m_);
    --state_.interruptSinks;
}

void Unit::SetInterruptPath(std::optional<bool> available) {
    std::lock_guard<std::mutex> lk(m_);
    state_.interruptPathOverride = available;
}

Bytes Unit::Read(int fc, uint32_t addr, std::size_t n) const {
    std::lock_guard<std::mutex> lk(m_);
    auto it = state_.spaces.find(fc);
    // A space not yet created reads as zeros; a const method cannot create it.
    return it == state_.spaces.end() ? Bytes(n, 0) : it->second.Read(addr, n);
}

void Unit::Write(int fc, uint32_t addr, const Bytes& data) {
    std::lock_guard<std::mutex> lk(m_);
    state_.Space(fc).Write(addr, data);
}

uint16_t Unit::Word(int fc, uint32_t addr) const {
    return static_cast<uint16_t>(ReadLe(Read(fc, addr, 2), 0, 2));
}

void Unit::SetWord(int fc, uint32_t addr, uint16_t value) {
    Write(fc, addr, Le16(value));
}

// Needs m_. The earliest injected fault that matches wins, and one request takes at most one. With
// remaining 2 it serves two requests and is then erased, which is why a copy is returned.
std::optional<Fault> Unit::TakeFault(const Request& r) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (!it->Matches(r)) continue;
        Fault f = *it;
        if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
        return f;
    }
    return std::nullopt;
}

void Unit::SetReplyLatency(std::chrono::milliseconds latency) {
    std::lock_guard<std::mutex> lk(m_);
    latency_ = latency;
}

void Unit::SetCountingRegister(int fc, uint16_t reg) {
    std::lock_guard<std::mutex> lk(m_);
    counting_ = std::make_pair(fc, reg);
    counted_ = 0;
}

uint16_t Unit::CountedReads() const {
    std::lock_guard<std::mutex> lk(m_);
    return counted_;
}

Plan Unit::Respond(const Request& r) {
    std::lock_guard<std::mutex> lk(m_);
    // Due actions come first so that the answer already reflects their effects.
    RunDueLocked();
    Plan plan = RespondLocked(r);
    // Read after RespondLocked, so the request that starts a stall has its own reply held back
    // too.
    plan.stall = stall_;
    plan.latency = latency_;
    // Reports raised on the way (by actions due now or by the handler) leave after the reply,
    // or alone when the request goes unanswered.
    if (!state_.outbox.empty()) {
        // Added behind reports the handler put in its answer. These frames bypass Deliver, so
        // waiters on sentCv_ are woken here.
        for (auto& f : state_.outbox) plan.interrupts.push_back(std::move(f));
        state_.outbox.clear();
        sentCv_.notify_all();
    }
    return plan;
}

Plan Unit::RespondLocked(const Request& r) {
    Plan plan;
    const bool counting =
        counting_ && r.read && r.fc == counting_->first && r.addr == counting_->second;
    // Counted before any fault applies, so a read that goes unanswered still counts. The reply
    // contains the current read: the first one returns 1.
    if (counting) ++counted_;
    const std::optional<Fault> fault = TakeFault(r);
    // A gate already in place is kept, since earlier replies wait on it and EndStall releases only
    // this one.
    if (fault && fault->stall && !stall_) stall_ = std::make_shared<StallGate>();
    if (fault && fault->silent) {
        // Noise without a reply: a unit that floods the line and never answers.
        if (!fault->strayBefore.empty()) plan.chunks.push_back({{}, fault->strayBefore});
        return plan;
    }

    const bool refused =
        fault && fault->flags && (*fault->flags & (Flag::Ack | Flag::Refused)) == Flag::Refused;
    Answer a;
    if (refused) {
        a = Answer::Refuse();
    } else if (counting) {
        a = Answer::Ack(Le16(counted_));
    } else {
        auto h = handlers_.find(r.fc);
        auto b = builtins_.find(r.fc);
        if (h != handlers_.end()) {
            a = h->second(state_, r);
        } else if (b != builtins_.end()) {
            a = b->second(state_, r);
        } else {
            a = Generic(state_, r);
        }
    }
    // A silent answer sends nothing at all, though a matching fault has been used up by now.
    if (a.silent) return plan;

    // Fitted before the faults apply, so that a fault can break the length: LEN 8 with padBy 3
    // gives 11 payload bytes.
    if (r.read && a.fitToLen) a.payload.resize(r.len, 0);
    uint8_t flags = a.flags;
    if (fault) {
        if (fault->flags) flags = *fault->flags;
        if (fault->dropPayload) a.payload.clear();
        if (fault->truncateTo && a.payload.size() > *fault->truncateTo) {
            a.payload.resize(*fault->truncateTo);
        }
        a.payload.insert(a.payload.end(), fault->padBy, 0xA5);
    }
    // Flags fill the high half of the header and the request's own low half is echoed: flags 0x80
    // with header 0x13 give 0x83.
    Bytes reply = EncodeFrame(replyStart_, static_cast<uint8_t>((flags & 0xF0) | (r.hdr & 0x0F)),
                              a.context.value_or(r.context), a.addr.value_or(r.addr), a.payload);
    if (fault && fault->badCrc) {
        // Inverting the last two bytes ensures that they differ from what EncodeFrame wrote.
        reply[reply.size() - 2] ^= 0xFF;
        reply[reply.size() - 1] ^= 0xFF;
    }
    if (fault && !fault->strayBefore.empty()) {
        // Added after encoding, so the frame itself stays intact. A split position therefore
        // counts from the first stray byte.
        reply.insert(reply.begin(), fault->strayBefore.begin(), fault->strayBefore.end());
    }

    const auto delay = fault ? fault->delay : std::chrono::milliseconds(0);
    // A split wins over a duplicate, and a position at or past the end sends the reply whole.
    if (fault && fault->splitAt > 0 && fault->splitAt < reply.size()) {
        const auto cut = reply.begin() + static_cast<std::ptrdiff_t>(fault->splitAt);
        plan.chunks.push_back({delay, Bytes(reply.begin(), cut)});
        plan.chunks.push_back({fault->splitGap, Bytes(cut, reply.end())});
    } else {
        if (fault && fault->duplicate) plan.chunks.push_back({delay, reply});
        // Each delay counts from the chunk before, so the second copy follows the first with no
        // further wait.
        plan.chunks.push_back({fault && fault->duplicate ? std::chrono::milliseconds(0) : delay,
                               std::move(reply)});
    }
    if (fault && !fault->strayAfter.empty()) plan.chunks.push_back({{}, fault->strayAfter});
    plan.mergeWithNext = fault && fault->mergeWithNext;
    plan.interrupts = std::move(a.interrupts);
    return plan;
}

}  // namespace Nyx::Sim
