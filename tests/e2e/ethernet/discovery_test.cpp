// Finding units by broadcast: answers, port mask, identification of what was found, and the
// serial number that Connect goes by.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "EthernetWorld.h"
#include "common/WaitUntil.h"
#include "nyx/messages/EventTriggers.h"
#include "nyx/transfers/SequenceManager.h"

namespace Nyx::Testing {
namespace {

using namespace std::chrono_literals;

class EthDiscovery : public EthernetWorld {};

std::set<std::string> Ports(const std::vector<NyxSystem>& systems) {
    std::set<std::string> ports;
    for (const auto& s : systems) ports.insert(s.GetPort());
    return ports;
}

TEST_F(EthDiscovery, OneUnitIsFoundIdentifiedAndLeftClosed) {
    SimUnit& u = StartUnit(0);
    const auto systems = cm->Discover(TrackedList<std::string>());

    ASSERT_EQ(systems.size(), 1u);
    EXPECT_EQ(systems[0].GetPort(), "NyxE1:" + Address(0));
    EXPECT_EQ(systems[0].GetConnection(), cm.get());
    EXPECT_EQ(systems[0].GetController().GetModel(), "NyxP");
    EXPECT_EQ(systems[0].GetSynthesiser().GetModel(), "Nyx4");
    EXPECT_FALSE(cm->IsOpen());
    EXPECT_EQ(u.front->DiscoveryRequests(), 1u);

    // Identified over the message connection, then closed with the interrupt mask cleared.
    const auto magic = u.unit->Log().Matching(17, 0);
    ASSERT_FALSE(magic.empty());
    EXPECT_TRUE(magic[0].read);
    const auto closing = u.unit->Log().Matching(25, 0);
    ASSERT_EQ(closing.size(), 1u);
    EXPECT_EQ(closing[0].payload, (Sim::Bytes{0, 0, 0, 0}));
    EXPECT_TRUE(u.front->WaitUntilClosed(2s));
}

// A unit that answers one broadcast five times is one unit: connected to, identified and
// listed once.
TEST_F(EthDiscovery, RepeatedAnswersListTheUnitOnce) {
    Sim::EthernetConfig config;
    config.answerRepeats = 5;
    SimUnit& u = StartUnit(0, config);
    const auto systems = cm->Discover(TrackedList<std::string>());

    ASSERT_EQ(systems.size(), 1u);
    EXPECT_EQ(systems[0].GetPort(), "NyxE1:" + Address(0));
    EXPECT_EQ(u.front->DiscoveryRequests(), 1u);
    EXPECT_EQ(u.front->Sessions(), 1u);
}

// A unit that floods the line ahead of its identification answers is still found, with the
// kit logging as a user's would: the noise goes in runs with a few records, not one each.
TEST_F(EthDiscovery, UnitFloodingDuringIdentificationIsFound) {
    SimUnit& u = StartUnit(0);
    u.unit->Inject(Sim::Fault::Stray(Sim::Bytes(256u << 10, 0xEE)).On(17).Times(4));
    // Time for the noise to pass on a slow (sanitized, loaded) machine.
    cm->SetTimeouts(kSendMs, 3000, kFreeMs, kDiscoverMs);
    LogCapture log;
    const auto systems = cm->Discover(TrackedList<std::string>());
    ASSERT_EQ(systems.size(), 1u);
    EXPECT_EQ(systems[0].GetController().GetModel(), "NyxP");
    EXPECT_EQ(systems[0].GetSynthesiser().GetModel(), "Nyx4");
    EXPECT_LE(cm->UnparsedBytesPeak(), EthernetConnection::UnparsedBytesBound());
    EXPECT_LT(log.Lines().size(), 1000u);
}

TEST_F(EthDiscovery, TwoUnitsAreBothFound) {
    if (Namespaces() < 2) GTEST_SKIP() << "needs two unit namespaces";
    StartUnit(0);
    StartUnit(1);
    const auto systems = cm->Discover(TrackedList<std::string>());
    EXPECT_EQ(Ports(systems),
              (std::set<std::string>{"NyxE1:" + Address(0), "NyxE2:" + Address(1)}));
    for (const auto& u : units) EXPECT_EQ(u->front->Sessions(), 1u);
}

// The two units of one scan share the transport's connection, which is open to one of them at
// a time: the other's system neither opens it nor sends anything (its manager's interrupt-mask
// claim included), and after the first unit's Disconnect the second one's requests reach the
// second unit alone, its claim first.
TEST_F(EthDiscovery, TwoUnitsOfOneScanAreOpenedOneAtATime) {
    if (Namespaces() < 2) GTEST_SKIP() << "needs two unit namespaces";
    SimUnit& one = StartUnit(0);
    SimUnit& two = StartUnit(1);
    std::vector<NyxSystem> systems = cm->Discover(TrackedList<std::string>());
    ASSERT_EQ(systems.size(), 2u);
    if (systems[0].GetPort() != "NyxE1:" + Address(0)) std::swap(systems[0], systems[1]);
    NyxSystem& first = systems[0];
    NyxSystem& second = systems[1];
    ASSERT_EQ(second.GetPort(), "NyxE2:" + Address(1));

    first.Connect();
    ASSERT_TRUE(first.IsOpen());
    ASSERT_TRUE(one.front->WaitForSessions(2, 2s));
    const std::size_t sessionsOfTwo = two.front->Sessions();
    one.unit->Log().Clear();
    two.unit->Log().Clear();
    EventRecorder ends;  // outlives the manager
    SequenceManager secondManager(second);
    secondManager.Subscribe(SequenceEvent::SequenceFinished, &ends);
    {
        LogCapture log;
        second.Connect();
        EXPECT_TRUE(log.Has("Connect to Nyx System NyxE2:" + Address(1) + " refused"));
        EXPECT_FALSE(second.IsOpen());
        EXPECT_TRUE(first.IsOpen());
        EXPECT_FALSE(second.Initialise());
        EXPECT_TRUE(log.Has("NyxSystem::Initialise refused: the connection CM_ETH is open to "
                            "another unit than Nyx System NyxE2:" +
                            Address(1)));
    }
    EXPECT_EQ(two.front->Sessions(), sessionsOfTwo);
    EXPECT_EQ(one.unit->Log().Size(), 0u);
    EXPECT_EQ(two.unit->Log().Size(), 0u);

    // A system built by hand with the serial number alone names the first unit too.
    EXPECT_TRUE(NyxSystem(cm.get(), "NyxE1").IsOpen());
    EXPECT_FALSE(NyxSystem(cm.get(), "NyxE2").IsOpen());

    first.Disconnect();
    second.Connect();
    ASSERT_TRUE(second.IsOpen());
    EXPECT_FALSE(first.IsOpen());
    ASSERT_TRUE(two.front->WaitForSessions(sessionsOfTwo + 1, 2s));
    // Opening the second unit wrote its manager's claim to it.
    EXPECT_TRUE(WaitUntil([&] { return two.unit->InterruptEnabled(2); }));
    EXPECT_EQ(one.unit->InterruptMask(), 0u);
    one.unit->Log().Clear();
    EXPECT_TRUE(second.Initialise());
    EXPECT_GT(two.unit->Log().Size(), 0u);
    EXPECT_EQ(one.unit->Log().Size(), 0u);
    secondManager.Unsubscribe(SequenceEvent::SequenceFinished, &ends);
    EXPECT_TRUE(WaitUntil([&] { return !two.unit->InterruptEnabled(2); }));
}

struct MaskCase {
    const char* name;
    std::vector<std::string> mask;
    std::size_t found;
};

void PrintTo(const MaskCase& c, std::ostream* os) {
    *os << c.name;
}

class EthDiscoveryMask : public EthDiscovery, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(EthDiscoveryMask, OnlyMaskedHostAddressesBroadcast) {
    SimUnit& u = StartUnit(0);
    TrackedList<std::string> mask;
    for (const auto& m : GetParam().mask) mask.push_back(m);
    LogCapture log;
    const auto systems = cm->Discover(mask);
    EXPECT_EQ(systems.size(), GetParam().found);
    EXPECT_EQ(u.front->DiscoveryRequests(), GetParam().found);
    EXPECT_EQ(log.Has("announce: No valid responses received"), GetParam().found == 0);
}

const MaskCase kMasks[] = {
    {"Empty", {}, 1},
    {"HostAddress", {"10.77.0.1"}, 1},
    {"OtherAddresses", {"10.77.0.99", "127.0.0.1"}, 0},
    // Compared as text, byte for byte.
    {"SameAddressOtherText", {"10.77.0.01"}, 0},
};

INSTANTIATE_TEST_SUITE_P(Masks, EthDiscoveryMask, ::testing::ValuesIn(kMasks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EthDiscovery, UnknownSerialNumberDoesNotConnect) {
    SimUnit& u = StartUnit(0);
    cm->Discover(TrackedList<std::string>());
    const std::size_t sessions = u.front->Sessions();

    LogCapture log;
    cm->Connect("NoSuchUnit");
    EXPECT_FALSE(cm->IsOpen());
    EXPECT_TRUE(log.Has("Client: connect() failed!"));
    EXPECT_EQ(u.front->Sessions(), sessions);

    cm->Connect("NyxE1");
    EXPECT_TRUE(cm->IsOpen());
}

TEST_F(EthDiscovery, ConnectWithoutDiscoveryDiscoversFirst) {
    SimUnit& u = StartUnit(0);
    cm->Connect("NyxE1:" + Address(0));
    ASSERT_TRUE(cm->IsOpen());
    EXPECT_EQ(u.front->DiscoveryRequests(), 1u);
    // The discovery's own session, then ours.
    EXPECT_TRUE(u.front->WaitForSessions(2, 2s));
    EXPECT_EQ(u.front->Sessions(), 2u);
}

// Answers that break the usual shape still give a unit, with the fields that are there.
TEST_F(EthDiscovery, AnswerWithoutSerialGivesPortWithEmptySerial) {
    SimUnit& u = StartUnit(0);
    u.front->SetAnswer(std::string("MAC: 01:02:03:04:05:06\nReqIP: 10.0.0.9\n"));
    const auto systems = cm->Discover(TrackedList<std::string>());
    ASSERT_EQ(systems.size(), 1u);
    EXPECT_EQ(systems[0].GetPort(), ":" + Address(0));

    cm->Connect(systems[0].GetPort());
    EXPECT_TRUE(cm->IsOpen());
}

TEST_F(EthDiscovery, RefusedWhileConnected) {
    SimUnit& u = StartUnit(0);
    ConnectTo("NyxE1");
    ASSERT_TRUE(cm->IsOpen());
    ASSERT_TRUE(u.front->WaitForSessions(2, 2s));
    const std::size_t asked = u.front->DiscoveryRequests();
    const std::size_t sessions = u.front->Sessions();

    EXPECT_TRUE(cm->Discover(TrackedList<std::string>()).empty());
    EXPECT_TRUE(cm->IsOpen());
    EXPECT_EQ(u.front->DiscoveryRequests(), asked);
    EXPECT_EQ(u.front->Sessions(), sessions);
    EXPECT_TRUE(u.front->Serving());
}

// A unit that answers but cannot be identified is not kept.
TEST_F(EthDiscovery, UnitThatDoesNotIdentifyIsLeftOut) {
    SimUnit& u = StartUnit(0);
    u.unit->Inject(Sim::Fault::NoReply().Always());
    cm->SetTimeouts(kSendMs, 100, kFreeMs, kDiscoverMs);
    EXPECT_TRUE(cm->Discover(TrackedList<std::string>()).empty());
    EXPECT_EQ(u.front->DiscoveryRequests(), 1u);
    EXPECT_FALSE(cm->IsOpen());
}

}  // namespace
}  // namespace Nyx::Testing
