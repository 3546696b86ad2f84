// Handlers that take their time, wait for the download, start the next one or destroy the
// download, on whichever thread they run. Each scenario runs under a watchdog.

#include <gtest/gtest.h>

#include <boost/log/core.hpp>
#include <boost/uuid/nil_generator.hpp>
#include <memory>
#include <string>

#include "common/Bounded.h"
#include "common/TransferBuffers.h"
#include "imagedownload/DownloadWorld.h"
#include "nyx/data/ImageFormat.h"
#include "nyx/messages/MessageEventTrigger.h"
#include "nyx/transfers/DMASupervisor.h"
#include "unitsim/ImageTable.h"

namespace Nyx::Testing {
namespace {

using namespace std::chrono_literals;
namespace Ev = ImageDownloadEvent;

class Handlers : public DownloadWorld {
  protected:
    void SetUp() override {
        DownloadWorld::SetUp();
        UseController(true);
    }
    std::vector<uint8_t> Packed(const Image& img) {
        ByteDeque b;
        FormatImageBuffer(img, sys, b, ImageFormat(sys));
        return std::vector<uint8_t>(b.begin(), b.end());
    }
    bool Landed(const Image& img) {
        for (const ImageTableEntry& e : sys.GetController().GetImageTable()) {
            if (e.GetUUID() != img.GetUUID()) continue;
            return Sim::ReadMemory(unit, e.GetAddress(), Packed(img).size()) == Packed(img);
        }
        return false;
    }
    void ExpectConnectionWorks() {
        EXPECT_TRUE(IsGoodReply(cm.SendMsgBlocking(HostReport(17, 0x80, 0))));
    }

