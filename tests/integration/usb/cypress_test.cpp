// The Cypress transport against simulated units behind fake USB devices: discovery and port
// strings, one reply read per request, the flush after a send time-out, interrupts on their own
// endpoint, and memory moved in announced chunks over the memory endpoints.

#include <algorithm>

#include "UsbWorld.h"

namespace Nyx::Testing {
namespace {

using Sim::Fault;
using namespace std::chrono_literals;
namespace Ep = Sim::UsbEndpoint;

std::shared_ptr<FakeUsbDevice> DeviceWith(std::vector<std::vector<FakeUsbDevice::EndpointSpec>> s) {
    return std::make_shared<FakeUsbDevice>(std::move(s));
}

std::vector<FakeUsbDevice::EndpointSpec> Without(uint8_t address) {
    auto specs = FakeUsbDevice::UnitEndpoints();
    specs.erase(std::remove_if(specs.begin(), specs.end(),
                               [&](const auto& e) { return e.address == address; }),
                specs.end());
    return specs;
}

HostReport ReadMagic() {
    HostReport r(17, 0x80, 0);
    r.HeaderRef().LEN = 2;
    return r;
}

TEST_F(CypressWorld, DiscoveryNamesUnitsAndKeepsEqualNamesApart) {
    AddUnit("ABC123");
    AddUnit("ABC123");
    AddUnit("NOMEM", DeviceWith({Without(Ep::MemoryOut)}));
    AddUnit("ALT1", DeviceWith({Without(Ep::MemoryIn), FakeUsbDevice::UnitEndpoints()}));
    AddUnit("BADCRC1").unit->Inject(Fault::BadCrc().At(Sim::Settings::Fc, 0));
    MakeModule();

    const auto found = cm->Discover(NoMask());
    std::vector<std::string> ports;
    for (const auto& s : found) {
        ports.push_back(s.GetPort());
        EXPECT_TRUE(s.GetController().IsValid());
    }
    // A complete name reply names the unit even with a bad CRC.
    EXPECT_EQ(ports,
              (std::vector<std::string>{"ABC123:USB", "ABC123:USB#2", "ALT1:USB", "BADCRC1:USB"}));
    EXPECT_FALSE(cm->IsOpen());
    EXPECT_TRUE(Unit(2).Log().Snapshot().empty());
    for (auto& d : devices) EXPECT_FALSE(d.device->IsOpenByHost());

    // Each port string opens its own unit.
    for (std::size_t i : {1u, 0u}) {
        for (auto& d : devices) d.unit->Log().Clear();
        cm->Connect(ports[i]);
        ASSERT_TRUE(cm->IsOpen());
        EXPECT_TRUE(IsGoodReply(cm->SendMsgBlocking(ReadMagic())));
        cm->Disconnect();
        EXPECT_FALSE(Unit(i).Log().Snapshot().empty());
        EXPECT_TRUE(Unit(1 - i).Log().Snapshot().empty());
    }
}

TEST_F(CypressWorld, ConnectOpensOnlyPortStringsOfTheLastDiscovery) {
    AddUnit();
    MakeModule();
    // The first Connect discovers on its own.
    cm->Connect(PortOf(Sim::Settings::DefaultName));
    ASSERT_TRUE(cm->IsOpen());
    cm->Disconnect();

    const int opens = Fake().OpenCount();
    for (const char* port : {"Nope:USB", "", "NyxP9999"}) {
        SCOPED_TRACE(port);
        cm->Connect(port);
        EXPECT_FALSE(cm->IsOpen());
    }
    EXPECT_EQ(Fake().OpenCount(), opens);
}

TEST_F(CypressWorld, NoDeviceFindsNothing) {
    MakeModule();
    EXPECT_TRUE(cm->Discover(NoMask()).empty());
    cm->Connect(PortOf(Sim::Settings::DefaultName));
    EXPECT_FALSE(cm->IsOpen());
    EXPECT_EQ(cm->Ident(), "CM_USBSS");
}

TEST_F(CypressWorld, RequestsGoOutInWholeWordsAndGetTheirOwnReplies) {
    ConnectOne();
    // The device has its interrupt endpoint.
    EXPECT_TRUE(cm->HasInterruptPath());
    NyxSystem system(cm.get(), PortOf(Sim::Settings::DefaultName));
    ASSERT_TRUE(system.Initialise());
    EXPECT_EQ(system.GetController().GetModel(), "NyxP");

    const auto before = Fake().Received(Ep::MessageOut).size();
    const DeviceReport magic = cm->SendMsgBlocking(ReadMagic());
    ASSERT_TRUE(IsGoodReply(magic));
    EXPECT_EQ(magic.GetPayload<unsigned short>(), Sim::Magic::NyxP);
    const auto sent = Fake().Received(Ep::MessageOut);
    // The 9-byte request and three zeros.
    EXPECT_EQ(
        std::vector<uint8_t>(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end()),
        (std::vector<uint8_t>{0x04, 0x81, 0x00, 0x02, 0x00, 0x00, 0x00, 0xc8, 0x54, 0, 0, 0}));
    EXPECT_EQ(sent.size() % 4, 0u);

    // Many requests in flight at once, each answered with its own register.
    std::vector<int> ids;
    for (uint16_t reg = 0x40; reg < 0x50; ++reg) {
        HostReport w(17, 0x00, reg);
        w.SetPayload<unsigned short>(static_cast<unsigned short>(reg * 3));
        ids.push_back(cm->SendMsg(w));
    }
    for (uint16_t reg = 0x40; reg < 0x50; ++reg) {
        HostReport r(17, 0x80, reg);
        r.HeaderRef().LEN = 2;
        const DeviceReport reply = cm->SendMsgBlocking(r);
        ASSERT_TRUE(IsGoodReply(reply));
        EXPECT_EQ(reply.GetPayload<unsigned short>(), reg * 3);
    }
    EXPECT_EQ(Fake().PendingIn(Ep::MessageIn), CM_CYUSB::PostedReplyReads);
}

TEST_F(CypressWorld, WriteNotDoneInTimeIsFollowedBy76Zeros) {
    ConnectOne({100, 300, 2000});
    // The device does not take this write; it takes the flush that follows.
    Fake().HoldNextOut(Ep::MessageOut);
    const auto before = Fake().Received(Ep::MessageOut).size();
    HostReport w(17, 0x00, 0x47);
    w.SetPayload<unsigned short>(0x1234);
    const int id = cm->SendMsg(w);
    ASSERT_TRUE(recorder.WaitForCount(MessageEvent::SendTimeout, 1));
    EXPECT_EQ(recorder.Of(MessageEvent::SendTimeout)[0].param, id);

    const auto sent = Fake().Received(Ep::MessageOut);
    EXPECT_EQ(std::vector<uint8_t>(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end()),
              std::vector<uint8_t>(76, 0));
    // The write was given up, not left pending.
    EXPECT_EQ(Fake().PendingIn(Ep::MessageOut), 0u);
    EXPECT_EQ(Fake().PendingIn(Ep::MessageIn), CM_CYUSB::PostedReplyReads);
    EXPECT_TRUE(Unit().Log().Snapshot().empty());

    const DeviceReport magic = cm->SendMsgBlocking(ReadMagic());
    ASSERT_TRUE(IsGoodReply(magic));
    EXPECT_EQ(magic.GetPayload<unsigned short>(), Sim::Magic::NyxP);
}

// Reads stay posted whatever waits: a reply the unit sends while no request waits (a copy, a
// late one) is read when it comes, and no later request's read takes it.
TEST_F(CypressWorld, RepliesAreReadAsTheyComeWhateverWaits) {
    ConnectOne({200, 300, 2000});
    EXPECT_TRUE(WaitUntil([&] { return Fake().PendingIn(Ep::MessageIn) == CM_CYUSB::PostedReplyReads; }));
    Unit().Inject(Fault::Duplicate().At(17, 0));
    ASSERT_TRUE(IsGoodReply(cm->SendMsgBlocking(ReadMagic())));
    // The copy has been read by a posted read: nothing waits in the device.
    EXPECT_TRUE(recorder.WaitForCount(MessageEvent::UnexpectedByte, 1));
    EXPECT_EQ(Fake().PendingIn(Ep::MessageIn), CM_CYUSB::PostedReplyReads);

    Unit().Inject(Fault::NoReply().Always());
    for (int i = 0; i < 8; ++i) cm->SendMsg(ReadMagic());
    EXPECT_EQ(Fake().PendingIn(Ep::MessageIn), CM_CYUSB::PostedReplyReads);
    Unit().ClearFaults();
    // On a loaded machine the unanswered reads may time out while the next read is still in
    // flight, which then fails with them; the connection answers again once back in step.
    DeviceReport magic;
    ASSERT_TRUE(WaitUntil(
        [&] {
            magic = cm->SendMsgBlocking(ReadMagic());
            return IsGoodReply(magic);
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(magic.GetPayload<unsigned short>(), Sim::Magic::NyxP);
}

TEST_F(CypressWorld, InterruptsArriveOnTheirEndpoint) {
    ConnectOne();
    Front().SendInterrupt(2, Sim::Le16(0x55));
    Front().SendInterrupt(0);
    ASSERT_TRUE(recorder.WaitForCount(MessageEvent::ControllerInterrupt, 2));
    const auto irq = recorder.Of(MessageEvent::ControllerInterrupt);
    EXPECT_EQ(irq[0].param, (2 << 16) | 0x55);
    EXPECT_EQ(irq[1].param, 0);
}

TEST_F(CypressWorld, UnitWithoutInterruptEndpointConnects) {
    AddUnit(Sim::Settings::DefaultName, DeviceWith({Without(Ep::InterruptIn)}));
    MakeModule();
    cm->Connect(PortOf(Sim::Settings::DefaultName));
    ASSERT_TRUE(cm->IsOpen());
    EXPECT_TRUE(IsGoodReply(cm->SendMsgBlocking(ReadMagic())));
    cm->Disconnect();
    EXPECT_FALSE(cm->IsOpen());
}

class CypressTransfer : public CypressWorld {
  protected:
    void SetUp() override { ConnectOne(); }

    int Completed(std::size_t nth = 1) {
        EXPECT_TRUE(recorder.WaitForCount(MessageEvent::TransferComplete, nth, 5000ms));
        const auto done = recorder.Of(MessageEvent::TransferComplete);
        return done.size() < nth ? -1 : done[nth - 1].param;
    }
    std::vector<Sim::Announcement> Announced() { return Front().Memory().Announcements(); }
};

TEST_F(CypressTransfer, DownloadsArePaddedAndAnnouncedPerMiB) {
    constexpr uint32_t kAt = 0x2000;
    constexpr uint32_t kMiB = 1u << 20;
    struct Case {
        std::size_t size;
        std::size_t padded;
        std::vector<std::pair<uint32_t, uint32_t>> chunks;  // length, address
    } const cases[] = {
        {1, 1024, {{1024, kAt}}},
        {0, 1024, {{1024, kAt}}},
        {kMiB + 1, kMiB + 1024, {{kMiB, kAt}, {1024, kAt + kMiB}}},
    };
    std::size_t nth = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const auto announcedBefore = Announced().size();
        const auto sentBefore = Fake().Received(Ep::MemoryOut).size();
        const auto bytes = Pattern(c.size, 3);
        auto data = DequeOf(bytes);
        ASSERT_TRUE(cm->MemoryDownload(data, kAt, 0, NilId()));
        EXPECT_EQ(Completed(++nth), static_cast<int>(c.padded));
        EXPECT_EQ(data.size(), c.padded);

        const auto announced = Announced();
        ASSERT_EQ(announced.size() - announcedBefore, c.chunks.size());
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            EXPECT_FALSE(announced[announcedBefore + i].upload);
            EXPECT_EQ(announced[announcedBefore + i].length, c.chunks[i].first);
            EXPECT_EQ(announced[announcedBefore + i].address, c.chunks[i].second);
        }
        EXPECT_EQ(Fake().Received(Ep::MemoryOut).size() - sentBefore, c.padded);
        auto expected = bytes;
        expected.resize(c.padded, 0);
        EXPECT_TRUE(Front().Memory().Read(kAt, c.padded) == expected);
    }
    EXPECT_EQ(Front().Memory().Stray(), 0u);
    const auto ann = Unit().Log().Matching(Sim::Bulk::Fc);
    ASSERT_FALSE(ann.empty());
    EXPECT_EQ(ann[0].addr, Sim::Bulk::Download);
    EXPECT_EQ(ann[0].payload, (Sim::Bytes{0x00, 0x04, 0, 0, 0x00, 0x20, 0, 0}));
}

TEST_F(CypressTransfer, UploadsFillWholeKiBs) {
    struct Case {
        const char* what;
        int length;
        std::size_t packet;  // the unit's packet size, 0: one per chunk
        std::size_t expected;
    } const cases[] = {
        {"100 bytes", 100, 0, 1024},
        // Packets that are not whole KiB: every read asks exactly for what its step lacks.
        {"odd packets", 10000, 1000, 10240},
    };
    const auto stored = Pattern(16384, 5);
    Front().Memory().Write(0x4000, stored);
    std::size_t nth = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Front().SetUploadPacketSize(c.packet);
        boost::container::deque<uint8_t> buffer(3, 0xEE);
        ASSERT_TRUE(cm->MemoryUpload(buffer, 0x4000, c.length, 0, NilId()));
        EXPECT_EQ(Completed(++nth), static_cast<int>(c.expected));
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.end()),
                  std::vector<uint8_t>(stored.begin(),
                                       stored.begin() + static_cast<std::ptrdiff_t>(c.expected)));
        const auto announced = Announced().back();
        EXPECT_TRUE(announced.upload);
        EXPECT_EQ(announced.length, c.expected);
        EXPECT_EQ(announced.address, 0x4000u);
    }
}

