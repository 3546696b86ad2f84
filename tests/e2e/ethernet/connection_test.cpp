// An open Ethernet connection: the message connection, the unit's interrupt connection,
// identification and register traffic, and both ways of ending it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "EthernetWorld.h"
#include "common/FloodedRequest.h"
#include "nyx/messages/Message.h"

namespace Nyx::Testing {
namespace {

using namespace std::chrono_literals;
using Sim::Bytes;

class EthConnection : public EthernetWorld {
  protected:
    // Discovers the unit, then connects to it; a unit told not to open its interrupt connection
    // is told so after the discovery, which would otherwise wait for it too.
    void Open(bool interrupts = true) {
        unit = &StartUnit(0);
        cm->Discover(TrackedList<std::string>());
        unit->front->SetConnectBack(interrupts);
        cm->Connect("NyxE1");
        ASSERT_TRUE(cm->IsOpen());
        // The kit may take the interrupt connection before the unit has noted it.
        ASSERT_TRUE(unit->front->WaitForSessions(2, 2s));
        rec.Attach(*cm);
    }
    void TearDown() override {
        rec.Detach();
        EthernetWorld::TearDown();
    }

    static HostReport ReadController(uint16_t reg) { return HostReport(17, 0x80, reg); }

    SimUnit* unit = nullptr;
    EventRecorder rec;
};

TEST_F(EthConnection, FramesReachTheUnitAsTheyAreAndRepliesComeBack) {
    Open();
    EXPECT_TRUE(unit->front->InterruptConnected());
    EXPECT_TRUE(cm->HasInterruptPath());
    unit->unit->Log().Clear();

    const DeviceReport magic = cm->SendMsgBlocking(ReadController(0));
    ASSERT_TRUE(IsGoodReply(magic));
    EXPECT_EQ(magic.GetPayload<unsigned short>(), 0x7A01);

    HostReport write(17, 0x00, 0x47);
    write.SetPayload<unsigned short>(0x1234);
    EXPECT_TRUE(IsGoodReply(cm->SendMsgBlocking(write)));
    EXPECT_EQ(cm->SendMsgBlocking(ReadController(0x47)).GetPayload<unsigned short>(), 0x1234);

    const auto log = unit->unit->Log().Snapshot();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].raw, (Bytes{0x04, 0x81, 0x00, 0x02, 0x00, 0x00, 0x00, 0xc8, 0x54}));
    EXPECT_EQ(log[1].raw,
              (Bytes{0x04, 0x01, 0x00, 0x02, 0x00, 0x47, 0x00, 0x34, 0x12, 0xf7, 0xad}));
}

class EthFlood : public EthConnection, public ::testing::WithParamInterface<FloodCase> {};

// A unit that floods the message connection while a blocking request waits holds the request
// no longer than its time-out.
TEST_P(EthFlood, BlockingRequestEndsOnTime) {
    constexpr int kReceiveMs = 1500;
    cm->SetTimeouts(kSendMs, kReceiveMs, kFreeMs, kDiscoverMs);
    Open();
    CheckFloodedRequest(GetParam(), *unit->unit, *cm, rec, std::chrono::milliseconds(kReceiveMs));
}

