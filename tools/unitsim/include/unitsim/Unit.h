#pragma once
// Model of a unit (controller board + synthesiser board) as the host sees it over the wire.
// The model is transport-free: a front end feeds it decoded requests and writes out the byte
// plan it returns, so every front (in-process link, Ethernet, serial, USB) shares it.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "unitsim/Codec.h"
#include "unitsim/ControllerMemory.h"
#include "unitsim/DdsScript.h"
#include "unitsim/RequestLog.h"
#include "unitsim/Timeline.h"

namespace Nyx::Sim {

enum class Board { Controller, Synthesiser };

// Magic numbers of the catalogue models (register 0 of each board).
namespace Magic {
constexpr uint16_t NyxP = 0x7A01;
constexpr uint16_t NyxC = 0x7A02;
constexpr uint16_t NyxX = 0x7A03;
constexpr uint16_t Nyx4 = 0x7B04;
constexpr uint16_t Nyx4b = 0x7B05;
constexpr uint16_t Nyx4c = 0x7B06;
constexpr uint16_t Nyx1 = 0x7B07;
constexpr uint16_t NyxS = 0x7C01;  // both boards of the stand-alone unit
}  // namespace Magic

// Function codes with a meaning in the model itself.
namespace Fc {
constexpr int SynthesiserRegisters = 7;
constexpr int ControllerRegisters = 17;
constexpr int InterruptMask = 25;
}  // namespace Fc

// Firmware version as the four words at registers 5-8 of a board.
struct Firmware {
    uint8_t major = 1;
    uint8_t minor = 0;
    uint16_t revision = 80;
    uint8_t day = 1;
    uint8_t month = 1;
    uint16_t year = 2024;
    uint8_t hour = 12;
    uint8_t minute = 0;

    std::array<uint16_t, 4> Words() const;
};

struct UnitConfig {
    uint16_t controllerMagic = Magic::NyxP;
    uint16_t synthesiserMagic = Magic::Nyx4;
    Firmware controllerFirmware{};
    Firmware synthesiserFirmware{};
};

// Sparse storage behind one function code. Addresses step by bytesPerAddress bytes: the register
// files are 16-bit registers (a read at register 5 with LEN 8 covers registers 5-8; which codes
// are register files: IsRegisterFile in Registers.h), other stores are byte-addressed.
// Unwritten bytes read as zero.
class RegisterSpace {
  public:
    explicit RegisterSpace(unsigned bytesPerAddress = 1) : scale_(bytesPerAddress) {}
    Bytes Read(uint32_t addr, std::size_t n) const;
    void Write(uint32_t addr, const Bytes& data);
    uint16_t Word(uint32_t addr) const;
    void SetWord(uint32_t addr, uint16_t value);
    void Clear() { bytes_.clear(); }

  private:
    unsigned scale_;
    std::map<uint64_t, uint8_t> bytes_;
};

// One interrupt report the unit raised.
struct RaisedInterrupt {
    uint16_t type = 0;
    Bytes payload;
    UnitTime at{0};  // unit time it was raised (held reports keep it)
};

// The model's state as handlers see it. Handlers and timeline actions run with the unit's lock
// held: they use this object and never call back into Unit's public operations.
struct UnitState {
    UnitConfig config;
    uint32_t interruptMask = 0;
    Timeline timeline;
    ControllerMemory memory;
    // Storage for a function code (or any other key a handler picks); created on first use.
    RegisterSpace& Space(int key);
    std::map<int, RegisterSpace> spaces;

    UnitTime Now() const { return timeline.Now(); }

    // Raises an interrupt report of the unit. It leaves at once when the host has set the
    // type's bit of the interrupt mask; otherwise it is held, as the controller keeps a pending
    // condition, and leaves when the host sets the bit. A report raised while a request is
    // handled goes out after that request's reply. A mask cleared to 0 (the closing request)
    // forgets the held ones.
    void Raise(uint16_t type, Bytes payload = {});
    // Raise's way out once any delay is over: sent when enabled, else held.
    void Emit(RaisedInterrupt interrupt);
    bool InterruptEnabled(unsigned type) const { return type < 32 && (interruptMask >> type) & 1u; }
    // Sends the held reports whose bits are now set, oldest first (the mask handler calls it).
    void ReleaseHeld();
    // Reports of these types are delayed on their way out, whatever the mask (a late interrupt):
    // each waits in `delayed` until Unit::DeliverDelayedInterrupts lets it go on as raised.
    std::set<uint16_t> delayedTypes;
    std::deque<RaisedInterrupt> delayed;
    // At most this many reports are held; beyond it the oldest is forgotten.
    static constexpr std::size_t MaxHeld = 1024;
    std::deque<RaisedInterrupt> held;
    std::vector<RaisedInterrupt> sent;  // every report that left, in order
    std::vector<Bytes> outbox;          // frames not yet handed to the fronts

