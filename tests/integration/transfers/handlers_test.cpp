// The synthesiser downloads destroyed from each of their handlers, on the thread each runs on.
// Each scenario runs under a watchdog.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "common/Bounded.h"
#include "nyx/data/CompensationTable.h"
#include "nyx/data/ImagePoint.h"
#include "nyx/data/ToneBuffer.h"
#include "nyx/transfers/CompensationTableDownload.h"
#include "nyx/transfers/ToneBufferDownload.h"
#include "transfers/TransferWorld.h"

namespace Nyx::Testing {
namespace {

using namespace std::chrono_literals;

enum class Owner { Compensation, Tones };
enum class Run { Download, Verify };

// The event field is the id whose handler destroys the download. Run::Verify fits only
// Owner::Compensation, because the test reaches the verify steps through the compensation pointer.
struct GoneCase {
    const char* name;
    Owner owner;
    Run run;
    int event;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// GoneCase.
void PrintTo(const GoneCase& c, std::ostream* os) {
    *os << c.name;
}

class DownloadGoes : public TransferWorld, public ::testing::WithParamInterface<GoneCase> {
  protected:
    void SetUp() override {
        TransferWorld::SetUp();
        NyxSynthesiser::Capabilities caps;
        caps.LUTDepth = 8;
        SetCaps(caps);
        // The depth equals caps.LUTDepth and the limits come from the same caps, so table and
        // synthesiser agree.
        table = CompensationTable(8, caps.LowerFreq, caps.UpperFreq);
        // fmod keeps the percentage below 100: index 142 gives 99.4, index 143 wraps to 0.1.
        for (std::size_t i = 0; i < table.Size(); ++i)
            table[i] = CompensationPoint(Percent(std::fmod(i * 0.7, 100.0)), Degrees(i * 1.3),
                                         static_cast<uint32_t>(i * 37), 0.5);
        for (std::size_t i = 0; i < 8; ++i)
            tones[i] = ImagePoint(FAP(20.0 + i, 10.0, 0.0), FAP(30.0, 50.0, 90.0),
                                  FAP(40.0, 20.0, 90.0), FAP(50.0, 100.0, 10.0), 0.0f, 1.0f,
                                  static_cast<uint32_t>(i));
    }
    CompensationTable table;
    ToneBuffer tones{"tones"};
};

TEST_P(DownloadGoes, FromEachHandler) {
    const GoneCase& c = GetParam();
    std::unique_ptr<CompensationTableDownload> compensation;
    std::unique_ptr<ToneBufferDownload> toneDownload;
    IBulkTransfer* d = nullptr;
    // Counted before the download exists, so that equality at the end means its own subscriptions
    // are gone.
    const std::size_t held = cm.Subscriptions();
    std::size_t left = 0;
    if (c.owner == Owner::Compensation) {
        compensation = std::make_unique<CompensationTableDownload>(sys, table);
        d = compensation.get();
    } else {
        toneDownload = std::make_unique<ToneBufferDownload>(sys, tones);
        d = toneDownload.get();
    }
    // A verify needs a finished download before it. The recorder lives only in this block, so it
    // must unsubscribe before the block ends.
    if (c.run == Run::Verify) {
        EventRecorder first;
        compensation->Subscribe(CompensationEvent::DownloadFinished, &first);
        ASSERT_TRUE(compensation->StartDownload());
        ASSERT_TRUE(first.WaitForCount(CompensationEvent::DownloadFinished, 1));
        compensation->Unsubscribe(CompensationEvent::DownloadFinished, &first);
    }
    // One of the two pointers is already null and its reset does nothing. The count is taken as
    // soon as the destructor returns, while the handler is still running.
    ActOnce h(c.event, [&] {
        compensation.reset();
        toneDownload.reset();
        left = cm.Subscriptions();
    });
    // The handler listens to more ids than c.event, so that a late call for another event is
    // counted too.
    for (int e = 0; e < 5; ++e) {
        if (compensation) compensation->Subscribe(e, &h);
        if (toneDownload && e < 2) toneDownload->Subscribe(e, &h);
    }
    // Once started, d may dangle at any moment, so nothing after the start call may use it.
    Watched([&] {
        ASSERT_TRUE(c.run == Run::Verify ? d->StartVerify() : d->StartDownload());
        ASSERT_TRUE(h.WaitActed(30s));
    });
    EXPECT_EQ(compensation, nullptr);
    EXPECT_EQ(toneDownload, nullptr);
    EXPECT_EQ(left, held) << "the owner still held the connection when its destructor returned";
    // The round trip shows that the connection still answers, and it comes before CallsAfter is
    // read so that calls made meanwhile count.
    EXPECT_TRUE(IsGoodReply(cm.SendMsgBlocking(HostReport(17, 0x80, 0))));
    EXPECT_EQ(h.CallsAfter(), 0) << "a handler was called after the destructor";
}

INSTANTIATE_TEST_SUITE_P(
    Events, DownloadGoes,
    ::testing::Values(
        GoneCase{"CompensationDownloadFinished", Owner::Compensation, Run::Download,
                 CompensationEvent::DownloadFinished},
        GoneCase{"CompensationVerifySucceeded", Owner::Compensation, Run::Verify,
                 CompensationEvent::VerifySucceeded},
        GoneCase{"ToneBufferDownloadFinished", Owner::Tones, Run::Download,
                 ToneBufferEvent::DownloadFinished}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Nyx::Testing
