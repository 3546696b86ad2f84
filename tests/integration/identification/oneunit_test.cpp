// One unit per connection: a system whose unit is not the one its connection has open neither
// opens it nor sends anything through it, and says so in one log line.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "IdentificationWorld.h"
#include "nyx/connection/CS_ETH.h"
#include "nyx/data/CompensationTable.h"
#include "nyx/data/Image.h"
#include "nyx/data/ToneBuffer.h"
#include "nyx/device/Auxiliary.h"
#include "nyx/device/Diagnostics.h"
#include "nyx/device/EEPROM.h"
#include "nyx/device/FileSystemManager.h"
#include "nyx/device/SignalPath.h"
#include "nyx/device/SystemFunc.h"
#include "nyx/device/WaveShaping.h"
#include "nyx/transfers/CompensationTableDownload.h"
#include "nyx/transfers/ImageDownload.h"
#include "nyx/transfers/ImagePlayer.h"
#include "nyx/transfers/ImageTableReader.h"
#include "nyx/transfers/ImageTableViewer.h"
#include "nyx/data/ImageSequence.h"
#include "nyx/messages/EventTriggers.h"
#include "nyx/messages/FunctionCodes.h"
#include "nyx/transfers/SequenceDownload.h"
#include "nyx/transfers/SequenceManager.h"
#include "nyx/transfers/ToneBufferDownload.h"
#include "unitsim/Codec.h"
#include "unitsim/Sequences.h"

namespace Nyx::Testing {
namespace {

// The link opens its one unit whatever the port: to the kit, "link" and "other" are two units
// that one connection reaches, as two units found by one Ethernet scan are.
class OneUnitPerConnection : public IdentificationWorld {
  protected:
    void SetUp() override {
        IdentificationWorld::SetUp();
        ASSERT_TRUE(sys.Initialise());
        other.SetController(sys.GetController());
        other.SetSynthesiser(sys.GetSynthesiser());
        unit.Log().Clear();
    }

    // The refusals logged for the other unit.
    static std::vector<std::string> Refusals(LogCapture& log) {
        std::vector<std::string> out;
        for (const auto& line : log.Lines())
            if (line.rfind("error ", 0) == 0 &&
                line.find("another unit than Nyx System other") != std::string::npos)
                out.push_back(line);
        return out;
    }
    // Every warning and error line: a refusal says why in its one line, and no other line
    // gives another reason.
    static std::vector<std::string> Failures(LogCapture& log) {
        std::vector<std::string> out;
        for (const auto& line : log.Lines())
            if (line.rfind("error ", 0) == 0 || line.rfind("warning ", 0) == 0)
                out.push_back(line);
        return out;
    }