    // Whether the unit's reports can reach the host: while a front with an interrupt path
    // serves it, unless a test said otherwise (a link whose kit side reports none).
    int interruptSinks = 0;
    std::optional<bool> interruptPathOverride;
    bool HasInterruptPath() const { return interruptPathOverride.value_or(interruptSinks > 0); }

    // Registers (see Registers.h). Synthesiser register 31's mask for the next fc 7 write.
    std::optional<uint16_t> pendingWriteMask;
    struct SelfClearingBits {
        int fc;
        uint32_t reg;
        uint16_t bits;
        UnitTime delay;
        bool neverClear;
    };
    std::vector<SelfClearingBits> selfClearing;
    using RegisterHook = std::function<void(UnitState&, uint32_t reg, uint16_t value)>;
    std::multimap<std::pair<int, uint32_t>, RegisterHook> registerHooks;
    // DDS scripts function code 14 ran, in order.
    std::vector<ScriptRun> scriptRuns;
};

// What a handler answers. The reply HDR is flags | the request's function-code nibble, ADDR
// and CONTEXT echo the request's unless overridden.
struct Answer {
    bool silent = false;  // send nothing
    uint8_t flags = Flag::Ack;
    Bytes payload;
    bool fitToLen = true;  // a read's payload is cut or zero-padded to the LEN asked
    std::optional<uint16_t> addr;
    std::optional<uint8_t> context;
    // Raw frames sent on the interrupt path after this reply whatever the mask says (a test's
    // misbehaving unit); the unit's own reports go through UnitState::Raise.
    std::vector<Bytes> interrupts;

    static Answer Ack(Bytes payload = {}) {
        Answer a;
        a.payload = std::move(payload);
        return a;
    }
    static Answer Refuse() {
        Answer a;
        a.flags = Flag::Refused;
        a.fitToLen = false;
        return a;
    }
};

using Handler = std::function<Answer(UnitState&, const Request&)>;

// A misbehaviour applied to one matching request (or several: Times, Always). The first queued
// fault that matches a request is the one applied; it may combine several effects. A board that
// should look absent: Fault::NoReply().OnBoard(b).Always().
struct Fault {
    // Which request.
    std::optional<int> fc;
    std::optional<uint16_t> addr;
    std::optional<Board> board;
    int remaining = 1;  // < 0: every matching request from now on

    // What happens. A silent or refused request is not carried out; the others are.
    bool silent = false;
    std::chrono::milliseconds delay{0};
    std::optional<uint8_t> flags;
    bool dropPayload = false;
    std::optional<std::size_t> truncateTo;
    std::size_t padBy = 0;
    bool badCrc = false;
    Bytes strayBefore;        // sent ahead of the reply, and by a silent request in its place
    std::size_t splitAt = 0;  // > 0: the reply goes out in two writes
    std::chrono::milliseconds splitGap{0};
    bool mergeWithNext = false;  // held back and sent in one write with the next reply
    bool duplicate = false;      // the reply goes out twice
    Bytes strayAfter;            // streamed after the reply, while the host asks nothing
    bool stall = false;          // the unit stalls here: see Stall()

    static Fault NoReply();
    static Fault Late(std::chrono::milliseconds delay);
    static Fault Refused();
    static Fault ErrorFlag();
    static Fault Interlock();
    static Fault Flags(uint8_t flags);  // any HDR flag combination, e.g. 0x00 or 0x60
    static Fault BadCrc();
    static Fault Stray(Bytes bytes);
    static Fault Split(std::size_t at, std::chrono::milliseconds gap);
    static Fault MergeWithNext();
    static Fault Truncated(std::size_t payloadBytes);  // reply shorter than asked
    static Fault Padded(std::size_t extraBytes);       // reply longer than asked (0xA5 bytes)
    static Fault Duplicate();
    static Fault FloodAfter(Bytes bytes);
    // The unit stalls at this request, as a busy unit does: it still takes requests and carries
    // them out, but this reply and every later one wait until Unit::EndStall, then all leave at
    // once, in request order (the fronts on a byte stream and the USB fronts hold them).
    static Fault Stall();

