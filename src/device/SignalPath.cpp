/*
 * Turns signal-path settings into register, control-bit and amplitude requests for the connected
 * synthesiser, and delivers two register readbacks as events. A setter gets its connection from
 * Ready, works out the words, posts them and reports through Sent, so true means the connection
 * took the request. A readback goes the long way round: RequestReadback records the message id,
 * OnOutcome puts the value in a slot, and the worker thread raises the event. The pending ids, the
 * slots and the running flag are shared between threads and guarded by one mutex.
 */
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "connection/exchange/Exchange.h"
#include "nyx/messages/FunctionCodes.h"
#include "connection/exchange/OpenUnit.h"
#include "connection/exchange/Request.h"
#include "connection/exchange/SynthesiserWrites.h"
#include "device/SignalPathImpl.h"
#include "messages/privateutil.h"
#include "nyx/types/Conversions.h"

namespace Nyx {

namespace {

namespace Reg {
constexpr uint16_t Selector = 1;
constexpr uint16_t CalibrationTone = 2;
// Channels count from 1, so the first phase register used is 9; likewise the frequency offsets
// start at 74.
constexpr uint16_t PhaseOffsetBase = 8;  // + channel
constexpr uint16_t Control13 = 13;
constexpr uint16_t Mode26 = 26;
constexpr uint16_t VelocityCompensation = 49;
constexpr uint16_t Readback0 = 52;
constexpr uint16_t VelocityClear = 54;
constexpr uint16_t Timing56 = 56;
constexpr uint16_t ChannelLock = 61;
constexpr uint16_t ChannelCompensation = 69;
constexpr uint16_t FrequencyOffsetBase = 73;  // + channel
constexpr uint16_t Control79 = 79;
constexpr uint16_t Control80 = 80;
constexpr uint16_t ChannelDelay = 81;
}  // namespace Reg

constexpr uint16_t kDDSPowerAddress = 0;
constexpr uint16_t kControlBit13 = 0x2000;
constexpr int kLockRevision = 75;
constexpr int kSingleLockRevision = 83;
// SetChannelDelay can add up to 3 steps to a delay, which makes 4095 the largest word it sends.
constexpr long long kMaxDelaySteps = 4092;

// A double on its way to an integer: NaN becomes 0 and the value is held inside [lo, hi], so
// the conversion that follows is always defined.
double Clamp(double v, double lo, double hi) {
    if (std::isnan(v)) return 0.0;
    return std::min(std::max(v, lo), hi);
}

// A percentage as a byte 0..255 of full scale; NaN counts as 0 %.
uint8_t ScaleToByte(double percent) {
    return static_cast<uint8_t>(std::floor(Clamp(Clamp(percent, 0.0, 100.0) * 255.0 / 100.0, 0.0, 255.0)));
}

// On these two models the source picks the amplitude address or the control bits and the channel
// is ignored; on the others the channel picks them.
bool IsOlderModel(const std::string& model) {
    return model == "Nyx4" || model == "Nyx4b";
}

// The channels an operation covers: the one named, or 1 to 4 for all.
std::vector<int> Covered(const RFChannel& channel) {
    if (channel.IsAll()) return {1, 2, 3, 4};
    return {static_cast<int>(channel)};
}

// Steps of 10 ns, truncated toward zero.
long long Steps(std::chrono::nanoseconds d) {
    return static_cast<long long>(d.count() / 10);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

SignalPath::Impl::Impl(NyxSystem& s) : system(s), connection(s.GetConnection()) {
    NYX_LOG(trace) << "SignalPath::SignalPath()";
    // The worker loop does not use the receiver, so it can start first; a thread is then in place
    // before outcomes can come in.
    worker.Start([this] { ReadbackWorker(); });
    receiver = std::make_unique<ResponseReceiver>(
        connection,
        [this](int id, ResponseOutcome outcome) { OnOutcome(id, outcome); });
}

void SignalPath::Impl::Stop() {
    NYX_LOG(trace) << "SignalPath::~SignalPath()";
    // From a handler on the readback thread this state outlives the owner, perhaps the
    // connection too: the connection is let go of here.
    if (receiver) receiver->Close();
    {
        // Changed under the lock so that the worker cannot test its condition, miss the change and
        // then go to sleep; the notification would be lost and it would wait out the rest of its
        // period.
        std::lock_guard<std::mutex> lk(m);
        running = false;
    }
    cv.notify_one();
}

SignalPath::Impl::~Impl() {
    // Once the receiver is gone no outcome touches this object any more.
    receiver.reset();
}

// The variant for calls that read: it adds no log line of its own, and callers turn a null result
// into their 0 or false. The connection itself may be null even when both tests pass.
IConnectionManager* SignalPath::Impl::Ready() const {
    if (!system.GetSynthesiser().IsValid()) return nullptr;
    if (RefusedForAnotherUnit(system, "SignalPath: request")) return nullptr;
    return system.GetConnection();
}

IConnectionManager* SignalPath::Impl::Ready(const char* call) const {
    if (!system.GetSynthesiser().IsValid()) {
        Refuse(call, "no identified synthesiser");
        return nullptr;
    }
    // Another unit's system: that refusal's own line says why.
    if (RefusedForAnotherUnit(system, "SignalPath: request")) return nullptr;
    // Fetched from the system on each call, while the readbacks use the connection stored by the
    // constructor.
    IConnectionManager* c = system.GetConnection();
    if (c == nullptr) Refuse(call, "the system is not connected");
    return c;
}

// The result is false in every case, so a caller can log and leave in one return statement.
bool SignalPath::Impl::Refuse(const char* call, const char* why) {
    NYX_LOG(error) << "SignalPath: " << call << " not sent, " << why;
    return false;
}

const char* const SignalPath::Impl::kNotUpdated =
    "the register could not be read in a good reply, or the connection took no write";

namespace {

// Why a call sends nothing, for its one log line.
constexpr const char* kOutOfRange = "an argument is out of range";
constexpr const char* kNotTaken = "the connection took no request";

// The request has already been posted when this runs, since it is an argument; the reason is
// logged just when that failed.
bool Sent(const char* call, bool sent, const char* why) {
    return sent || SignalPath::Impl::Refuse(call, why);
}

}  // namespace

bool SignalPath::Impl::RequestReadback(int which) {
    // Marks the call as under way until it returns. The worker tests calls.None() before raising
    // an event, so handlers do not run in the middle of this call.
    const CallsUnderWay::Call call(calls);
    if (which != 0 && which != 1) {
        NYX_LOG(error) << "SignalPath: readback " << which << " refused, only 0 and 1 exist";
        return false;
    }
    const auto refuse = [which](const char* why) {
        NYX_LOG(error) << "SignalPath: readback " << which << " not asked for, " << why;
        return false;
    };
    if (!system.GetSynthesiser().IsValid()) return refuse("no identified synthesiser");
    // Another unit's system: that refusal's own line says why.
    if (RefusedForAnotherUnit(system, "SignalPath: request")) return false;
    if (connection == nullptr) return refuse("the system is not connected");
    // The reply may be reported before SendMsg returns its id: the batch keeps that outcome
    // until the id is tracked. The lock is not held while sending, since the sender thread
    // reports outcomes while it holds its own queue lock.
    receiver->BeginBatch();
    const int id = connection->SendMsg(
        ReadRequest(FunctionCode::SynthesiserRegisters, static_cast<uint16_t>(Reg::Readback0 + which), 2));
    if (id > 0) {
        {
            // The id must be in the map before it is tracked: OnOutcome drops ids it does not find
            // there, and the outcome may already be waiting in the batch.
            std::lock_guard<std::mutex> lk(m);
            pending[id] = which;
        }
        // The mutex is released by now because OnOutcome takes it; an outcome delivered from here
        // on this same thread would otherwise deadlock.
        receiver->Track(id);
    }
    // Reached after a failed send too, so that the batch opened above does not stay open.
    receiver->EndBatch();
    if (id == -1) {
        NYX_LOG(error) << "SignalPath: readback " << which << " not asked for, the connection "
                       << "took no request";
        return false;
    }
    return true;
}

// Matches an outcome to its readback through the pending map and passes a good value on to the
// worker. The entry is erased at once, so a second outcome for the same id is ignored, as is an id
// that was not recorded.
void SignalPath::Impl::OnOutcome(int messageId, ResponseOutcome outcome) {
    int which;
    {
        std::lock_guard<std::mutex> lk(m);
        auto it = pending.find(messageId);
        if (it == pending.end()) return;
        which = it->second;
        pending.erase(it);
    }
    if (connection == nullptr) return;
    // Only a good reply of a word or more is a value (its first word); a refused or flagged one
    // carries none.
    const auto word =
        outcome == ResponseOutcome::Answered ? TakeWord(connection, messageId) : std::nullopt;
    if (!word) {
        // No failure event to raise: the log line is all that says so.
        NYX_LOG(error) << "SignalPath: readback of register " << Reg::Readback0 + which
                       << " (message " << messageId << ") gives no value, its reply "
                       << ReplyFault(connection, messageId);
        return;
    }
    // The register is read as a signed number: 0xFFFF becomes -1.
    const auto value = static_cast<int16_t>(*word);
    {
        std::lock_guard<std::mutex> lk(m);
        // A value not yet raised is overwritten, so a slow handler gets the latest reading and not
        // necessarily one event per request.
        slots.at(static_cast<std::size_t>(which)) = value;
    }
    cv.notify_one();
}

// Waits for slot values and raises them as events, holding the mutex except while handlers run. It
// ends when running turns false, leaving values still in the slots unraised.
void SignalPath::Impl::ReadbackWorker() {
    std::unique_lock<std::mutex> lk(m);
    while (true) {
        // The timeout limits how long a value held back by a call under way can wait, since
        // RequestReadback itself does not notify the worker on return.
        cv.wait_for(lk, period,
                    [this] { return !running || (calls.None() && (slots[0] || slots[1])); });
        if (!running) return;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            // Tested again here because the wait can also end by timeout, and because a new call
            // may have begun while the handler for the first slot was running.
            if (!slots[i] || !calls.None()) continue;
            // Taken and cleared in one step, so a value that arrives while the event is being
            // raised waits in the slot for the next turn instead of being wiped.
            const int param = *slots[i] * 128;
            slots[i].reset();
            // Handlers run without the mutex, so they can ask for another readback and OnOutcome
            // can store values meanwhile.
            lk.unlock();
            // Register 52 is raised as event 1 and register 53 as event 2. The parameter is the
            // signed word times 128, so -1 arrives as -128 and the extremes still fit an int.
            trigger.Trigger(this, static_cast<int>(i) + 1, param);
            lk.lock();
            // A handler may destroy the object: the readback after it is not raised.
            if (!running) return;
        }
    }
}

// ---------------------------------------------------------------------------------------------

SignalPath::SignalPath(NyxSystem& system) : p_(new Impl(system)) {}

SignalPath::~SignalPath() {
    // Takes ownership of the raw pointer. Stop comes before Retire so that the worker has already
    // been told to end when its state is handed over.
    std::unique_ptr<Impl> state(p_);
    state->Stop();
    Retire(state, {&state->worker});
}

bool SignalPath::SetDDSPower(Percent power) {
    IConnectionManager* c = p_->Ready("SetDDSPower");
    if (c == nullptr) return false;
    const double p = Clamp(static_cast<double>(power), 0.0, 100.0);
    // Runs opposite to ScaleToByte: 0 % gives 255, 100 % gives 0 and 25 % gives 191 (191.25
    // rounded down). NaN was turned into 0 % above and so gives 255.
    const auto b = static_cast<uint8_t>(std::floor(Clamp(255.0 - p * 255.0 / 100.0, 0.0, 255.0)));
    return Sent("SetDDSPower",
                Post(c, WriteRequest(FunctionCode::Amplitude, kDDSPowerAddress, {b})), kNotTaken);
}

bool SignalPath::SetRFAmplitude(int source, Percent amplitude, const RFChannel& channel) {
    IConnectionManager* c = p_->Ready("SetRFAmplitude");
    if (c == nullptr) return false;
    const NyxSynthesiser synth = p_->system.GetSynthesiser();
    const uint8_t b = ScaleToByte(amplitude);
    // Here the source is the address plus one (source 2 writes address 1, source 3 address 2), and
    // the channel plays no part.
    if (IsOlderModel(synth.GetModel())) {
        if (source != 2 && source != 3) return Impl::Refuse("SetRFAmplitude", kOutOfRange);
        return Sent(
            "SetRFAmplitude",
            Post(c, WriteRequest(FunctionCode::Amplitude, static_cast<uint16_t>(source - 1), {b})),
            kNotTaken);
    }
    // From here on the source is only checked for range; the address comes from the channel
    // through the table, which is indexed by channel minus one.
    if (source < 2 || source > 4) return Impl::Refuse("SetRFAmplitude", kOutOfRange);
    static constexpr uint16_t kAddress[4] = {1, 2, 8, 9};
    const int channels = synth.GetCapabilities().Channels;
    for (int ch : Covered(channel)) {
        // One request goes out per channel, so a failure partway leaves the earlier channels
        // already posted.
        if (!Sent("SetRFAmplitude",
                  Post(c, WriteRequest(FunctionCode::Amplitude, kAddress[ch - 1], {b})), kNotTaken))
            return false;
        // With two channels the loop ends after channel 2. The test follows the write, so channel
        // 1 is written even when the count is 0, and a single named channel is not compared with
        // the count.
        if (channel.IsAll() && ch >= channels) break;
    }
    return true;
}

bool SignalPath::SelectAmplitudeSource(int source, const RFChannel& channel) {
    IConnectionManager* c = p_->Ready("SelectAmplitudeSource");
    if (c == nullptr) return false;
    if (IsOlderModel(p_->system.GetSynthesiser().GetModel())) {
        if (source < 0 || source > 3) return Impl::Refuse("SelectAmplitudeSource", kOutOfRange);
        // Multiplying by 4 moves the source into bits 2 and 3, the two the mask covers: source 3
        // gives 0x000C.
        return Sent("SelectAmplitudeSource",
                    PostControlBits(c, 0x000C, static_cast<uint16_t>(source * 4)), kNotTaken);
    }
    static constexpr uint16_t kMask[4] = {0x0004, 0x0008, 0x0040, 0x0080};
    // 0x00CC is the four channel masks together. Source 1 sets the selected bits and any other
    // source clears them, without a range check.
    const uint16_t mask = channel.IsAll() ? 0x00CC : kMask[static_cast<int>(channel) - 1];
    return Sent("SelectAmplitudeSource", PostControlBits(c, mask, source == 1 ? 0xFFFF : 0),
                kNotTaken);
}

bool SignalPath::SetPhaseOffset(const RFChannel& channel, Degrees phase) {
    if (channel.IsAll()) return Impl::Refuse("SetPhaseOffset", kOutOfRange);
    IConnectionManager* c = p_->Ready("SetPhaseOffset");
    if (c == nullptr) return false;
    // Not wrapped: the unit takes the integer's low 16 bits.
    const double word = Clamp(std::floor(static_cast<double>(phase) * 16383.0 / 360.0),
                              static_cast<double>(INT_MIN), static_cast<double>(INT_MAX));
    // Going through a signed integer keeps the two's complement pattern of negative phases: 90
    // degrees gives 4095 (4095.75 rounded down), while -90 gives -4096, sent as 0xF000.
    const auto w = static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int32_t>(word)) & 0xFFFF);
    return Sent(
        "SetPhaseOffset",
        PostRegister(c, static_cast<uint16_t>(Reg::PhaseOffsetBase + static_cast<int>(channel)), w),
        kNotTaken);
}

