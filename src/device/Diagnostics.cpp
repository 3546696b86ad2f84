#include "nyx/device/Diagnostics.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "connection/exchange/OpenUnit.h"
#include "connection/exchange/ReadingThread.h"
#include "connection/exchange/EventRelay.h"
#include "connection/exchange/Exchange.h"
#include "nyx/messages/FunctionCodes.h"
#include "connection/exchange/Request.h"
#include "connection/exchange/ResponseReceiver.h"
#include "messages/privateutil.h"
#include "connection/exchange/MeasurementWorker.h"
#include "nyx/connection/IConnectionManager.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/messages/EventTriggers.h"

namespace Nyx {

namespace {

// Written to both measurement blocks once: the unit measures nothing without it.
constexpr uint16_t kBlockSetup = 3034;
constexpr std::size_t kBlockWords = 8;
constexpr std::size_t kKeyedWords = 6;  // words 6 and 7 carry no value
constexpr uint16_t kErrorBit = 0x8000;
constexpr uint16_t kValueMask = 0x0FFF;

constexpr uint16_t kReadbackRegisters[] = {208, 224, 240};
constexpr uint16_t kReadbackBytes = 4;
constexpr uint16_t kSensorBytes = 2;

// Each pair of words of a block is one quantity for two channels: block 0 holds channels 1
// and 2, block 1 channels 3 and 4.
Diagnostics::MEASURE KeyOf(int block, std::size_t word) {
    return static_cast<Diagnostics::MEASURE>(4 * static_cast<int>(word / 2) + 2 * block +
                                             static_cast<int>(word % 2));
}

double WordPercent(uint16_t word) {
    return (word & kValueMask) * 100.0 / 4095.0;
}

enum class Reading { Sensor1, Sensor2, Register208, Register224, Register240 };

const char* NameOf(Reading r) {
    switch (r) {
        case Reading::Sensor1:
            return "sensor 1 reading";
        case Reading::Sensor2:
            return "sensor 2 reading";
        case Reading::Register208:
            return "register 208 reading";
        case Reading::Register224:
            return "register 224 reading";
        case Reading::Register240:
            return "register 240 reading";
    }
    return "reading";
}

}  // namespace

struct Diagnostics::Impl {
    Impl(Diagnostics* owner, NyxSystem& system)
        : system(&system),
          connection(system.GetConnection()),
          owner(owner),
          receiver(connection, [this](int id, ResponseOutcome o) { OnOutcome(id, o); }),
          measurement(
              connection, ControlWordAddress::Diagnostics, [this] { return ReadBlocks(); },
              [this](bool ok) { Finish(ok); }, "Diagnostics",
              {WriteValueRequest<uint16_t>(FunctionCode::DiagnosticsA, 0, kBlockSetup),
               WriteValueRequest<uint16_t>(FunctionCode::DiagnosticsB, 0, kBlockSetup)}) {}

    bool ReadBlocks();
    void Finish(bool ok);
    bool Queue(const HostReport& request, Reading kind);
    void OnOutcome(int id, ResponseOutcome outcome);

    NyxSystem* const system;
    IConnectionManager* const connection;
    Diagnostics* const owner;
    DiagnosticsEventTrigger trigger;
    // Until the owner's destructor: a handler that destroys the object hears nothing more.
    std::atomic<bool> open{true};

    mutable std::mutex lock;
    std::map<MEASURE, Percent> results;
    std::map<MEASURE, Percent> snapshot;
    std::unordered_map<int, Reading> readings;  // queued readings by message id
    std::vector<int> inError;                   // of the last read; measurement thread only