    const Image image = MakeImage(64, false);  // 1920 bytes packed
};

// A handler of the connection's TransferComplete that has not returned: the download ends as
// the transfer did, well before the handler returns, with a receive time-out far shorter than
// the handler's hold.
TEST_F(Handlers, SlowTransferCompleteHandlerFailsNothing) {
    cm.SetTimeouts(200, 500, 30000, 0);
    Gate slow;
    cm.MessageEventSubscribe(MessageEvent::TransferComplete, &slow);
    Watched([&] {
        ImageDownload& d = Start(image);
        ASSERT_TRUE(d.StartDownload());
        ASSERT_TRUE(slow.WaitEntered());
        // Still held: the outcome comes from the transfer itself.
        ASSERT_TRUE(events.WaitForEvent(Ev::DownloadFinished));
        EXPECT_TRUE(events.Of(Ev::TransferEmpty).empty());
        EXPECT_TRUE(Landed(image));
        EXPECT_EQ(Sim::GetImageTable(unit).size(), 1u);
        slow.Release();
    });
    cm.MessageEventUnsubscribe(MessageEvent::TransferComplete, &slow);
    ExpectConnectionWorks();
}

// A TransferComplete handler that waits for the download's end hears it while it waits.
TEST_F(Handlers, TransferCompleteHandlerThatWaitsForTheEndHearsIt) {
    cm.SetTimeouts(200, 500, 30000, 0);
    std::atomic<int> heard{-1};
    ActOnce waiting(MessageEvent::TransferComplete, [&] {
        heard = events.WaitForCount(Ev::DownloadFinished, 1, 20s) ? 1 : 0;
    });
    cm.MessageEventSubscribe(MessageEvent::TransferComplete, &waiting);
    Watched([&] {
        ImageDownload& d = Start(image);
        ASSERT_TRUE(d.StartDownload());
        ASSERT_TRUE(waiting.WaitActed(30s));
        EXPECT_EQ(heard.load(), 1);
        EXPECT_TRUE(events.Of(Ev::TransferEmpty).empty());
        EXPECT_TRUE(Landed(image));
    });
    cm.MessageEventUnsubscribe(MessageEvent::TransferComplete, &waiting);
}

// A download started from a TransferComplete handler, which then waits for it: it takes its
// turn and lands while the handler still runs.
TEST_F(Handlers, DownloadChainedFromTransferCompleteRunsInItsTurn) {
    const Image second = MakeImage(40, true, "second");
    second.GetUUID();
    ImageDownload next(sys, second);
    DownloadEvents nextEvents;
    nextEvents.Attach(next);
    std::atomic<int> started{-1};
    std::atomic<int> ended{-1};
    ActOnce chaining(MessageEvent::TransferComplete, [&] {
        started = next.StartDownload() ? 1 : 0;
        ended = nextEvents.WaitForCount(Ev::DownloadFinished, 1, 20s) ? 1 : 0;
    });
    cm.MessageEventSubscribe(MessageEvent::TransferComplete, &chaining);
    Watched([&] {
        ImageDownload& d = Start(image);
        ASSERT_TRUE(d.StartDownload());
        ASSERT_TRUE(chaining.WaitActed(40s));
        EXPECT_EQ(started.load(), 1);
        EXPECT_EQ(ended.load(), 1);
        ASSERT_TRUE(events.WaitForEvent(Ev::DownloadFinished));
        EXPECT_TRUE(nextEvents.Of(Ev::TransferEmpty).empty());
        EXPECT_TRUE(Landed(image));
        EXPECT_TRUE(Landed(second));
        EXPECT_EQ(Sim::GetImageTable(unit).size(), 2u);
    });
    cm.MessageEventUnsubscribe(MessageEvent::TransferComplete, &chaining);
    nextEvents.Detach();
}

// The slot is free before a transfer's end is raised: a supervisor subscribed for the next
// transfer while the first one's end is held up takes only its own end.
TEST_F(Handlers, SupervisorOfTheNextTransferTakesOnlyItsOwnEnd) {
    Gate slow;
    cm.MessageEventSubscribe(MessageEvent::TransferComplete, &slow);
    TransferBuffer first = Pattern(64, 1);
    TransferBuffer second = Pattern(256, 2);
    DMASupervisor sup;
    Watched([&] {
        const auto id = boost::uuids::nil_uuid();
        ASSERT_TRUE(cm.MemoryDownload(first, 0x100, 0, id));
        ASSERT_TRUE(slow.WaitEntered());
        cm.MessageEventSubscribe(MessageEvent::TransferComplete, &sup);
        cm.MessageEventSubscribe(MessageEvent::TransferError, &sup);
        ASSERT_TRUE(cm.MemoryDownload(second, 0x400, 0, id));
        slow.Release();
        ASSERT_TRUE(sup.Wait(&cm, 20s));
        EXPECT_FALSE(sup.Failed());
        EXPECT_EQ(sup.GetBytesTransferred(), static_cast<int>(second.size()));
    });
    cm.MessageEventUnsubscribe(MessageEvent::TransferComplete, &sup);
    cm.MessageEventUnsubscribe(MessageEvent::TransferError, &sup);
    cm.MessageEventUnsubscribe(MessageEvent::TransferComplete, &slow);
}

// ---- destroyed from its handlers -------------------------------------------------------------

enum class Run { Download, DownloadHeld, Verify };

struct GoneCase {
    const char* name;
    bool fastTransfer;
    Run run;
    int event;
};

void PrintTo(const GoneCase& c, std::ostream* os) {
    *os << c.name;
}

class DownloadGoes : public Handlers, public ::testing::WithParamInterface<GoneCase> {};

// Each event on the thread it comes on: the download's worker (TableEntryAdded, the fast
// road's DownloadFinished), its response worker (the block road's DownloadFinished), its verify
// worker (VerifySucceeded of either road), the caller's thread (DownloadFinished of an image
// already held, inside StartDownload).
TEST_P(DownloadGoes, FromEachHandler) {
    const GoneCase& c = GetParam();
    UseController(c.fastTransfer);
    image.GetUUID();
    const std::size_t held = cm.Subscriptions();
    std::size_t left = 0;
    auto owned = std::make_unique<ImageDownload>(sys, image);
    if (c.run == Run::Verify || c.run == Run::DownloadHeld) {
        DownloadEvents first;
        first.Attach(*owned);
        ASSERT_TRUE(owned->StartDownload());
        ASSERT_TRUE(first.WaitForEvent(Ev::DownloadFinished));
        first.Detach();
    }
    ActOnce h(c.event, [&] {
        owned.reset();
        left = cm.Subscriptions();
    });
    for (int e = 0; e < 7; ++e) owned->Subscribe(e, &h);
    Watched([&] {
        ImageDownload& d = *owned;
        if (c.run == Run::Verify) {
            ASSERT_TRUE(d.StartVerify());
        } else {
            ASSERT_TRUE(d.StartDownload());
        }
        ASSERT_TRUE(h.WaitActed(30s));
    });
    EXPECT_EQ(owned, nullptr);
    EXPECT_EQ(left, held) << "the owner still held the connection when its destructor returned";
    ExpectConnectionWorks();
    Flush();
    EXPECT_EQ(h.CallsAfter(), 0) << "a handler was called after the destructor";
}

INSTANTIATE_TEST_SUITE_P(
    Events, DownloadGoes,
    ::testing::Values(
        GoneCase{"FastTableEntryAdded", true, Run::Download, Ev::TableEntryAdded},
        GoneCase{"FastDownloadFinished", true, Run::Download, Ev::DownloadFinished},
        GoneCase{"FastAlreadyHeldOnTheCallersThread", true, Run::DownloadHeld,
                 Ev::DownloadFinished},
        GoneCase{"FastVerifySucceeded", true, Run::Verify, Ev::VerifySucceeded},
        GoneCase{"BlockDownloadFinished", false, Run::Download, Ev::DownloadFinished},
        GoneCase{"BlockVerifySucceeded", false, Run::Verify, Ev::VerifySucceeded}),
    [](const auto& info) { return std::string(info.param.name); });

// Its own unit and connection, which a handler may destroy with the system, the download gone.
struct DisposableLink {
    DisposableLink() {
        link->SetTimeouts(2000, 5000, 30000, 0);
        link->Connect("link");
        NyxController::Capabilities caps;
        caps.FastTransfer = true;
        caps.MaxImageSize = 4096;
        caps.MaxImageRate = Frequency(1e6);
        system->SetController(
            NyxController("NyxP", "Test controller", caps, Firmware(1, 80), {}));
        unit.SetMagic(Sim::Board::Controller, Sim::Magic::NyxP);
        NyxSynthesiser::Capabilities synth;
        synth.MaxImageRate = Frequency(1e6);
        system->SetSynthesiser(
            NyxSynthesiser("Nyx4", "Test synthesiser", synth, Firmware(1, 80), {}, nullptr));
    }
    void Destroy() {
        system.reset();
        link.reset();
    }
    Sim::Unit unit;
    Sim::LinkFront front{unit};
    std::unique_ptr<Sim::LinkConnection> link = std::make_unique<Sim::LinkConnection>(front);
    std::unique_ptr<NyxSystem> system = std::make_unique<NyxSystem>(link.get(), "link");
};

// A handler of TableEntryAdded, raised while the download holds the connection's transfer
// turn, destroys the download and then the connection and its system: the download's worker,
// which goes on after the handler, gives the turn back without touching the connection.
TEST(DownloadAndConnectionGo, FromTheTableEntryAddedHandler) {
    boost::log::core::get()->set_logging_enabled(false);
    DisposableLink world;
    const Image img = MakeImage(64, false);
    img.GetUUID();
    auto owned = std::make_unique<ImageDownload>(*world.system, img);
    ActOnce h(Ev::TableEntryAdded, [&] {
        owned.reset();
        world.Destroy();
    });
    for (int e = 0; e < 7; ++e) owned->Subscribe(e, &h);
    Watched([&] {
        ASSERT_TRUE(owned->StartDownload());
        ASSERT_TRUE(h.WaitActed(30s));
    });
    EXPECT_EQ(owned, nullptr);
    EXPECT_EQ(world.link, nullptr);
    // The worker ends on its own once the handler has returned; a second download on a new
    // connection of the same process takes the turn it gave back.
    DisposableLink next;
    const Image other = MakeImage(40, true, "other");
    other.GetUUID();
    ImageDownload d(*next.system, other);
    DownloadEvents ev;
    ev.Attach(d);
    Watched([&] {
        ASSERT_TRUE(d.StartDownload());
        ASSERT_TRUE(ev.WaitForEvent(Ev::DownloadFinished));
    });
    ev.Detach();
}

// Destroyed from a handler of the connection's TransferComplete, on the connection's
// transfer-event thread, while the download still has its table to install: it ends without
// raising anything more, and the connection carries on.
TEST_F(Handlers, DestroyedFromTheConnectionsTransferEnd) {
    image.GetUUID();
    const std::size_t held = cm.Subscriptions();
    std::size_t left = 0;
    auto owned = std::make_unique<ImageDownload>(sys, image);
    std::atomic<bool> destroyed{false};
    struct Late : IEventHandler {
        explicit Late(std::atomic<bool>& gone) : gone_(gone) {}
        using IEventHandler::EventAction;
        void EventAction(void*, const int, const int) override { calls += gone_.load(); }
        std::atomic<bool>& gone_;
        std::atomic<int> calls{0};
    } late(destroyed);
    for (int e = 0; e < 7; ++e) owned->Subscribe(e, &late);
    ActOnce h(MessageEvent::TransferComplete, [&] {
        owned.reset();
        destroyed = true;
        left = cm.Subscriptions() - 1;  // this handler's own
    });
    cm.MessageEventSubscribe(MessageEvent::TransferComplete, &h);
    Watched([&] {
        ASSERT_TRUE(owned->StartDownload());
        ASSERT_TRUE(h.WaitActed(30s));
    });
    cm.MessageEventUnsubscribe(MessageEvent::TransferComplete, &h);
    EXPECT_EQ(owned, nullptr);
    EXPECT_EQ(left, held) << "the owner still held the connection when its destructor returned";
    ExpectConnectionWorks();
    EXPECT_EQ(late.calls.load(), 0) << "a handler was called after the destructor";
}

// A download started on the connection's reading thread is refused before anything is sent.
TEST_F(Handlers, StartOnTheReadingThreadIsRefusedBeforeSending) {
    ImageDownload& d = Start(image);
    LogCapture log;
    std::atomic<int> started{-1};
    ActOnce onReply(MessageEvent::ResponseOk, [&] { started = d.StartDownload() ? 1 : 0; });
    cm.MessageEventSubscribe(MessageEvent::ResponseOk, &onReply);
    Watched([&] {
        Flush();
        ASSERT_TRUE(onReply.WaitActed());
    });
    cm.MessageEventUnsubscribe(MessageEvent::ResponseOk, &onReply);
    EXPECT_EQ(started.load(), 0);
    Flush();
    EXPECT_TRUE(Sent(21).empty()) << "the image-table add was sent";
    std::size_t said = 0;
    for (const std::string& line : log.Lines())
        said += line.find("called from one of the connection's own threads") != std::string::npos;
    EXPECT_EQ(said, 1u);
}

}  // namespace
}  // namespace Nyx::Testing