bool SignalPath::SetRegister13Bit0(bool on) {
    IConnectionManager* c = p_->Ready("SetRegister13Bit0");
    if (c == nullptr) return false;
    return Sent("SetRegister13Bit0", PostMaskedRegister(c, Reg::Control13, 0x0001, on ? 1 : 0),
                kNotTaken);
}

bool SignalPath::SetRegister13Bits1And2(bool a, bool b) {
    IConnectionManager* c = p_->Ready("SetRegister13Bits1And2");
    if (c == nullptr) return false;
    // Both flags are inverted: true clears the bit and false sets it. With a true and b false the
    // value is 4, bit 2 alone.
    return Sent("SetRegister13Bits1And2",
                PostMaskedRegister(c, Reg::Control13, 0x0006,
                                   static_cast<uint16_t>((a ? 0 : 2) | (b ? 0 : 4))),
                kNotTaken);
}

bool SignalPath::SetRegister13Bit4(bool on) {
    IConnectionManager* c = p_->Ready("SetRegister13Bit4");
    if (c == nullptr) return false;
    return Sent("SetRegister13Bit4", PostMaskedRegister(c, Reg::Control13, 0x0010, on ? 0x0010 : 0),
                kNotTaken);
}

// Gives 1 when bit 8 and at least one of the low four bits are set: 0x0103 counts, 0x0100 does
// not. A 0 may also mean that the register could not be read.
int SignalPath::GetChannelCompensationStatus() {
    IConnectionManager* c = p_->Ready();
    if (c == nullptr) return 0;
    const auto v = ReadSynthesiserRegister(c, Reg::ChannelCompensation);
    if (!v) return 0;
    return ((*v & 0x0100) != 0 && (*v & 0x000F) != 0) ? 1 : 0;
}

