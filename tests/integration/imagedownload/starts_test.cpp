// Starting the downloads as a new user would: what cannot start says so at once, and whoever
// has heard an end can start again from that very handler.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/RestartOnEnd.h"
#include "imagedownload/DownloadWorld.h"
#include "nyx/data/ImageSequence.h"
#include "nyx/data/ImageSequenceEntry.h"
#include "nyx/data/ToneBuffer.h"
#include "nyx/transfers/SequenceDownload.h"
#include "nyx/transfers/ToneBufferDownload.h"

namespace Nyx::Testing {
namespace {

namespace Ev = ImageDownloadEvent;

class Starts : public DownloadWorld {
  protected:
    void SetUp() override {
        DownloadWorld::SetUp();
        UseController(true);
    }
};

// One start on a system whose connection was never opened: false, one line saying why, and no
// event from the object up to its end.
using Started = std::pair<bool, std::vector<std::string>>;
struct IdleCase {
    const char* name;
    // Builds the operation on the system, subscribes the recorder, starts it and destroys it
    // again: what the start returned and the lines it logged.
    std::function<Started(NyxSystem&, EventRecorder&)> run;
    std::string line;
};

ImageSequence OneEntrySequence() {
    ImageSequence s;
    std::array<uint8_t, 16> id{};
    id[0] = 1;
    s.push_back(std::make_shared<ImageSequenceEntry>(ImageTableEntry(0, 0, 10, 200, 0x8667, id,
                                                                     "img"),
                                                     Frequency(1000.0), 0, 1));
    return s;
}

template <class Op, class Start>
Started StartLogged(Op& op, int events, EventRecorder& rec, Start start) {
    for (int e = 0; e < events; ++e) op.Subscribe(e, &rec);
    LogCapture log;
    const bool started = start(op);
    return {started, log.Lines()};
}

TEST_F(Starts, NothingStartsOnASystemNeverConnected) {
    Sim::LinkConnection idle{front};
    NyxSystem idleSys(&idle, "link");
    idleSys.SetController(sys.GetController());
    idleSys.SetSynthesiser(sys.GetSynthesiser());
    const Image img = MakeImage(4, false);
    const ImageSequence seq = OneEntrySequence();
    ToneBuffer tones("tones");

    const IdleCase cases[] = {
        {"image download",
         [&](NyxSystem& s, EventRecorder& rec) {
             ImageDownload d(s, img);
             return StartLogged(d, 7, rec, [](ImageDownload& o) { return o.StartDownload(); });
         },
         "error Image Download: not started, the system is not connected"},
        {"image verification",
         [&](NyxSystem& s, EventRecorder& rec) {
             ImageDownload d(s, img);
             return StartLogged(d, 7, rec, [](ImageDownload& o) { return o.StartVerify(); });
         },
         "error Image Verify: not started, the system is not connected"},
        {"sequence buffer download",
         [&](NyxSystem& s, EventRecorder& rec) {
             SequenceDownload d(s, seq);
             return StartLogged(d, 7, rec, [](SequenceDownload& o) { return o.Download(true); });
         },
         "error Sequence Download: not started, the system is not connected"},
        {"sequence entry download",
         [&](NyxSystem& s, EventRecorder& rec) {
             SequenceDownload d(s, seq);
             return StartLogged(d, 7, rec, [](SequenceDownload& o) { return o.Download(false); });
         },
         "error Sequence Download: not started, the system is not connected"},
        {"tone buffer download",
         [&](NyxSystem& s, EventRecorder& rec) {
             ToneBufferDownload d(s, tones);
             return StartLogged(d, 2, rec,
                                [](ToneBufferDownload& o) { return o.StartDownload(); });
         },
         "error Tone Buffer Download: not started, the system is not connected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventRecorder rec;
        // The operation is gone when run returns: every event it raised has come.
        const auto [started, lines] = c.run(idleSys, rec);
        EXPECT_FALSE(started);
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
        EXPECT_TRUE(rec.Events().empty());
    }
    Flush();
    EXPECT_EQ(unit.Log().Size(), 1u) << "only the flush reached the unit";
}

TEST_F(Starts, ImageNotInTheControllersTableIsNotVerified) {
    const Image img = MakeImage(4, false, "absent");
    ImageDownload& d = Start(img);
    {
        LogCapture log;
        EXPECT_FALSE(d.StartVerify());
        EXPECT_EQ(log.Lines(),
                  (std::vector<std::string>{"error Image Verify: not started, the image [absent] "
                                            "is not in the controller's image table"}));
    }
    download.reset();
    events.Dropped();
    EXPECT_TRUE(events.Events().empty());
    Flush();
    EXPECT_EQ(unit.Log().Size(), 1u) << "only the flush";
}

// Each run is free before its end is raised: the handler of that end starts the next one, which
// is accepted and runs to its own end.
struct RestartCase {
    const char* name;
    bool fastTransfer;
    bool verify;
};
void PrintTo(const RestartCase& c, std::ostream* os) {
    *os << c.name;
}

class RestartFromTheEnd : public Starts, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(RestartFromTheEnd, StartFromTheEndHandlerRunsToItsOwnEnd) {
    const RestartCase& c = GetParam();
    UseController(c.fastTransfer);
    const Image img = MakeImage(30, true);
    ImageDownload& d = Start(img);
    if (c.verify) {
        ASSERT_TRUE(d.StartDownload());
        ASSERT_TRUE(events.WaitForEvent(Ev::DownloadFinished));
    }
    const std::set<int> ends =
        c.verify ? std::set<int>{Ev::VerifySucceeded, Ev::VerifyFailed}
                 : std::set<int>{Ev::DownloadFinished, Ev::TableAddRefused, Ev::TransferEmpty};
    RestartOnEnd again(ends, [&d, &c] { return c.verify ? d.StartVerify() : d.StartDownload(); });
    for (int e = 0; e < 7; ++e) d.Subscribe(e, &again);
    // Whatever the outcome, the download goes before the handler it calls.
    const std::unique_ptr<void, std::function<void(void*)>> first(
        this, [this](void*) { download.reset(); events.Dropped(); });
    ASSERT_TRUE(c.verify ? d.StartVerify() : d.StartDownload());
    ASSERT_TRUE(again.BothEnded());
    EXPECT_EQ(again.Accepted(), 1);
    download.reset();  // its threads joined: nothing more comes
    events.Dropped();
    std::vector<int> seen;
    for (const auto& e : again.Events())
        if (ends.count(e.event)) seen.push_back(e.event);
    const int success = c.verify ? Ev::VerifySucceeded : Ev::DownloadFinished;
    EXPECT_EQ(seen, (std::vector<int>{success, success}));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RestartFromTheEnd,
    ::testing::Values(RestartCase{"FastDownload", true, false},
                      RestartCase{"FastVerify", true, true},
                      RestartCase{"RecordDownload", false, false},
                      RestartCase{"RecordVerify", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Nyx::Testing