    Fault& On(int functionCode) {
        fc = functionCode;
        return *this;
    }
    Fault& At(int functionCode, uint16_t address) {
        fc = functionCode;
        addr = address;
        return *this;
    }
    Fault& OnBoard(Board b) {
        board = b;
        return *this;
    }
    Fault& Times(int n) {
        remaining = n;
        return *this;
    }
    Fault& Always() {
        remaining = -1;
        return *this;
    }
    bool Matches(const Request& r) const;
};

// Bytes to write after a pause (relative to the previous chunk of the same plan, or to the
// moment the request was handled for the first chunk).
struct Chunk {
    std::chrono::milliseconds delay{0};
    Bytes bytes;
};

// Holds back the replies planned during a stall until it is released.
class StallGate {
  public:
    void Release() { released_ = true; }
    bool Released() const { return released_; }

  private:
    std::atomic<bool> released_{false};
};

// What a front end must do for one request, in order.
struct Plan {
    std::vector<Chunk> chunks;
    bool mergeWithNext = false;
    std::vector<Bytes> interrupts;
    // Set during a stall: nothing of this plan leaves before the gate is released, and nothing
    // planned after it leaves before it.
    std::shared_ptr<const StallGate> stall;
    // Nothing of it leaves earlier than this after the request came (the unit's latency); a
    // reply still never overtakes an earlier one.
    std::chrono::milliseconds latency{0};
};

class Unit {
  public:
    explicit Unit(const UnitConfig& config = {});
    ~Unit();
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    // Decides the unit's answer and logs the request. Called by front ends only, and in
    // request order: the unit answers strictly in the order requests arrived.
    Plan Handle(const Request& r) {
        Plan p = Respond(r);
        Record(r);
        return p;
    }
    // The two halves of Handle, for a front that queues the reply before the request shows in
    // the log: a test that saw the request logged then finds the unit's state changed and the
    // reply ordered before anything it injects.
    Plan Respond(const Request& r);
    void Record(const Request& r) { log_.Add(r); }

    RequestLog& Log() { return log_; }
    const RequestLog& Log() const { return log_; }

    void SetMagic(Board b, uint16_t magic);
    void SetFirmware(Board b, const Firmware& fw);
    UnitConfig Config() const;
    // Start byte of every reply; the host accepts 0x02, 0x05 and 0x49.
    void SetReplyStart(uint8_t start);

    // Replaces the behaviour of one function code; an empty handler restores the default.
    void SetHandler(int fc, Handler h);
    // The built-in behaviour of a function code, which SetHandler(fc, nullptr) falls back to;
    // for models that grow a function code of their own.
    void SetBuiltin(int fc, Handler h);

    // Every reply is held back by this long after its request came, still in request order (a
    // slow unit: unlike Fault::Late, which also holds the replies behind it, the latency does
    // not add up over pipelined requests).
    void SetReplyLatency(std::chrono::milliseconds latency);
    // A counting register: the n-th read of (fc, reg) that the unit takes carries n (u16, as
    // long as the read asks), also when a fault then loses or spoils its reply. Replaces what
    // the handler of fc would answer for that register; counting starts again at each call.
    void SetCountingRegister(int fc, uint16_t reg);
    uint16_t CountedReads() const;

    void Inject(Fault f);
    void ClearFaults();
    std::size_t PendingFaults() const;
    // Ends the stall a Fault::Stall began: the replies it held leave now, in order.
    void EndStall();
    bool Stalled() const;

    uint32_t InterruptMask() const;
    bool InterruptEnabled(unsigned type) const;