// The sign decides which of two consecutive registers carries the delay, and the other gets 0.
// Three steps are added to the size: 100 ns is 10 steps and sends 13 and 0, -100 ns sends 0 and
// 13, and no delay sends 3 and 0.
bool SignalPath::SetChannelDelay(std::chrono::nanoseconds delay) {
    const long long v = Steps(delay);
    if (v > kMaxDelaySteps || v < -kMaxDelaySteps) return Impl::Refuse("SetChannelDelay", kOutOfRange);
    IConnectionManager* c = p_->Ready("SetChannelDelay");
    if (c == nullptr) return false;
    const std::vector<uint16_t> words =
        v >= 0 ? std::vector<uint16_t>{static_cast<uint16_t>(v + 3), 0}
               : std::vector<uint16_t>{0, static_cast<uint16_t>(3 - v)};
    return Sent("SetChannelDelay", PostRegisterWords(c, Reg::ChannelDelay, words), kNotTaken);
}

bool SignalPath::SetChannelDelay(std::chrono::nanoseconds first, std::chrono::nanoseconds second) {
    long long a = Steps(first);
    long long b = Steps(second);
    // Checked before the adjustment below, so neither count can pass 4095 afterwards.
    if (a < 0 || a > kMaxDelaySteps || b < 0 || b > kMaxDelaySteps)
        return Impl::Refuse("SetChannelDelay", kOutOfRange);
    IConnectionManager* c = p_->Ready("SetChannelDelay");
    if (c == nullptr) return false;
    // Both paths keep at least 3 steps between them.
    if (a < 3) b += 3 - a;
    // Tests b as the line above may have changed it: 0 and 0 become a = 0 and b = 3, not 3 each.
    if (b < 3) a += 3 - b;
    // The second delay goes first, into the lower register.
    return Sent("SetChannelDelay",
                PostRegisterWords(c, Reg::ChannelDelay,
                                  {static_cast<uint16_t>(b), static_cast<uint16_t>(a)}),
                kNotTaken);
}