    // Last, so that they go first: their callbacks touch everything above. The readings' events
    // are raised on the relay's thread, off the connection's threads their outcomes come on.
    EventRelay relay;
    ResponseReceiver receiver;
    MeasurementWorker measurement;
};

bool Diagnostics::Impl::ReadBlocks() {
    std::vector<uint8_t> blocks[2];
    const uint8_t codes[2] = {FunctionCode::DiagnosticsA, FunctionCode::DiagnosticsB};
    for (int b = 0; b < 2; ++b) {
        // The block's words lead the reply; what a longer one carries after them is not read.
        auto bytes = FetchPayloadAtLeast(connection, ReadRequest(codes[b], 0, 2 * kBlockWords),
                                         2 * kBlockWords);
        if (!bytes) return false;
        blocks[b] = std::move(*bytes);
    }

    std::map<MEASURE, Percent> values;
    inError.clear();
    for (int b = 0; b < 2; ++b) {
        for (std::size_t w = 0; w < kBlockWords; ++w) {
            const auto word =
                static_cast<uint16_t>(blocks[b].at(2 * w) | (blocks[b].at(2 * w + 1) << 8));
            if (word & kErrorBit) inError.push_back(static_cast<int>(8 * b + w));
            if (w < kKeyedWords) values[KeyOf(b, w)] = Percent(WordPercent(word));
        }
    }
    // The values of channels in error are kept too: the events name which ones to distrust.
    std::lock_guard<std::mutex> lk(lock);
    results = std::move(values);
    return true;
}

void Diagnostics::Impl::Finish(bool ok) {
    if (!open) return;
    if (!ok) {
        trigger.Trigger(owner, DiagnosticsEvent::RequestFailed, 0);
    } else if (inError.empty()) {
        trigger.Trigger(owner, DiagnosticsEvent::MeasurementDone, 0);
        if (open) trigger.Trigger(owner, DiagnosticsEvent::MeasurementDone, 0.0);
    } else {
        for (int c : inError) {
            if (!open) return;
            trigger.Trigger(owner, DiagnosticsEvent::ChannelError, c);
        }
    }
}

bool Diagnostics::Impl::Queue(const HostReport& request, Reading kind) {
    // The reading may come before this call returns, and a handler that hears it may destroy
    // the object: it is raised only once the hold, this call's last act, has gone.
    const EventRelay::Hold hold = relay.HoldEnds();
    const auto refuse = [kind](const char* why) {
        NYX_LOG(error) << "Diagnostics: " << NameOf(kind) << " not asked for, " << why;
        return false;
    };
    if (connection == nullptr || !connection->IsOpen())
        return refuse("the system is not connected");
    if (!system->GetSynthesiser().IsValid()) return refuse("no identified synthesiser");
    if (RefusedForAnotherUnit(*system, (std::string("Diagnostics: ") + NameOf(kind)).c_str()))
        return false;
    receiver.BeginBatch();
    const int id = connection->SendMsg(request);
    if (id != -1) {
        {
            std::lock_guard<std::mutex> lk(lock);
            readings[id] = kind;
        }
        receiver.Track(id);
    }
    receiver.EndBatch();
    if (id == -1) return refuse("the connection took no request");
    return true;
}

void Diagnostics::Impl::OnOutcome(int id, ResponseOutcome outcome) {
    std::optional<Reading> kind;
    {
        std::lock_guard<std::mutex> lk(lock);
        auto it = readings.find(id);
        if (it == readings.end()) return;
        kind = it->second;
        readings.erase(it);
    }
    const bool sensor = *kind == Reading::Sensor1 || *kind == Reading::Sensor2;
    std::optional<std::vector<uint8_t>> payload;
    if (outcome == ResponseOutcome::Answered)
        payload = TakePayloadAtLeast(connection, id, sensor ? kSensorBytes : kReadbackBytes);
    // A flagged, refused or short reply has no value to report; the value is the leading bytes
    // of a longer one.
    if (!payload) {
        NYX_LOG(error) << "Diagnostics: " << NameOf(*kind) << " (message " << id
                       << ") gives no value, its reply " << ReplyFault(connection, id);
        relay.PostEnd([this, id] {
            if (open) trigger.Trigger(owner, DiagnosticsEvent::RequestFailed, id);
        });
        return;
    }
    const auto& p = *payload;
    if (sensor) {
        // The reading sits in the top nine bits, in half units.
        const unsigned s = static_cast<unsigned>(p[0] | (p[1] << 8)) >> 7;
        const int event = *kind == Reading::Sensor1 ? DiagnosticsEvent::Sensor1Reading
                                                    : DiagnosticsEvent::Sensor2Reading;
        relay.PostEnd([this, event, s] {
            if (open) trigger.Trigger(owner, event, s / 2.0);
        });
        return;
    }
    const uint32_t u = static_cast<uint32_t>(p[0] | (p[1] << 8)) |
                       (static_cast<uint32_t>(p[2] | (p[3] << 8)) << 16);
    const int event = *kind == Reading::Register208   ? DiagnosticsEvent::Register208Reading
                      : *kind == Reading::Register224 ? DiagnosticsEvent::Register224Reading
                                                      : DiagnosticsEvent::Register240Reading;
    relay.PostEnd([this, event, u] {
        if (open) trigger.Trigger(owner, event, u / 10.0);
    });
}

Diagnostics::Diagnostics(NyxSystem& system) : p_(std::make_unique<Impl>(this, system)) {
    if (p_->connection != nullptr && !RefusedForAnotherUnit(system, "Diagnostics: set-up"))
        p_->measurement.SendSetup();
}

Diagnostics::~Diagnostics() {
    p_->open = false;
    // From a handler on the measurement thread the state outlives this destructor, perhaps the
    // connection too: the connection is let go of here.
    p_->receiver.Close();
    p_->measurement.Stop();
    // From a reading's handler the relay returns at once and its thread ends on its own.
    p_->relay.Stop();
    Retire(p_, {&p_->measurement.Thread()});
}

void Diagnostics::Subscribe(int event, IEventHandler* handler) {
    p_->trigger.Subscribe(event, handler);
}

void Diagnostics::Unsubscribe(int event, IEventHandler* handler) {
    p_->trigger.Unsubscribe(event, handler);
}

bool Diagnostics::StartMeasurement() {
    Impl& d = *p_;
    const auto refuse = [](const char* why) {
        NYX_LOG(error) << "Diagnostics: measurement not started, " << why;
        return false;
    };
    if (OnReadingThread(d.connection)) return refuse(kReadingThreadRefusal);
    if (RefusedForAnotherUnit(*d.system, "Diagnostics: measurement")) return false;
    if (d.connection == nullptr || !d.connection->IsOpen())
        return refuse("the system is not connected");
    if (!d.system->GetSynthesiser().IsValid()) return refuse("no identified synthesiser");
    const auto started = d.measurement.Start([&d] {
        std::lock_guard<std::mutex> lk(d.lock);
        d.snapshot = d.results;
    });
    if (started == MeasurementWorker::StartResult::NotSent)
        return refuse("the connection took no start");
    return true;
}

std::map<Diagnostics::MEASURE, Percent> Diagnostics::GetMeasurements() const {
    const bool running = p_->measurement.Running();
    std::lock_guard<std::mutex> lk(p_->lock);
    return running ? p_->snapshot : p_->results;
}

bool Diagnostics::RequestSensorReading(const int& selector) {
    if (selector == 1)
        return p_->Queue(ReadRequest(FunctionCode::SensorA, 0, kSensorBytes), Reading::Sensor1);
    if (selector == 2)
        return p_->Queue(ReadRequest(FunctionCode::SensorB, 0, kSensorBytes), Reading::Sensor2);
    NYX_LOG(error) << "Diagnostics: sensor " << selector << " refused, only 1 and 2 exist";
    return false;
}

bool Diagnostics::RequestRegisterReading(const int& selector) {
    static constexpr Reading kinds[] = {Reading::Register208, Reading::Register224,
                                        Reading::Register240};
    if (selector < 0 || selector > 2) {
        NYX_LOG(error) << "Diagnostics: register reading " << selector
                       << " refused, only 0 to 2 exist";
        return false;
    }
    return p_->Queue(ReadRequest(FunctionCode::SynthesiserRegisters,
                                 kReadbackRegisters[selector], kReadbackBytes),
                     kinds[selector]);
}

}  // namespace Nyx
