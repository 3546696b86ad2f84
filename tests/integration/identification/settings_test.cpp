// The controller's settings blocks of its own host interfaces, and the unit's name.

#include <gtest/gtest.h>

#include <algorithm>

#include <functional>
#include <memory>

#include "IdentificationWorld.h"
#include "nyx/connection/CS_ETH.h"
#include "nyx/connection/CS_RS422.h"
#include "nyx/connection/IConnectionManager.h"

namespace Nyx::Testing {
namespace {

using Sim::Bytes;
using Sim::Fault;
namespace Settings = Sim::Settings;

using SettingsBlocks = IdentificationWorld;

// A settings call that returns false says why in exactly one line.
void ExpectOneFailureLine(LogCapture& log) {
    // One snapshot of the captured lines serves both the count and the failure text, so a failing
    // check prints exactly the lines it counted.
    const auto lines = log.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                // A match at position 0 is a prefix test: the line must begin with
                                // its level and this wording, and the same words further along do
                                // not count.
                                return l.rfind("error Connection settings", 0) == 0;
                            }),
              1)
        << ::testing::PrintToString(lines);
}

// A block that claims a known ident but has its own bytes.
class OddBlock : public IConnectionSettings {
  public:
    // Neither ident nor data is checked, so a test can pair a known ident with a wrong size, or
    // use an ident the controller does not keep.
    OddBlock(std::string ident, std::vector<uint8_t> data)
        : ident_(std::move(ident)), data_(std::move(data)) {}
    const std::string& Ident() const override { return ident_; }
    const std::vector<uint8_t>& GetData() const override { return data_; }
    // Takes bytes of any length, so whatever a retrieve hands over shows up unchanged in GetData.
    void SetData(const std::vector<uint8_t>& data) override { data_ = data; }

  private:
    std::string ident_;
    std::vector<uint8_t> data_;
};

// One settings block with the register and byte count its transfer must use; make builds a fresh
// block on each call, so no test sees another's changes.
struct BlockCase {
    const char* what;
    std::function<std::unique_ptr<IConnectionSettings>()> make;
    uint16_t reg;
    std::size_t size;
};

const BlockCase kBlocks[] = {
    {"ethernet",
     [] { return std::make_unique<CS_ETH>(false, "10.77.0.9", "255.255.0.0", "10.77.0.1"); },
     Settings::EthernetRegister, Settings::EthernetSize},
    {"serial", [] { return std::make_unique<CS_RS422>(57600); }, Settings::SerialRegister,
     Settings::SerialSize},
};

TEST_F(SettingsBlocks, ApplyWritesTheBlockToItsRegister) {
    for (const auto& c : kBlocks) {
        SCOPED_TRACE(c.what);
        // Both blocks go out under the same function code, so without this the second pass would
        // also find the first one's write.
        unit.Log().Clear();
        const auto block = c.make();
        ASSERT_TRUE(sys.ApplySettings(*block));
        const auto sent = Sent(Settings::Fc);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_FALSE(sent[0].read);
        EXPECT_EQ(sent[0].addr, c.reg);
        EXPECT_EQ(sent[0].len, c.size);
        // The bytes are compared twice: as they were sent, and as the unit holds them afterwards.
        EXPECT_EQ(sent[0].payload, block->GetData());
        EXPECT_EQ(Sim::SettingsBlock(unit, c.reg), block->GetData());
    }
}

TEST_F(SettingsBlocks, RetrieveDecodesTheStoredBlock) {
    Sim::SetSettingsBlock(unit, Settings::EthernetRegister,
                          {0, 10, 77, 0, 2, 255, 255, 255, 0, 10, 77, 0, 1});
    // The baud rate is stored low byte first: 0x80, 0x25, 0, 0 is 0x2580, which is 9600.
    Sim::SetSettingsBlock(unit, Settings::SerialRegister, {0x80, 0x25, 0x00, 0x00});
    CS_ETH eth;
    ASSERT_TRUE(sys.RetrieveSettings(eth));
    EXPECT_FALSE(eth.GetDHCP());
    EXPECT_EQ(eth.GetAddress(), "10.77.0.2");
    EXPECT_EQ(eth.GetNetmask(), "255.255.255.0");
    EXPECT_EQ(eth.GetGateway(), "10.77.0.1");
    CS_RS422 serial;
    ASSERT_TRUE(sys.RetrieveSettings(serial));
    EXPECT_EQ(serial.GetBaudRate(), 9600);

    const auto sent = Sent(Settings::Fc);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].read);
    EXPECT_EQ(sent[0].addr, Settings::EthernetRegister);
    EXPECT_EQ(sent[0].len, Settings::EthernetSize);
    EXPECT_EQ(sent[1].addr, Settings::SerialRegister);
    EXPECT_EQ(sent[1].len, Settings::SerialSize);
}