// Phase, amplitude and frequency go out in that order to registers 2, 3 and 4 in one request. The
// words are worked out from the system before Ready has checked it.
bool SignalPath::SetCalibrationTone(const FAP& tone) {
    const auto f = static_cast<uint16_t>(FrequencyToWord(p_->system, tone.freq));
    const auto a = static_cast<uint16_t>(AmplitudeToDDSWord(p_->system, tone.ampl));
    const auto p = static_cast<uint16_t>(PhaseToDDSWord(p_->system, tone.phase));
    IConnectionManager* c = p_->Ready("SetCalibrationTone");
    if (c == nullptr) return false;
    return Sent("SetCalibrationTone", PostRegisterWords(c, Reg::CalibrationTone, {p, a, f}),
                kNotTaken);
}

bool SignalPath::SetControlBit13() {
    IConnectionManager* c = p_->Ready("SetControlBit13");
    if (c == nullptr) return false;
    return Sent("SetControlBit13", PostControlBits(c, kControlBit13, kControlBit13), kNotTaken);
}

namespace {

// The lock bits of the channel (bits 4 to 7); older firmware locks channels in pairs.
uint16_t LockMask(const RFChannel& channel, int revision) {
    uint16_t mask = 0;
    for (int ch : Covered(channel)) mask = static_cast<uint16_t>(mask | (0x0010 << (ch - 1)));
    // At revision 82 channel 1 turns 0x0010 into 0x0030 and so takes channel 2 with it; from 83 on
    // the mask stays 0x0010.
    if (revision < kSingleLockRevision) {
        if (mask & 0x0030) mask |= 0x0030;
        if (mask & 0x00C0) mask |= 0x00C0;
    }
    return mask;
}

// Shared by setting and clearing, which differ in the value and the name used in the log. The
// revision is tested after Ready, so it comes from a valid synthesiser.
bool WriteChannelLock(SignalPath::Impl& p, const RFChannel& channel, bool set) {
    const char* call = set ? "SetCalibrationToneChannelLock" : "ClearCalibrationToneChannelLock";
    IConnectionManager* c = p.Ready(call);
    if (c == nullptr) return false;
    const int revision = p.system.GetSynthesiser().GetVersion().revision;
    if (revision < kLockRevision) {
        NYX_LOG(error) << "Tried to " << (set ? "set" : "clear")
                       << " Calibration Tone channel lock but f/w version ." << revision
                       << " doesn't support it. Need .75";
        return false;
    }
    // The value covers all four lock bits and the mask narrows it to the wanted channels, so the
    // other locks keep their state.
    return Sent(
        call,
        PostMaskedRegister(c, Reg::ChannelLock, LockMask(channel, revision), set ? 0x00F0 : 0),
        kNotTaken);
}

}  // namespace

