// The device functions destroyed from each of their handlers, on the thread each runs on, and a
// measurement started on the connection's reading thread. Each scenario runs under a watchdog.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/Bounded.h"
#include "common/WaitUntil.h"
#include "devicefunctions/DeviceWorld.h"
#include "nyx/device/Auxiliary.h"
#include "nyx/device/Diagnostics.h"
#include "nyx/device/SystemFunc.h"
#include "nyx/messages/MessageEventTrigger.h"

namespace Nyx::Testing {
namespace {

using namespace std::chrono_literals;
using Sim::MeasurementWord;
namespace Measure = Sim::Measure;

// One of the objects, owned by the test until a handler destroys it.
struct Owned {
    std::unique_ptr<Diagnostics> diagnostics;
    std::unique_ptr<Auxiliary> auxiliary;
    std::unique_ptr<SystemFunc> systemFunc;
    void Reset() {
        diagnostics.reset();
        auxiliary.reset();
        systemFunc.reset();
    }
    bool Gone() const { return !diagnostics && !auxiliary && !systemFunc; }
    void Subscribe(IEventHandler* h) {
        for (int e = 0; e < 8; ++e) {
            if (diagnostics) diagnostics->Subscribe(e, h);
            if (auxiliary) auxiliary->Subscribe(e, h);
            if (systemFunc) systemFunc->Subscribe(e, h);
        }
    }
};

struct GoneCase {
    const char* name;
    int event;
    // Builds the object and prepares the unit's answers.
    std::function<void(Owned&, NyxSystem&, Sim::Unit&)> make;
    // Starts what raises the event.
    std::function<bool(Owned&)> start;
};

void PrintTo(const GoneCase& c, std::ostream* os) {
    *os << c.name;
}

class DeviceGoes : public DeviceWorld, public ::testing::WithParamInterface<GoneCase> {
  protected:
    void ExpectConnectionWorks() {
        EXPECT_TRUE(IsGoodReply(cm.SendMsgBlocking(HostReport(17, 0x80, 0))));
    }
};

TEST_P(DeviceGoes, FromEachHandler) {
    const GoneCase& c = GetParam();
    Owned owned;
    const std::size_t held = cm.Subscriptions();
    std::size_t left = 0;
    c.make(owned, sys, unit);
    ActOnce h(c.event, [&] {
        owned.Reset();
        left = cm.Subscriptions();
    });
    owned.Subscribe(&h);
    Watched([&] {
        ASSERT_TRUE(c.start(owned));
        ASSERT_TRUE(h.WaitActed(30s));
    });
    EXPECT_TRUE(owned.Gone());
    EXPECT_EQ(left, held) << "the owner still held the connection when its destructor returned";
    ExpectConnectionWorks();
    EXPECT_EQ(h.CallsAfter(), 0) << "a handler was called after the destructor";
}

void Measurements(Sim::Unit& unit, bool flagged) {
    Sim::SetMeasurement(unit, Measure::BlockA,
                        {MeasurementWord(0x123, flagged), 0, 0, 0, 0, 0, 0,
                         MeasurementWord(0, flagged)});
    Sim::SetMeasurement(unit, Measure::BlockB, {0, 0, 0, 0, 0, 0, 0, 0});
}

INSTANTIATE_TEST_SUITE_P(
    Events, DeviceGoes,
    ::testing::Values(
        GoneCase{"DiagnosticsMeasurementDone", DiagnosticsEvent::MeasurementDone,
                 [](Owned& o, NyxSystem& s, Sim::Unit& u) {
                     Measurements(u, false);
                     o.diagnostics = std::make_unique<Diagnostics>(s);
                 },
                 [](Owned& o) { return o.diagnostics->StartMeasurement(); }},
        GoneCase{"DiagnosticsFirstChannelError", DiagnosticsEvent::ChannelError,
                 [](Owned& o, NyxSystem& s, Sim::Unit& u) {
                     Measurements(u, true);
                     o.diagnostics = std::make_unique<Diagnostics>(s);
                 },
                 [](Owned& o) { return o.diagnostics->StartMeasurement(); }},
        GoneCase{"DiagnosticsSensorReading", DiagnosticsEvent::Sensor1Reading,
                 [](Owned& o, NyxSystem& s, Sim::Unit& u) {
                     u.SetWord(Measure::Sensor1, 0, 0x3200);
                     o.diagnostics = std::make_unique<Diagnostics>(s);
                 },
                 [](Owned& o) { return o.diagnostics->RequestSensorReading(1); }},
        GoneCase{"AuxiliaryMeasurementFinished", AuxiliaryEvent::MeasurementFinished,
                 [](Owned& o, NyxSystem& s, Sim::Unit&) {
                     o.auxiliary = std::make_unique<Auxiliary>(s);
                 },
                 [](Owned& o) { return o.auxiliary->MeasureAnalogueInputs(); }},
        GoneCase{"SystemFuncRegister48Read", SystemFuncEvent::Register48Read,
                 [](Owned& o, NyxSystem& s, Sim::Unit& u) {
                     u.SetWord(7, 48, 77);
                     o.systemFunc = std::make_unique<SystemFunc>(s);
                 },
                 [](Owned& o) { return o.systemFunc->RequestRegister48(false); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A link whose sends a test may hold on the sending thread, before each is queued.
class HeldSends : public Sim::LinkConnection {
  public:
    using LinkConnection::LinkConnection;
    std::function<void(const HostReport&)> before;  // set before the first send
    int SendMsg(const HostReport& request) override {
        if (before) before(request);
        return LinkConnection::SendMsg(request);
    }
};

// Register 48 read and cleared in one call: its value is raised only once that call has
// returned, clear included, for a handler may destroy the object. The clear's send is held
// while the read's reply comes; a value raised meanwhile would destroy the object under the
// call.
TEST(Register48, ValueWaitsForTheCallThatClearsIt) {
    LoggingOff quiet;
    Sim::Unit unit;
    Sim::LinkFront front{unit};
    HeldSends link{front};
    std::atomic<bool> destroyed{false};
    std::atomic<int> sendsOf48{0};
    std::atomic<int> raisedInCall{-1};
    link.before = [&](const HostReport& r) {
        if (r.GetHeader().ADDR != 48 || ++sendsOf48 != 2) return;
        // Held as it should be, the value never comes here: a short bound.
        raisedInCall = WaitUntil([&] { return destroyed.load(); }, 300ms) ? 1 : 0;
    };
    link.SetTimeouts(2000, 5000, 30000, 0);
    link.Connect("link");
    ASSERT_TRUE(link.IsOpen());
    NyxSystem sys{&link, "link"};
    sys.SetSynthesiser(NyxSynthesiser("Nyx4", "Test synthesiser", NyxSynthesiser::Capabilities(),
                                      FWVersion({0x0100, 60, 0, 0}), FileSystemTable(), nullptr));
    unit.SetWord(7, 48, 77);
    auto owned = std::make_unique<SystemFunc>(sys);
    ActOnce h(SystemFuncEvent::Register48Read, [&] {
        owned.reset();
        destroyed = true;
    });
    owned->Subscribe(SystemFuncEvent::Register48Read, &h);
    Watched([&] {
        SystemFunc& f = *owned;
        ASSERT_TRUE(f.RequestRegister48(true));
        ASSERT_TRUE(h.WaitActed(30s));
    });
    EXPECT_EQ(raisedInCall.load(), 0) << "the value was raised while its call was under way";
    EXPECT_EQ(owned, nullptr);
    EXPECT_TRUE(WaitUntil([&] { return unit.Word(7, 48) == 0; })) << "register 48 not cleared";
    link.Disconnect();
}

// A measurement started from a handler of the connection's message events, on its parser
// thread (a reply) or on its sender thread (a write that failed there), is refused before the
// start is written.
TEST_F(DeviceWorld, MeasurementStartedOnAConnectionThreadIsRefused) {
    for (const int event : {MessageEvent::ResponseOk, MessageEvent::SendError}) {
        SCOPED_TRACE(event);
        Diagnostics diag(sys);
        Auxiliary aux(sys);
        std::atomic<int> diagStarted{-1};
        std::atomic<int> auxStarted{-1};
        ActOnce onEvent(event, [&] {
            cm.FailWrites(false);  // what a start would write could reach the unit
            diagStarted = diag.StartMeasurement() ? 1 : 0;
            auxStarted = aux.MeasureAnalogueInputs() ? 1 : 0;
        });
        cm.MessageEventSubscribe(event, &onEvent);
        Watched([&] {
            if (event == MessageEvent::SendError) {
                cm.FailWrites(true);
                cm.SendMsg(HostReport(17, 0x80, 0));  // written, and failed, by the sender
            } else {
                cm.SendMsgBlocking(HostReport(17, 0x80, 0));
            }
            ASSERT_TRUE(onEvent.WaitActed());
        });
        cm.MessageEventUnsubscribe(event, &onEvent);
        EXPECT_EQ(diagStarted.load(), 0);
        EXPECT_EQ(auxStarted.load(), 0);
        cm.SendMsgBlocking(HostReport(17, 0x80, 0));
        EXPECT_TRUE(Writes(Sim::Control::Fc).empty()) << "a measurement's start was written";
    }
}

}  // namespace
}  // namespace Nyx::Testing