    // The unit's clock. It stands still until a test advances it, so every time-based action
    // happens exactly when the test says; SetRealTime makes it follow the system's steady
    // clock instead (the program, and tests that want the unit to run on its own).
    UnitTime Now() const;
    // Moves the clock on, running every planned action that falls due on the way, each at its
    // own due time; reports they raise go to the fronts before Advance returns.
    void Advance(UnitTime by);
    void SetRealTime(bool on);
    bool RealTime() const;
    // Plans an action on the unit's state after a delay from now; see Timeline.
    Timeline::Id Schedule(UnitTime delay, Timeline::Action action);
    // An interrupt report raised by the unit after a delay (gated by the mask, see Raise).
    Timeline::Id ScheduleInterrupt(UnitTime delay, uint16_t type, Bytes payload = {});
    bool Cancel(Timeline::Id id);
    // An interrupt report raised by the unit now, gated by the mask.
    void RaiseInterrupt(uint16_t type, Bytes payload = {});
    std::vector<RaisedInterrupt> SentInterrupts() const;
    std::vector<RaisedInterrupt> HeldInterrupts() const;
    // A late interrupt: from now on reports of that type wait, once raised, until
    // DeliverDelayedInterrupts sends them (then gated by the mask as usual), however long after
    // their cause. Delaying stops with `delay` false; what waits stays until delivered.
    void DelayInterrupts(uint16_t type, bool delay = true);
    // Sends the reports that wait, oldest first; returns how many.
    std::size_t DeliverDelayedInterrupts();
    std::size_t DelayedInterrupts() const;
    // Waits until at least n reports have left the unit (for real-time runs).
    bool WaitForSentInterrupts(std::size_t n, std::chrono::milliseconds timeout) const;

    // Fronts with an interrupt path register here to carry the reports the unit raises on its
    // own (outside any request). A sink is called without the unit's lock, never after
    // RemoveInterruptSink has returned; it must not call back into Unit.
    using InterruptSink = std::function<void(const Bytes& frame)>;
    int AddInterruptSink(InterruptSink sink);
    void RemoveInterruptSink(int id);
    // Overrides whether the unit believes its reports reach the host (none: the fronts decide).
    void SetInterruptPath(std::optional<bool> available);

    // Thread-safe access to the storage behind a function code.
    Bytes Read(int fc, uint32_t addr, std::size_t n) const;
    void Write(int fc, uint32_t addr, const Bytes& data);
    uint16_t Word(int fc, uint32_t addr) const;
    void SetWord(int fc, uint32_t addr, uint16_t value);

    // Runs f on the state under the unit's lock (set-up of later models, complex checks).
    // Actions due by now run first; reports f raises go to the fronts once the lock is released.
    template <class F>
    auto WithState(F&& f) {
        std::vector<Bytes> frames;
        const DeliverOnExit deliver{*this, frames};
        std::lock_guard<std::mutex> lk(m_);
        const TakeOutboxOnExit take{state_, frames};
        RunDueLocked();
        return f(state_);
    }

    // Reads the state under the unit's lock, changing nothing.
    template <class F>
    auto Inspect(F&& f) const {
        std::lock_guard<std::mutex> lk(m_);
        return f(static_cast<const UnitState&>(state_));
    }

  private:
    struct DeliverOnExit {
        Unit& unit;
        std::vector<Bytes>& frames;
        ~DeliverOnExit() { unit.Deliver(frames); }
    };
    struct TakeOutboxOnExit {
        UnitState& state;
        std::vector<Bytes>& frames;
        ~TakeOutboxOnExit() {
            for (auto& f : state.outbox) frames.push_back(std::move(f));
            state.outbox.clear();
        }
    };

    void WriteIdentity(Board b);
    std::optional<Fault> TakeFault(const Request& r);
    Plan RespondLocked(const Request& r);
    UnitTime ClockLocked() const;
    void RunUntilLocked(UnitTime until);
    void RunDueLocked() { RunUntilLocked(ClockLocked()); }
    void Deliver(const std::vector<Bytes>& frames);
    void TimerLoop();

    mutable std::mutex m_;
    mutable std::condition_variable sentCv_;
    UnitState state_;
    std::map<int, Handler> handlers_;
    // The unit's own behaviour per function code, behind what SetHandler installs.
    std::map<int, Handler> builtins_;
    std::deque<Fault> faults_;
    std::shared_ptr<StallGate> stall_;  // while the unit stalls
    uint8_t replyStart_ = 0x02;
    std::chrono::milliseconds latency_{0};
    std::optional<std::pair<int, uint16_t>> counting_;
    uint16_t counted_ = 0;
    RequestLog log_;

    // Real-time clock: unit time = timeAnchor_ + (steady now - realAnchor_).
    bool realTime_ = false;
    UnitTime timeAnchor_{0};
    std::chrono::steady_clock::time_point realAnchor_{};
    bool timerStop_ = false;
    std::condition_variable timerCv_;
    std::thread timer_;

    std::mutex sinksM_;  // held while sinks run; never taken with m_ held
    std::map<int, InterruptSink> sinks_;
    int nextSink_ = 1;
};

}  // namespace Nyx::Sim