bool SignalPath::SetCalibrationToneChannelLock(const RFChannel& channel) {
    return WriteChannelLock(*p_, channel, true);
}

bool SignalPath::ClearCalibrationToneChannelLock(const RFChannel& channel) {
    return WriteChannelLock(*p_, channel, false);
}

bool SignalPath::GetCalibrationToneChannelLock(const RFChannel& channel) {
    IConnectionManager* c = p_->Ready();
    if (c == nullptr || p_->system.GetSynthesiser().GetVersion().revision < kLockRevision)
        return false;
    const auto v = ReadSynthesiserRegister(c, Reg::ChannelLock);
    if (!v) return false;
    // For all channels, one unlocked channel is enough for false. False is also the answer when
    // the revision is too low or the register could not be read.
    for (int ch : Covered(channel))
        if ((*v & (0x0010 << (ch - 1))) == 0) return false;
    return true;
}

// Looks up the caller's code in the table of the chosen field and writes just that field's bits of
// register 1. The tables hold values already shifted into place, and a code means something
// different in each: 16 is 0x6000 in field 1 but 0x0080 in field 2.
bool SignalPath::SetRegister1Selector(int field, int code) {
    struct Code {
        int code;
        uint16_t value;
    };
    static const std::vector<Code> kField0 = {{0, 0x0000}, {1, 0x0100}, {2, 0x0200},
                                              {3, 0x0300}, {20, 0x0400}, {21, 0x0500}};
    static const std::vector<Code> kField1 = {
        {8, 0x0000},  {9, 0x0800},  {10, 0x1000}, {11, 0x1800}, {4, 0x2000},  {5, 0x2800},
        {6, 0x3000},  {7, 0x3800},  {12, 0x4000}, {13, 0x4800}, {14, 0x5000}, {15, 0x5800},
        {16, 0x6000}, {17, 0x6800}, {18, 0x7000}, {19, 0x7800}, {20, 0x8000}, {21, 0x8800}};
    static const std::vector<Code> kField2 = {{22, 0x0000}, {23, 0x0020}, {16, 0x0080},
                                              {17, 0x00A0}, {18, 0x00C0}, {19, 0x00E0}};
    static const std::vector<Code>* kFields[3] = {&kField0, &kField1, &kField2};
    // Indexed like the tables above, so the order must agree. The masks do not overlap, and a new
    // table value must stay inside its field's mask.
    static constexpr uint16_t kMasks[3] = {0x0700, 0xF800, 0x00E0};
    if (field < 0 || field > 2) return Impl::Refuse("SetRegister1Selector", kOutOfRange);
    const auto& codes = *kFields[field];
    const auto it = std::find_if(codes.begin(), codes.end(),
                                 [code](const Code& k) { return k.code == code; });
    // Checked before anything is sent: a mask left without its write would apply to the next
    // register write of whatever operation comes next.
    if (it == codes.end()) return Impl::Refuse("SetRegister1Selector", kOutOfRange);
    IConnectionManager* c = p_->Ready("SetRegister1Selector");
    if (c == nullptr) return false;
    return Sent("SetRegister1Selector",
                PostMaskedRegister(c, Reg::Selector, kMasks[field], it->value), kNotTaken);
}