INSTANTIATE_TEST_SUITE_P(Bytes, EthFlood, ::testing::ValuesIn(kFloodCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Requests queued back to back are answered in order, each reply with its own request.
TEST_F(EthConnection, BackToBackRequestsKeepTheirReplies) {
    Open();
    for (uint16_t r = 0; r < 32; ++r) unit->unit->SetWord(17, 0x100 + r, 0xA000 + r);
    std::vector<int> ids;
    for (uint16_t r = 0; r < 32; ++r) ids.push_back(cm->SendMsg(ReadController(0x100 + r)));
    ASSERT_TRUE(rec.WaitForCount(MessageEvent::ResponseOk, 32));
    for (uint16_t r = 0; r < 32; ++r)
        EXPECT_EQ(cm->GetResponse(ids[r]).GetPayload<unsigned short>(), 0xA000 + r) << r;
}

TEST_F(EthConnection, IdentifiesTheUnitOverTheConnection) {
    Open();
    unit->unit->SetMagic(Sim::Board::Controller, Sim::Magic::NyxS);
    unit->unit->SetMagic(Sim::Board::Synthesiser, Sim::Magic::NyxS);
    NyxSystem system(cm.get(), "NyxE1:" + Address(0));
    EXPECT_TRUE(system.Initialise());
    EXPECT_EQ(system.GetController().GetModel(), "NyxS");
    EXPECT_EQ(system.GetSynthesiser().GetModel(), "NyxS");
}

// The unit that never opens its interrupt connection still gets a working connection, after the
// host has waited its time for it.
TEST_F(EthConnection, WithoutInterruptConnectionStillOpens) {
    LogCapture log;
    Open(false);
    EXPECT_FALSE(unit->front->InterruptConnected());
    EXPECT_FALSE(cm->HasInterruptPath());
    // The line as it is worded: a space, then the system's text for the time-out.
    const std::vector<std::string> lines = log.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Client: accept() timed out! Continuing without interrupts " +
                            CM_ENET::SocketErrorText(ETIMEDOUT)),
              lines.end());
    EXPECT_TRUE(IsGoodReply(cm->SendMsgBlocking(ReadController(0))));
    EXPECT_FALSE(unit->front->SendInterrupt(2, {0x01, 0x00}));
}

TEST_F(EthConnection, InterruptsArriveAsEvents) {
    Open();
    ASSERT_TRUE(unit->front->SendInterrupt(0x0002, {0x34, 0x12}));
    ASSERT_TRUE(unit->front->SendInterrupt(0x0001, {1, 2, 3, 4, 5, 6}));
    ASSERT_TRUE(rec.WaitForCount(MessageEvent::ControllerInterrupt, 2));
    const auto ev = rec.Of(MessageEvent::ControllerInterrupt);
    EXPECT_EQ(ev[0], (RecordedEvent{MessageEvent::ControllerInterrupt, 0x00021234, 0, {}, 1}));
    EXPECT_EQ(ev[1], (RecordedEvent{
                         MessageEvent::ControllerInterrupt, 0x00010000, 0, {1, 2, 3, 4, 5, 6}, 3}));

    // A dropped interrupt connection leaves the message connection working.
    unit->front->DropInterruptLink();
    EXPECT_TRUE(IsGoodReply(cm->SendMsgBlocking(ReadController(0))));
    // ... but no interrupt can come any more.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (cm->HasInterruptPath() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(cm->HasInterruptPath());
    cm->Disconnect();
    EXPECT_FALSE(cm->HasInterruptPath());
}

// Only the unit may open the interrupt connection: another host that connects to the
// interrupt port while the kit waits for the unit is closed, not taken for the unit.
TEST_F(EthConnection, InterruptConnectionFromAnotherAddressIsRefused) {
    if (Namespaces() < 2) GTEST_SKIP() << "needs two unit namespaces";
    unit = &StartUnit(0);
    // Discovery connects to the unit too, with a listener of its own; the stranger starts only
    // after it, so that it reaches the listener of the connection under test.
    cm->Discover(TrackedList<std::string>());
    unit->front->SetConnectBack(false);

    std::atomic<int> strangerResult{-1};  // 0: the kit closed us; 1: kept open; 2: never in
    std::thread stranger([&] {
        const int ns = ::open(NamespacePath(1).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
        ::close(ns);
        sockaddr_in host{};
        host.sin_family = AF_INET;
        host.sin_port = htons(28245);
        ::inet_pton(AF_INET, "10.77.0.1", &host.sin_addr);
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < deadline) {
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(s, reinterpret_cast<const sockaddr*>(&host), sizeof host) != 0) {
                ::close(s);
                std::this_thread::sleep_for(20ms);
                continue;
            }
            pollfd p{s, POLLIN, 0};
            char c;
            // Closed either way: in order (end of stream) or by a reset.
            bool closed = false;
            if (::poll(&p, 1, 6000) == 1) {
                const ssize_t n = ::recv(s, &c, 1, MSG_DONTWAIT);
                closed = n == 0 || (n < 0 && errno == ECONNRESET);
            }
            strangerResult = closed ? 0 : 1;
            ::close(s);
            return;
        }
        strangerResult = 2;
    });

    LogCapture log;
    cm->Connect("NyxE1");
    stranger.join();
    ASSERT_TRUE(cm->IsOpen());
    EXPECT_EQ(strangerResult, 0);
    EXPECT_TRUE(log.Has("Client: interrupt connection from " + Address(1) + " refused"));
    EXPECT_TRUE(log.Has("Client: accept() timed out! Continuing without interrupts"));
    EXPECT_TRUE(IsGoodReply(cm->SendMsgBlocking(ReadController(0))));
}