TEST_F(CypressTransfer, TransfersThatStopShortReportWhatMoved) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        bool download;
    } const cases[] = {
        {"announcement not answered", [&] { Unit().Inject(Fault::NoReply().On(Sim::Bulk::Fc)); },
         true},
        {"announcement refused", [&] { Unit().Inject(Fault::Refused().On(Sim::Bulk::Fc)); }, false},
        // A transfer that moves nothing ends the transfer instead of being asked again.
        {"device sends nothing", [&] { Front().SetUploadSendsNothing(true); }, false},
    };
    std::size_t nth = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        const auto sentBefore = Fake().Received(Ep::MemoryOut).size();
        auto data = DequeOf(Pattern(2048));
        const bool started = c.download ? cm->MemoryDownload(data, 0, 0, NilId())
                                        : cm->MemoryUpload(data, 0, 2048, 0, NilId());
        ASSERT_TRUE(started);
        EXPECT_EQ(Completed(++nth), 0);
        EXPECT_EQ(Fake().Received(Ep::MemoryOut).size(), sentBefore);
        Front().SetUploadSendsNothing(false);
    }
    // Each says it failed before it ends.
    const auto events = recorder.Events();
    std::vector<int> endings;
    for (const auto& e : events)
        if (e.event == MessageEvent::TransferError || e.event == MessageEvent::TransferComplete)
            endings.push_back(e.event);
    EXPECT_EQ(endings, (std::vector<int>{MessageEvent::TransferError, MessageEvent::TransferComplete,
                                         MessageEvent::TransferError, MessageEvent::TransferComplete,
                                         MessageEvent::TransferError,
                                         MessageEvent::TransferComplete}));
    // The connection carries on.
    EXPECT_TRUE(IsGoodReply(cm->SendMsgBlocking(ReadMagic())));
}