bool SignalPath::SetRegister56Timing(std::chrono::nanoseconds first, std::chrono::nanoseconds second) {
    const long long s = Steps(second);
    // The second time is not refused when out of range: a negative or too large count is sent as
    // 0xFFFF. The first time, below, is refused instead.
    const auto sWord = static_cast<uint16_t>(s < 0 || s > 0xFFFF ? 0xFFFF : s);
    const long long v = Steps(first);
    // A negative count has no prescaled form (and its exponent would divide by zero).
    if (v < 0) return Impl::Refuse("SetRegister56Timing", kOutOfRange);
    // Counts whole blocks of 4096 steps. The result has to fit the top four bits of the word, so
    // 65535 steps is the longest first time accepted.
    const long long e = v >> 12;
    if (e > 15) return Impl::Refuse("SetRegister56Timing", kOutOfRange);
    // Dividing by one more than the block count keeps the quotient within 12 bits. For 10000 steps
    // e is 2 and q is 3333, giving the word 0x2D05; the remainder is dropped, so it stands for
    // 9999 steps.
    const long long q = v / (e + 1);
    IConnectionManager* c = p_->Ready("SetRegister56Timing");
    if (c == nullptr) return false;
    return Sent("SetRegister56Timing",
                PostRegisterWords(c, Reg::Timing56, {sWord, static_cast<uint16_t>((e << 12) | q)}),
                kNotTaken);
}