    NyxSystem other{&cm, "other"};
};

TEST_F(OneUnitPerConnection, ConnectOfAnotherUnitIsRefusedAndChangesNothing) {
    ASSERT_TRUE(sys.IsOpen());
    EXPECT_FALSE(other.IsOpen());
    {
        LogCapture log;
        other.Connect();
        EXPECT_TRUE(log.Has("error Connect to Nyx System other refused: the connection CM_LINK "
                            "is open to another unit (disconnect that unit first)"));
    }
    EXPECT_TRUE(sys.IsOpen());
    EXPECT_FALSE(other.IsOpen());
    // The open unit's exchange goes on as before.
    EXPECT_TRUE(sys.Initialise());

    // Switching: the first unit's system closes, the second one's opens.
    sys.Disconnect();
    EXPECT_FALSE(sys.IsOpen());
    other.Connect();
    EXPECT_TRUE(other.IsOpen());
    EXPECT_FALSE(sys.IsOpen());
    unit.Log().Clear();
    EXPECT_TRUE(other.Initialise());
    EXPECT_GT(unit.Log().Size(), 0u);
}

struct RefusedCase {
    const char* what;
    // Starts the operation with the given system; true when it reported failure.
    std::function<bool(NyxSystem&)> failed;
    // Calls that would send: a constructor that writes the unit's set-up is refused as well.
    std::size_t calls = 1;
    // How each refusal line begins, where the row checks it: the class, then the call.
    const char* line = nullptr;
};

const Image kImage(4, ImagePoint(), "img");
const CompensationTable kTable;

const RefusedCase kRefused[] = {
    {"Initialise", [](NyxSystem& s) { return !s.Initialise(); }},
    {"ApplySettings",
     [](NyxSystem& s) {
         return !s.ApplySettings(CS_ETH(false, "10.77.0.9", "255.255.0.0", "10.77.0.1"));
     }},
    {"ImageTableReader", [](NyxSystem& s) { return ImageTableReader(s).Read().empty(); }},
    {"ImageTableViewer::Clear", [](NyxSystem& s) { return !ImageTableViewer(s).Clear(); }},
    {"ToneBufferDownload",
     [](NyxSystem& s) {
         ToneBuffer tones("tones");
         return !ToneBufferDownload(s, tones).StartDownload();
     }},
    {"RetrieveSettings",
     [](NyxSystem& s) {
         CS_ETH block;
         return !s.RetrieveSettings(block);
     }},
    {"ImagePlayer::Play", [](NyxSystem& s) { return !ImagePlayer(s, kImage).Play(0); }},
    {"ImageDownload", [](NyxSystem& s) { return !ImageDownload(s, kImage).StartDownload(); }},
    {"CompensationTableDownload",
     [](NyxSystem& s) { return !CompensationTableDownload(s, kTable).StartDownload(); }},
    {"SequenceManager::StartQueue",
     [](NyxSystem& s) { return !SequenceManager(s).StartQueue({}); }},
    {"EEPROM::Read", [](NyxSystem& s) { return EEPROM(s).Read(0, 0, 16) == -1; }, 1,
     "EEPROM: read refused: "},
    {"Diagnostics", [](NyxSystem& s) { return !Diagnostics(s).StartMeasurement(); }, 2,
     "Diagnostics: "},
    {"Auxiliary", [](NyxSystem& s) { return !Auxiliary(s).SetAnalogueOutput(Percent(50)); }, 2,
     "Auxiliary: "},
    {"SignalPath", [](NyxSystem& s) { return !SignalPath(s).SetDDSPower(Percent(50)); }, 1,
     "SignalPath: "},
    {"SignalPath::RequestReadback", [](NyxSystem& s) { return !SignalPath(s).RequestReadback(0); },
     1, "SignalPath: "},
    {"SystemFunc", [](NyxSystem& s) { return !SystemFunc(s).SetRegister19(); }, 1,
     "SystemFunc: SetRegister19 refused: "},
    {"SystemFunc readback", [](NyxSystem& s) { return !SystemFunc(s).RequestRegister48(false); },
     1, "SystemFunc: readback of register 48 refused: "},
    {"WaveShaping", [](NyxSystem& s) { return !WaveShaping(s, RFChannel(1)).Enable(1, 2, 3); }, 1,
     "WaveShaping: Enable refused: "},
    {"FileSystemManager", [](NyxSystem& s) { return !FileSystemManager(s).Sanitise(); }},
};

// Each operation refuses with one log line a call, and nothing reaches the open unit.
TEST_F(OneUnitPerConnection, OperationsOfAnotherUnitSendNothing) {
    for (const auto& c : kRefused) {
        SCOPED_TRACE(c.what);
        unit.Log().Clear();
        LogCapture log;
        EXPECT_TRUE(c.failed(other));
        const std::vector<std::string> refusals = Refusals(log);
        EXPECT_EQ(refusals.size(), c.calls);
        if (c.line != nullptr) {
            for (const auto& line : refusals)
                EXPECT_EQ(line.rfind(std::string("error ") + c.line, 0), 0u) << line;
        }
        EXPECT_EQ(Failures(log).size(), c.calls) << ::testing::PrintToString(Failures(log));
        EXPECT_EQ(unit.Log().Size(), 0u);
    }
}

// The other unit's objects claim interrupt-mask bits while this unit is open: nothing of theirs
// reaches this unit, this unit's reports reach its own objects alone, and this unit's manager is
// not busy for the other's claim of the end report. Their claims are written once their unit is
// opened, and this unit's again when it is opened back.
TEST_F(OneUnitPerConnection, ClaimsOfAnotherUnitWaitForItsUnit) {
    Sim::SequenceModel sequences{unit};
    const auto masks = [&] {
        std::vector<std::pair<uint16_t, uint32_t>> out;
        for (const auto& r : unit.Log().Matching(FunctionCode::InterruptMask))
            out.push_back({r.addr, Sim::ReadLe(r.payload, 0, 4)});
        return out;
    };
    const auto flush = [&] { cm.SendMsgBlocking(HostReport(17, 0x80, 0)); };
    using Masks = std::vector<std::pair<uint16_t, uint32_t>>;
    EventRecorder ours, theirs;  // outlive the objects that raise to them
    LogCapture log;
    const ImageSequence sequence;
    auto download = std::make_unique<SequenceDownload>(other, sequence);
    auto player = std::make_unique<ImagePlayer>(other, kImage);
    player->Subscribe(ImagePlayerEvent::PlaybackFinished, &theirs);
    auto their = std::make_unique<SequenceManager>(other);
    for (int e = SequenceEvent::SequenceStart; e <= SequenceEvent::ToneEntry; ++e)
        their->Subscribe(e, &theirs);
    flush();
    EXPECT_TRUE(masks().empty());
    EXPECT_EQ(unit.InterruptMask(), 0u);

    // Not busy for the other unit's end report: this one starts again at once.
    SequenceManager mine(sys);
    ASSERT_TRUE(mine.StartQueue({}));
    EXPECT_TRUE(mine.StartQueue({})) << "busy for another unit's claim";

    mine.Subscribe(SequenceEvent::SequenceFinished, &ours);
    flush();
    EXPECT_EQ(masks(), (Masks{{1, 0x4}}));
    unit.RaiseInterrupt(Sim::Sequences::Interrupt::Finished, Sim::Le16(3));
    ASSERT_TRUE(ours.WaitForCount(SequenceEvent::SequenceFinished, 1));
    // The other unit's manager hears the report first (it subscribed first), and would log it.
    const auto lines = log.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "debug Sequence Finished Event Trigger"), 1);

