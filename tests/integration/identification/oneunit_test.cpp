// One unit per connection: a system whose unit is not the one its connection has open neither
// opens it nor sends anything through it, and says so in one log line.

#include <gtest/gtest.h>

#include <functional>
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
#include "nyx/transfers/ToneBufferDownload.h"
#include "nyx/transfers/SequenceManager.h"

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
    static std::size_t Refusals(LogCapture& log) {
        std::size_t n = 0;
        for (const auto& line : log.Lines())
            n += line.rfind("error ", 0) == 0 &&
                 line.find("another unit than Nyx System other") != std::string::npos;
        return n;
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
    {"EEPROM::Read", [](NyxSystem& s) { return EEPROM(s).Read(0, 0, 16) == -1; }},
    {"Diagnostics", [](NyxSystem& s) { return !Diagnostics(s).StartMeasurement(); }, 2},
    {"Auxiliary", [](NyxSystem& s) { return !Auxiliary(s).SetAnalogueOutput(Percent(50)); }, 2},
    {"SignalPath", [](NyxSystem& s) { return !SignalPath(s).SetDDSPower(Percent(50)); }},
    {"SignalPath::RequestReadback", [](NyxSystem& s) { return !SignalPath(s).RequestReadback(0); }},
    {"SystemFunc", [](NyxSystem& s) { return !SystemFunc(s).SetRegister19(); }},
    {"WaveShaping", [](NyxSystem& s) { return !WaveShaping(s, RFChannel(1)).Enable(1, 2, 3); }},
    {"FileSystemManager", [](NyxSystem& s) { return !FileSystemManager(s).Sanitise(); }},
};

// Each operation refuses with one log line a call, and nothing reaches the open unit.
TEST_F(OneUnitPerConnection, OperationsOfAnotherUnitSendNothing) {
    for (const auto& c : kRefused) {
        SCOPED_TRACE(c.what);
        unit.Log().Clear();
        LogCapture log;
        EXPECT_TRUE(c.failed(other));
        EXPECT_EQ(Refusals(log), c.calls);
        EXPECT_EQ(Failures(log).size(), c.calls) << ::testing::PrintToString(Failures(log));
        EXPECT_EQ(unit.Log().Size(), 0u);
    }
}

}  // namespace
}  // namespace Nyx::Testing