bool SignalPath::SetRegister79(bool on) {
    IConnectionManager* c = p_->Ready("SetRegister79");
    if (c == nullptr) return false;
    return Sent("SetRegister79", PostRegister(c, Reg::Control79, on ? 1 : 0), kNotTaken);
}

bool SignalPath::SetRegister80Bit(int state, int bit) {
    // INT_MAX is a special bit number meaning the whole register; otherwise bits 0 to 11 are
    // accepted.
    if (bit != INT_MAX && (bit < 0 || bit > 11)) return Impl::Refuse("SetRegister80Bit", kOutOfRange);
    IConnectionManager* c = p_->Ready("SetRegister80Bit");
    if (c == nullptr) return false;
    // Any state other than 1 clears. For a single bit the mask narrows the value, while the
    // whole-register write sends all 16 bits as they are.
    const uint16_t value = state == 1 ? 0xFFFF : 0;
    if (bit == INT_MAX)
        return Sent("SetRegister80Bit", PostRegister(c, Reg::Control80, value), kNotTaken);
    return Sent("SetRegister80Bit",
                PostMaskedRegister(c, Reg::Control80, static_cast<uint16_t>(1u << bit), value),
                kNotTaken);
}

namespace {

// The three fields of register 26 do not overlap: level in bits 0 to 7, mode in 8 to 10, flags in
// 11 and 12. The setters for one field depend on that to leave the others alone.
constexpr uint16_t kLevelBits = 0x00FF;
constexpr uint16_t kModeBits = 0x0700;
constexpr uint16_t kFlagBits = 0x1800;

uint16_t Level26(unsigned level) {
    // Held at 255 so that a larger level cannot spill into the mode bits.
    return static_cast<uint16_t>(std::min(level, 255u));
}

uint16_t Mode26(int mode) {
    switch (mode) {
        case 0:
            return 0x0100;
        case 1:
            return 0x0300;
        case 2:
            return 0x0500;
        default:
            // An unknown mode is not refused; it writes the mode bits as zero.
            return 0;
    }
}

uint16_t Flags26(bool a, bool b) {
    return static_cast<uint16_t>((a ? 0x0800 : 0) | (b ? 0x1000 : 0));
}

}  // namespace

// Writes the whole register without reading it, so bits 13 to 15 become zero. Mode 1, level 300
// and flagA alone give 0x0BFF.
bool SignalPath::SetRegister26(int mode, unsigned level, bool flagA, bool flagB) {
    IConnectionManager* c = p_->Ready("SetRegister26");
    if (c == nullptr) return false;
    return Sent(
        "SetRegister26",
        PostRegister(c, Reg::Mode26,
                     static_cast<uint16_t>(Level26(level) | Mode26(mode) | Flags26(flagA, flagB))),
        kNotTaken);
}

bool SignalPath::SetRegister26Mode(int mode) {
    IConnectionManager* c = p_->Ready("SetRegister26Mode");
    if (c == nullptr) return false;
    // The mask names the bits to keep, the reverse of PostMaskedRegister. The old value has to be
    // read first, so this can also fail for want of a good reply.
    return Sent("SetRegister26Mode",
                UpdateRegister(c, Reg::Mode26, static_cast<uint16_t>(~kModeBits), Mode26(mode)),
                SignalPath::Impl::kNotUpdated);
}

bool SignalPath::SetRegister26Flags(bool flagA, bool flagB) {
    IConnectionManager* c = p_->Ready("SetRegister26Flags");
    if (c == nullptr) return false;
    return Sent(
        "SetRegister26Flags",
        UpdateRegister(c, Reg::Mode26, static_cast<uint16_t>(~kFlagBits), Flags26(flagA, flagB)),
        SignalPath::Impl::kNotUpdated);
}