TEST_F(SettingsBlocks, RoundTripThroughTheUnit) {
    for (const auto& c : kBlocks) {
        SCOPED_TRACE(c.what);
        const auto written = c.make();
        ASSERT_TRUE(sys.ApplySettings(*written));
        // Starts empty under the written block's ident, so the bytes compared below can only have
        // come from the unit.
        OddBlock read(written->Ident(), {});
        ASSERT_TRUE(sys.RetrieveSettings(read));
        EXPECT_EQ(read.GetData(), written->GetData());
    }
}

// A reply that is not good, or not exactly the block, is never decoded into the block.
TEST_F(SettingsBlocks, DoubtfulRepliesLeaveTheBlockAlone) {
    UseShortTimeouts();
    // The ethernet block has 13 bytes, so Truncated(12) is one byte short of it, the nearest miss,
    // and Truncated(0) carries nothing.
    const Fault faults[] = {Fault::Refused(),     Fault::ErrorFlag(),  Fault::BadCrc(),
                            Fault::Truncated(12), Fault::Truncated(0), Fault::NoReply(),
                            Fault::Flags(0x00)};
    for (const Fault& f : faults) {
        // Drops what the previous pass injected, so that each reply is spoiled by one fault alone.
        unit.ClearFaults();
        Fault atBlock = f;
        unit.Inject(atBlock.At(Settings::Fc, Settings::EthernetRegister));
        // Three bytes are no valid ethernet block, so any decoding, even a partial one, would
        // change them visibly.
        OddBlock block("CS_ETH", {1, 2, 3});
        // A new capture for each pass keeps the one-line count to this call.
        LogCapture log;
        EXPECT_FALSE(sys.RetrieveSettings(block));
        ExpectOneFailureLine(log);
        EXPECT_EQ(block.GetData(), (std::vector<uint8_t>{1, 2, 3}));
    }
}

TEST_F(SettingsBlocks, ApplyFailsWithoutSendingWhatCannotFit) {
    // Sizes sit one byte off the real ones: 12 against 13 for ethernet, 5 against 4 for serial.
    struct Case {
        const char* what;
        OddBlock block;
    } cases[] = {
        {"ethernet block one byte short", {"CS_ETH", std::vector<uint8_t>(12, 1)}},
        {"serial block one byte long", {"CS_RS422", std::vector<uint8_t>(5, 1)}},
        {"empty block", {"CS_ETH", {}}},
        {"block the controller does not keep", {"CS_USB", std::vector<uint8_t>(4, 1)}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        EXPECT_FALSE(sys.ApplySettings(c.block));
        ExpectOneFailureLine(log);
    }
    // Checked once after the loop, so it covers all four cases together.
    EXPECT_TRUE(Sent(Settings::Fc).empty());
}

TEST_F(SettingsBlocks, RefusedWriteIsAFailure) {
    for (const Fault& f : {Fault::Refused(), Fault::ErrorFlag()}) {
        unit.Inject(Fault(f).On(Settings::Fc));
        LogCapture log;
        EXPECT_FALSE(sys.ApplySettings(CS_ETH()));
        ExpectOneFailureLine(log);
    }
    unit.Inject(Fault::ErrorFlag().On(Settings::Fc));
    EXPECT_FALSE(sys.ApplySettings(CS_RS422()));
}

TEST_F(SettingsBlocks, ClosedConnectionSendsNothing) {
    cm.Disconnect();
    // Cleared after disconnecting, so that earlier traffic does not count towards the zero
    // expected below.
    unit.Log().Clear();
    CS_ETH eth;
    for (bool apply : {true, false}) {
        LogCapture log;
        EXPECT_FALSE(apply ? sys.ApplySettings(eth) : sys.RetrieveSettings(eth));
        ExpectOneFailureLine(log);
    }
    EXPECT_EQ(unit.Log().Size(), 0u);
}

TEST_F(SettingsBlocks, UnitAnswersItsName) {
    Sim::SetUnitName(unit, "NyxLab42");
    HostReport request(Settings::Fc, 0x80, Settings::NameRegister);
    // This is a copy of the header; the new length reaches the request only through SetHeader.
    ReportHeader h = request.GetHeader();
    h.LEN = Settings::NameSize;
    request.SetHeader(h);
    const DeviceReport reply = cm.SendMsgBlocking(request);
    ASSERT_TRUE(IsGoodReply(reply));
    EXPECT_EQ(reply.GetPayload<std::vector<uint8_t>>().size(), Settings::NameSize);
    EXPECT_EQ(reply.GetPayload<std::string>(), "NyxLab42");
}

}  // namespace
}  // namespace Nyx::Testing