TEST_F(EthConnection, DisconnectDisablesInterruptsAndClosesBoth) {
    Open();
    LogCapture log;
    cm->Disconnect();
    EXPECT_FALSE(cm->IsOpen());
    const auto closing = unit->unit->Log().Matching(25, 0);
    ASSERT_FALSE(closing.empty());
    EXPECT_FALSE(closing.back().read);
    EXPECT_EQ(closing.back().payload, (Bytes{0, 0, 0, 0}));
    EXPECT_TRUE(unit->front->WaitUntilClosed(2s));

    const std::vector<std::string> expected = {
        "Disconnecting from Nyx System NyxE1 ...",
        "Disabling interrupts.",
        "Waiting for pending messages in the send queue",
        "Waiting for all messages to complete processing",
        "Stopping threads",
        "sender thread joined",
        "receiver thread joined",
        "parser thread joined",
        "memory transfer thread joined",
        "interrupt thread joined",
        "Closing sockets",
        "Disconnected.",
    };
    // The parser's trace of the closing request may fall anywhere among them.
    std::vector<std::string> lines;
    for (const auto& l : log.Lines())
        if (l.rfind("Msg (", 0) != 0) lines.push_back(l);
    EXPECT_EQ(lines, expected);

    // The unit takes a new connection afterwards.
    cm->Connect("NyxE1");
    EXPECT_TRUE(cm->IsOpen());
    EXPECT_TRUE(IsGoodReply(cm->SendMsgBlocking(ReadController(0))));
}

TEST_F(EthConnection, DestroyingAnOpenModuleDisconnects) {
    Open();
    rec.Detach();
    const std::size_t closed = unit->unit->Log().Matching(25, 0).size();  // by the discovery
    cm.reset();
    EXPECT_EQ(unit->unit->Log().Matching(25, 0).size(), closed + 1);
    EXPECT_TRUE(unit->front->WaitUntilClosed(2s));
}

// The unit hangs up: what waits for a reply fails at once rather than after the receive
// time-out, later requests fail without being sent, and Disconnect still ends cleanly.
TEST_F(EthConnection, UnitClosingItsSideFailsOutstandingMessages) {
    Open();
    cm->SetTimeouts(kSendMs, 60000, kFreeMs, kDiscoverMs);
    unit->unit->Inject(Sim::Fault::NoReply().At(17, 5));
    const std::size_t before = unit->unit->Log().Size();
    const int id = cm->SendMsg(ReadController(5));
    ASSERT_TRUE(unit->unit->Log().WaitFor(before + 1, 2s));

    LogCapture log;
    unit->front->Close();
    ASSERT_TRUE(rec.WaitFor(
        [&](const std::vector<RecordedEvent>& ev) {
            return std::any_of(ev.begin(), ev.end(), [&](const RecordedEvent& e) {
                return e.event == MessageEvent::ResponseTimeout && e.param == id;
            });
        },
        5s));
    EXPECT_TRUE(cm->IsOpen());

    // The link is failed, not merely quiet: a new request is refused at once, so an operation
    // that polls the unit learns that its connection is gone.
    EXPECT_EQ(cm->SendMsg(ReadController(0)), -1);
    const DeviceReport after = cm->SendMsgBlocking(ReadController(0));
    EXPECT_FALSE(after.Done());
    EXPECT_EQ(unit->unit->Log().Size(), before + 1);

    // Logged once, however long the receiver keeps looking.
    std::this_thread::sleep_for(300ms);
    std::size_t lost = 0;
    for (const auto& l : log.Lines()) lost += l.find("link lost") != std::string::npos;
    EXPECT_EQ(lost, 1u);

    cm->Disconnect();
    EXPECT_FALSE(cm->IsOpen());
}

}  // namespace
}  // namespace Nyx::Testing