TEST_F(CypressTransfer, CallsThatStartNothing) {
    EXPECT_EQ(cm->MemoryTransferQuery(), 1);
    auto data = DequeOf(Pattern(10));
    boost::container::deque<uint8_t> buffer;
    EXPECT_FALSE(cm->MemoryDownload(data, 4, 0, NilId()));
    EXPECT_EQ(data.size(), 10u);
    EXPECT_FALSE(cm->MemoryUpload(buffer, 4, 1024, 0, NilId()));
    EXPECT_FALSE(cm->MemoryUpload(buffer, 0, -1, 0, NilId()));
    EXPECT_TRUE(recorder.Events().empty());

    // Busy while one runs: its data waits on the held memory endpoint.
    Fake().SetHoldOut(Ep::MemoryOut, true);
    ASSERT_TRUE(cm->MemoryDownload(data, 0, 0, NilId()));
    EXPECT_FALSE(cm->MemoryDownload(data, 0, 0, NilId()));
    EXPECT_FALSE(cm->MemoryUpload(buffer, 0, 1024, 0, NilId()));
    const auto busy = recorder.Of(MessageEvent::TransferBusy);
    ASSERT_EQ(busy.size(), 2u);
    EXPECT_EQ(busy[0].param, -1);
    ASSERT_TRUE(WaitUntil([&] { return Fake().PendingIn(Ep::MemoryOut) == 1; }));
    Fake().SetHoldOut(Ep::MemoryOut, false);
    EXPECT_EQ(Completed(), 1024);

    // A closed connection takes none, and none is left for the next one to run.
    cm->Disconnect();
    recorder.Clear();
    EXPECT_FALSE(cm->MemoryDownload(data, 0, 0, NilId()));
    cm->Connect(PortOf(Sim::Settings::DefaultName));
    ASSERT_TRUE(cm->IsOpen());
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(recorder.Of(MessageEvent::TransferComplete).empty());
}

}  // namespace
}  // namespace Nyx::Testing
