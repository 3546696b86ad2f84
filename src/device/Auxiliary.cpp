/*
 * Starts measurements of two analogue inputs and posts writes to an analogue output, registers and
 * control bits over the system's connection. MeasureAnalogueInputs starts the worker, which is
 * given ReadSamples to fetch and store the readings and Finish to raise the events;
 * GetAnalogueInputs hands out the last stored readings. A mutex guards those readings, and an
 * atomic flag silences events once destruction begins. The setters check the state and then post,
 * so true means accepted for sending, not carried out by the unit.
 */
#include "nyx/device/Auxiliary.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "connection/exchange/OpenUnit.h"
#include "connection/exchange/ReadingThread.h"
#include "connection/exchange/Exchange.h"
#include "nyx/messages/FunctionCodes.h"
#include "connection/exchange/MeasurementWorker.h"
#include "connection/exchange/Request.h"
#include "connection/exchange/SynthesiserWrites.h"
#include "messages/privateutil.h"
#include "nyx/connection/IConnectionManager.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/messages/EventTriggers.h"

namespace Nyx {

namespace {

// Written once: the unit samples nothing without it.
constexpr uint16_t kInputSetup = 90;
constexpr uint16_t kSampleBytes = 16;
// The low 12 bits carry the sample, so full scale is 4095; the upper four bits of each word are
// dropped.
constexpr uint16_t kSampleMask = 0x0FFF;
constexpr uint16_t kRegister17 = 17;
constexpr uint16_t kRegister30 = 30;
constexpr uint16_t kRegister30Selector = 0x0F00;

}  // namespace

struct Auxiliary::Impl {
    Impl(Auxiliary* owner, NyxSystem& system)
        : system(&system),
          connection(system.GetConnection()),
          owner(owner),
          measurement(
              connection, ControlWordAddress::Auxiliary, [this] { return ReadSamples(); },
              [this](bool ok) { Finish(ok); }, "Auxiliary",
              {WriteValueRequest<uint16_t>(FunctionCode::AuxiliaryInputs, 0, kInputSetup)}) {}

    bool ReadSamples();
    void Finish(bool ok);
    // Every call that returns false says why in one log line.
    static bool Refuse(const char* call, const char* why) {
        NYX_LOG(error) << "Auxiliary: " << call << " not sent, " << why;
        return false;
    }
    bool Ready(const char* call) const {
        if (connection == nullptr || !connection->IsOpen())
            return Refuse(call, "the system is not connected");
        if (!system->GetSynthesiser().IsValid()) return Refuse(call, "no identified synthesiser");
        return !RefusedForAnotherUnit(*system, (std::string("Auxiliary: ") + call).c_str());
    }
    static bool Queued(const char* call, bool queued) {
        return queued || Refuse(call, "the connection took no request");
    }

    NyxSystem* const system;
    IConnectionManager* const connection;
    Auxiliary* const owner;
    AuxiliaryEventTrigger trigger;
    // Until the owner's destructor: a handler that destroys the object hears nothing more.
    std::atomic<bool> open{true};

    mutable std::mutex lock;
    std::map<EXT_ANLG_INPUT, Percent> readings;