    // The other unit opened: its claims are written to it (0x1ef: the player's end, the
    // manager's start, end, error and tone reports, the download's three chunk reports), and
    // this unit's claim is not.
    sys.Disconnect();
    unit.Log().Clear();
    other.Connect();
    ASSERT_TRUE(other.IsOpen());
    flush();
    EXPECT_EQ(masks(), (Masks{{1, 0x1ef}}));
    EXPECT_EQ(unit.InterruptMask(), 0x1efu);
    // Leaving, they clear their own bits on their unit.
    player.reset();
    their.reset();
    download.reset();
    flush();
    EXPECT_EQ(unit.InterruptMask(), 0u);
    for (const auto& m : masks()) EXPECT_TRUE(m.first == 0 || m == (Masks::value_type{1, 0x1ef}));

    // This unit opened back: its manager's claim is written again, and cleared when it leaves.
    other.Disconnect();
    unit.Log().Clear();
    sys.Connect();
    ASSERT_TRUE(sys.IsOpen());
    flush();
    EXPECT_EQ(masks(), (Masks{{1, 0x4}}));
    mine.Unsubscribe(SequenceEvent::SequenceFinished, &ours);
    flush();
    EXPECT_EQ(masks(), (Masks{{1, 0x4}, {0, 0xFFFFFFFBu}}));
    EXPECT_TRUE(theirs.Events().empty());
}

}  // namespace
}  // namespace Nyx::Testing