bool SignalPath::SetRegister26Level(unsigned level) {
    IConnectionManager* c = p_->Ready("SetRegister26Level");
    if (c == nullptr) return false;
    return Sent("SetRegister26Level",
                UpdateRegister(c, Reg::Mode26, static_cast<uint16_t>(~kLevelBits), Level26(level)),
                SignalPath::Impl::kNotUpdated);
}

bool SignalPath::SetVelocityCompensation(const VelocityCompensation& vc) {
    IConnectionManager* c = p_->Ready("SetVelocityCompensation");
    if (c == nullptr) return false;
    // A nonzero enable counts as on, and each gets its own bit: both on give 3.
    const auto enables = static_cast<uint16_t>((vc.Enable0 != 0 ? 1 : 0) | (vc.Enable1 != 0 ? 2 : 0));
    // Seven consecutive registers from 49 are written: enables, two words, zeros in the readback
    // registers 52 and 53, then the slopes in 54 and 55. The casts keep the bit pattern of
    // negative slopes.
    return Sent(
        "SetVelocityCompensation",
        PostRegisterWords(c, Reg::VelocityCompensation,
                          {enables, vc.Word0, vc.Word1, 0, 0, static_cast<uint16_t>(vc.Slope[0]),
                           static_cast<uint16_t>(vc.Slope[1])}),
        kNotTaken);
}

bool SignalPath::ClearVelocityCompensation() {
    IConnectionManager* c = p_->Ready("ClearVelocityCompensation");
    if (c == nullptr) return false;
    // Zeroes the two slope registers, 54 and 55; the enables and words in 49 to 51 stay as they
    // were.
    return Sent("ClearVelocityCompensation", PostRegisterWords(c, Reg::VelocityClear, {0, 0}),
                kNotTaken);
}

// Fills one slope in the structure and sends nothing; SetVelocityCompensation has to follow. An
// axis other than 0 or 1 leaves the structure unchanged.
void SignalPath::VelocityCompensation::SetAxisSlope(const NyxSystem& system, int axis, kHz rate,
                                                    MHz frequency, bool negate) {
    if (axis != 0 && axis != 1) return;
    const NyxSynthesiser::Capabilities caps = system.GetSynthesiser().GetCapabilities();
    const double span = static_cast<double>(caps.UpperFreq) - static_cast<double>(caps.LowerFreq);
    // With a span of 262.14, a frequency of 100 and a rate of 1000 this gives 3276 (3276.7 cut). A
    // zero rate or span leads to infinity or NaN, which the clamp below turns into a limit or 0.
    double x = std::trunc(32767.0 / (span / 262.14) * static_cast<double>(frequency) /
                          static_cast<double>(rate));
    if (negate) x = -x;
    Slope[axis] = static_cast<int16_t>(Clamp(x, -32768.0, 32767.0));
}

bool SignalPath::RequestReadback(int which) {
    return p_->RequestReadback(which);
}

namespace {

bool WriteFrequencyOffset(SignalPath::Impl& p, MHz offset, const RFChannel& channel, bool negate) {
    // The sign is left to the conversion, which is told of it by the last argument; the word is
    // not negated here.
    const auto w = static_cast<uint16_t>(FrequencyOffsetToWord(p.system, offset, negate ? 1 : 0));
    const char* call = negate ? "SetNegativeFrequencyOffset" : "SetFrequencyOffset";
    IConnectionManager* c = p.Ready(call);
    if (c == nullptr) return false;
    // For all channels the word goes to registers 74 to 77 in one request, whatever number of
    // channels the synthesiser has.
    return Sent(call,
                channel.IsAll() ? PostRegisterWords(c, Reg::FrequencyOffsetBase + 1, {w, w, w, w})
                                : PostRegister(c,
                                               static_cast<uint16_t>(Reg::FrequencyOffsetBase +
                                                                     static_cast<int>(channel)),
                                               w),
                kNotTaken);
}

}  // namespace

bool SignalPath::SetFrequencyOffset(MHz offset, const RFChannel& channel) {
    return WriteFrequencyOffset(*p_, offset, channel, false);
}

bool SignalPath::SetNegativeFrequencyOffset(MHz offset, const RFChannel& channel) {
    return WriteFrequencyOffset(*p_, offset, channel, true);
}

// The readback worker raises events 1 and 2, so handlers for them run on its thread.
void SignalPath::Subscribe(int event, IEventHandler* handler) {
    p_->trigger.Subscribe(event, handler);
}

void SignalPath::Unsubscribe(int event, IEventHandler* handler) {
    p_->trigger.Unsubscribe(event, handler);
}

}  // namespace Nyx