    MeasurementWorker measurement;  // last: its callbacks touch everything above
};

// Replaces both readings together or not at all: a failed fetch returns false before the map is
// touched, so the previous values stay available.
bool Auxiliary::Impl::ReadSamples() {
    // The samples lead the reply; what a longer one carries after them is not read.
    const auto bytes = FetchPayloadAtLeast(
        connection, ReadRequest(FunctionCode::AuxiliaryInputs, 0, kSampleBytes), kSampleBytes);
    if (!bytes) return false;
    const auto sample = [&](std::size_t k) {
        // Words arrive low byte first. Bytes 0x00 0x18 give 0x1800, the mask leaves 0x800 or 2048,
        // and 2048 * 100 / 4095 is about 50.01 percent.
        const auto word = static_cast<uint16_t>(bytes->at(2 * k) | (bytes->at(2 * k + 1) << 8));
        return Percent((word & kSampleMask) * 100.0 / 4095.0);
    };
    // The inputs are samples 0 and 2; the unit's other words are not inputs.
    std::map<EXT_ANLG_INPUT, Percent> fresh{{EXT_ANLG_1, sample(0)}, {EXT_ANLG_2, sample(2)}};
    std::lock_guard<std::mutex> lk(lock);
    readings = std::move(fresh);
    return true;
}

void Auxiliary::Impl::Finish(bool ok) {
    if (!open) return;
    if (!ok) {
        trigger.Trigger(owner, AuxiliaryEvent::MeasurementFailed, 0);
        return;
    }
    // The finished event goes out twice, first with an integer value and then with a double; the
    // flag is tested again because a handler of the first may have destroyed the owner.
    trigger.Trigger(owner, AuxiliaryEvent::MeasurementFinished, 0);
    if (open) trigger.Trigger(owner, AuxiliaryEvent::MeasurementFinished, 0.0);
}

Auxiliary::Auxiliary(NyxSystem& system) : p_(std::make_unique<Impl>(this, system)) {
    if (p_->connection != nullptr && !RefusedForAnotherUnit(system, "Auxiliary: set-up"))
        p_->measurement.SendSetup();
}

Auxiliary::~Auxiliary() {
    // The flag drops first so that a Finish called during the stop raises no event; the worker is
    // stopped before the state its callbacks use is retired.
    p_->open = false;
    p_->measurement.Stop();
    Retire(p_, {&p_->measurement.Thread()});
}

bool Auxiliary::MeasureAnalogueInputs() {
    const auto refuse = [](const char* why) {
        NYX_LOG(error) << "Auxiliary: measurement not started, " << why;
        return false;
    };
    if (OnReadingThread(p_->connection)) return refuse(kReadingThreadRefusal);
    if (RefusedForAnotherUnit(*p_->system, "Auxiliary: measurement")) return false;
    if (p_->connection == nullptr || !p_->connection->IsOpen())
        return refuse("the system is not connected");
    if (!p_->system->GetSynthesiser().IsValid()) return refuse("no identified synthesiser");
    // A start result other than NotSent counts as success, and true means started, not finished:
    // the readings follow when the worker calls back.
    if (p_->measurement.Start() == MeasurementWorker::StartResult::NotSent)
        return refuse("the connection took no start");
    return true;
}

// Returns a copy taken under the lock; the map is empty until a measurement has succeeded.
std::map<Auxiliary::EXT_ANLG_INPUT, Percent> Auxiliary::GetAnalogueInputs() const {
    std::lock_guard<std::mutex> lk(p_->lock);
    return p_->readings;
}

bool Auxiliary::SetAnalogueOutput(const Percent& level) {
    constexpr const char* kCall = "SetAnalogueOutput";
    if (!p_->Ready(kCall)) return false;
    // A NaN level has no code: it drives the output to zero rather than to an undefined one.
    const double v = static_cast<double>(level);
    // The cast truncates: 100 percent gives 4095, while 50 percent is 2047.5 and is sent as 2047.
    const auto code = std::isnan(v) ? uint16_t{0} : static_cast<uint16_t>(v * 4095.0 / 100.0);
    return Impl::Queued(kCall, Post(p_->connection, WriteValueRequest<uint16_t>(
                                                        FunctionCode::AnalogueOutput, 0, code)));
}

bool Auxiliary::SetControlNibble(const int& selector, const int16_t& value) {
    constexpr const char* kCall = "SetControlNibble";
    if (selector < 0 || selector > 2) return Impl::Refuse(kCall, "the selector is not 0, 1 or 2");
    if (!p_->Ready(kCall)) return false;
    // Each selector owns four bits. Selector 1 with value 5 shifts by 4, giving mask 0x00F0 and
    // bits 0x0050; bits 12 to 15 lie outside every selector's mask.
    const int shift = 4 * selector;
    // The value is shifted into its field and cut to 16 bits; the mask keeps the neighbours.
    return Impl::Queued(kCall, PostMaskedRegister(p_->connection, kRegister17,
                                                  static_cast<uint16_t>(0xF << shift),
                                                  static_cast<uint16_t>(value << shift)));
}

bool Auxiliary::SetRegister30(const int16_t& value, const uint16_t& selector) {
    constexpr const char* kCall = "SetRegister30";
    if (!p_->Ready(kCall)) return false;
    // The register goes first, then the selector bits, and the second post is skipped when the
    // first is refused. False can therefore follow a register write that was already accepted.
    // Selector 3 becomes 0x0300; bits above its low four are discarded.
    return Impl::Queued(kCall,
                        PostRegister(p_->connection, kRegister30, static_cast<uint16_t>(value)) &&
                            PostControlBits(p_->connection, kRegister30Selector,
                                            static_cast<uint16_t>((selector & 0xF) << 8)));
}

void Auxiliary::Subscribe(int event, IEventHandler* handler) {
    p_->trigger.Subscribe(event, handler);
}

void Auxiliary::Unsubscribe(int event, IEventHandler* handler) {
    p_->trigger.Unsubscribe(event, handler);
}

}  // namespace Nyx
