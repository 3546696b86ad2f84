// Phase clear, automatic phase clear and enhanced-tone sweeps: the scripts the unit stores and
// runs (decoded by the unit), and the register path of models without scripts.

#include <gtest/gtest.h>

#include <limits>

#include "SignalPathWorld.h"
#include "identification/IdentificationWorld.h"
#include "nyx/device/SignalPath.h"
#include "nyx/types/Conversions.h"
#include "nyx/types/EnhancedTone.h"
#include "unitsim/Eeprom.h"

namespace Nyx::Testing {
namespace {

using Sim::DdsWrite;
namespace Dds = Sim::Dds;
using Writes = std::vector<DdsWrite>;

// Gives the low n bytes of v, most significant first, the order in which DDS registers take their
// data. Be(0x1234, 3) is 00 12 34, and bits above the n bytes are dropped.
Sim::Bytes Be(uint32_t v, int n) {
    Sim::Bytes out;
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return out;
}

// The error lines the capture holds, without their severity.
std::vector<std::string> Errors(LogCapture& log) {
    // Lines of other severities are skipped, so a test can compare the full list of errors without
    // being upset by informational output.
    std::vector<std::string> out;
    for (const std::string& line : log.Lines())
        if (line.rfind("error ", 0) == 0) out.push_back(line.substr(6));
    return out;
}

// Tests here compare what the unit decoded and ran, not what the kit meant to send, so an encoding
// mistake shows as a wrong write.
class ScriptPathTest : public SignalPathWorld {
  protected:
    // Names come in the order of the runs, and a script that ran twice is listed twice.
    std::vector<std::string> RunNames() const {
        std::vector<std::string> out;
        for (const auto& r : Sim::ScriptRuns(unit)) out.push_back(r.name);
        return out;
    }
    // Type 3 marks a script in the file table; files of other types, such as the fillers some
    // tests install, are left out.
    std::vector<std::string> ScriptNames() const {
        std::vector<std::string> out;
        for (const auto& e : Sim::ReadFileTable(unit))
            if (e.type == 3) out.push_back(e.name);
        return out;
    }
    // The block a mode-0 tone gives on a channel.
    Writes StillBlock(uint8_t csr, const FAP& f, uint8_t dac = 0x03) {
        return {{Dds::CSR, {csr}},
                {Dds::CFR, {0x00, dac, 0x08}},
                {Dds::CFTW0, Be(FrequencyToDDSWord(sys, f.freq), 4)},
                {Dds::CPOW0, Be(PhaseToDDSWord(sys, f.phase), 2)},
                {Dds::ACR, Be(AmplitudeToDDSWord(sys, f.ampl) | 0x1000, 3)}};
    }
};

// Register 31 takes the mask for the write that comes next, so each operation is a pair whose
// order matters. ClearPhase touches bit 1 of register 71 and the automatic clear bit 0: switching
// it off is mask 1 with value 0, which leaves bit 1 alone.
TEST_F(ScriptPathTest, ModelsWithoutScriptsClearThroughRegisters) {
    Become("NyxS", 80);
    SignalPath path(sys);
    EXPECT_TRUE(path.ClearPhase());
    EXPECT_TRUE(path.SetAutoPhaseClear(true));
    EXPECT_TRUE(path.SetAutoPhaseClear(false));
    EXPECT_EQ(WireOf(Flush()), (std::vector<Wire>{RegW(31, {2}), RegW(71, {2}), RegW(31, {1}),
                                                  RegW(71, {1}), RegW(31, {1}), RegW(71, {0})}));
    // Enhanced tones have no register path, so these models refuse them and send nothing.
    EXPECT_FALSE(path.StartEnhancedTone(1, EnhancedTone()));
    EXPECT_FALSE(path.StopEnhancedTone());
    EXPECT_TRUE(Flush().empty());
}

// Both revisions are too old for scripts on their model. Such a unit must not fall back to the
// register path that models without scripts use, hence the check that nothing is sent.
TEST_F(ScriptPathTest, ScriptModelsBelowTheirRevisionRefuseAndSendNothing) {
    for (const ModelCase& m : {ModelCase{"a", "Nyx4", 56}, ModelCase{"b", "Nyx4c", 67}}) {
        Become(m.model, m.revision);
        SignalPath path(sys);
        // A new capture for each model keeps the first model's lines out of the second comparison.
        LogCapture log;
        EXPECT_FALSE(path.ClearPhase()) << m.model;
        EXPECT_FALSE(path.SetAutoPhaseClear(true)) << m.model;
        EXPECT_FALSE(path.StartEnhancedTone(RFChannel(), EnhancedTone())) << m.model;
        EXPECT_TRUE(Flush().empty()) << m.model;
        EXPECT_EQ(Errors(log),
                  (std::vector<std::string>{
                      "SignalPath: ClearPhase not sent, the synthesiser's firmware runs no scripts",
                      "SignalPath: SetAutoPhaseClear not sent, the synthesiser's firmware runs no "
                      "scripts",
                      "SignalPath: StartEnhancedTone not sent, the synthesiser runs no scripts"}))
            << m.model;
    }
}

// Clearing takes two scripts run in order: PHSCLR sets FR2 to 0x1000, and APHSCLRD puts it back to
// 0. Swapped, they would leave the clear bit set.
TEST_F(ScriptPathTest, ClearPhaseStoresItsScriptsOnceAndRunsThem) {
    SignalPath path(sys);
    ASSERT_TRUE(path.ClearPhase());
    EXPECT_EQ(Sim::StoredScript(unit, "PHSCLR"), (Writes{{Dds::FR2, {0x10, 0x00}}, {Dds::REG64, {}}}));
    EXPECT_EQ(Sim::StoredScript(unit, "APHSCLRD"), (Writes{{Dds::FR2, {0x00, 0x00}}, {Dds::REG64, {}}}));
    EXPECT_EQ(RunNames(), (std::vector<std::string>{Name8("PHSCLR"), Name8("APHSCLRD")}));

    // The second call finds both names in the file table and only runs them: still two files, but
    // four runs in all.
    ASSERT_TRUE(path.ClearPhase());
    EXPECT_EQ(ScriptNames().size(), 2u);
    EXPECT_EQ(RunNames().size(), 4u);
    for (const auto& e : Sim::ReadFileTable(unit)) EXPECT_FALSE(e.isDefault);
}

// Only one script is needed to switch on. It differs from PHSCLR in the first FR2 data byte, 0x20
// instead of 0x10.
TEST_F(ScriptPathTest, AutoPhaseClearOnStoresItsScript) {
    Become("Nyx4b", 68);
    SignalPath path(sys);
    ASSERT_TRUE(path.SetAutoPhaseClear(true));
    const auto table = Sim::ReadFileTable(unit);
    ASSERT_EQ(table.size(), 1u);
    // The body starts after the two-byte magic number.
    EXPECT_EQ(Sim::EepromRead(unit, 0, table[0].address + 2, 4), (Sim::Bytes{0x02, 0x20, 0x00, 0x40}));
    EXPECT_EQ(RunNames(), (std::vector<std::string>{Name8("APHSCLRE")}));
}

// The lookup compares only the length of the script's own name, so PHSCLRxy counts as PHSCLR. A
// file on the unit whose name merely starts like a script's is therefore run in its place.
TEST_F(ScriptPathTest, AStoredNameThatBeginsWithTheScriptsNameIsTakenForIt) {
    // The file gets the same body ClearPhase would store. Its table length of 6 is these 4 bytes
    // plus the magic number.
    Sim::WriteFile(unit, 2048, {0x02, 0x10, 0x00, 0x40});
    InstallTable({{3, 2048, 6, false, "PHSCLRxy"}});
    SignalPath path(sys);
    ASSERT_TRUE(path.ClearPhase());
    const auto runs = Sim::ScriptRuns(unit);
    ASSERT_FALSE(runs.empty());
    // Slot 0 is the installed file, which proves that it was run and not a new copy. Only APHSCLRD
    // had to be stored.
    EXPECT_EQ(runs[0].slot, 0);
    EXPECT_EQ(ScriptNames(), (std::vector<std::string>{Name8("PHSCLRxy"), Name8("APHSCLRD")}));
}

// Storing still works here and only the run is refused, so each operation gets as far as its first
// run. ClearPhase ends there and does not try its second script, which is why it gives one line
// and not two.
TEST_F(ScriptPathTest, ARefusedRunIsReportedAsAFailure) {
    unit.Inject(Sim::Fault::Refused().On(14).Always());
    SignalPath path(sys);
    {
        LogCapture log;
        EXPECT_FALSE(path.ClearPhase());
        EXPECT_FALSE(path.SetAutoPhaseClear(true));
        EXPECT_FALSE(path.StartEnhancedTone(2, EnhancedTone()));
        // One line for each, from the run the unit refused.
        EXPECT_EQ(Errors(log), std::vector<std::string>(3, "FileSystemManager::Execute failed, the "
                                                           "unit refused, flagged or did not "
                                                           "answer the run"));
    }
    unit.ClearFaults();
    // The tone's script is stored: a stop finds it.
    EXPECT_TRUE(path.StopEnhancedTone(2));
}

// This model does not swap its channels: channel 1 is selected with 0x16, where Nyx4b uses 0x26
// for the same channel.
TEST_F(ScriptPathTest, StillToneOnChannel1OfTheFirstModel) {
    Become("Nyx4", 57);
    SignalPath path(sys);
    const FAP start(80.0, 40.0, 45.0);
    ASSERT_TRUE(path.StartEnhancedTone(1, EnhancedTone(start)));
    Writes want = StillBlock(0x16, start);
    want.push_back({Dds::REG64, {}});
    EXPECT_EQ(Sim::StoredScript(unit, "alwaoww1"), want);
    EXPECT_EQ(RunNames(), (std::vector<std::string>{Name8("alwaoww1")}));
}

// Each row gives a tone and the register values its sweep must produce. A ramp time becomes clock
// cycles, which are shared over steps + 1 to give the rate, held within 1 to 255. The delta is the
// span over the steps that fit, less 0.5 and floored.
TEST_F(ScriptPathTest, SweepRatesAndDeltas) {
    SignalPath path(sys);  // Nyx4b: SyncClock 125 MHz, SysClock 500 MHz
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Every row of a frequency mode ends at 100 MHz, so one end word serves them all.
    const uint32_t endWord = FrequencyToDDSWord(sys, 100.0);
    struct Case {
        const char* name;
        double t1, t2;
        int steps, mode, dac;
        double startMHz, endMHz, startDeg, endDeg;
        // In these rows the low two bits of the middle byte follow dac: 0 gives 3, 1 gives 1, 2
        // gives 2 and 7 gives 0. Mode 2 also sets its top bit, and mode 3 changes the first byte
        // from 0x80 to 0xC0.
        Sim::Bytes cfr;
        // rate2 belongs to t2 and rate1 to t1, and rate2 is sent first. With t1 = 0 and t2 = 1 s
        // the bytes are 255 and 1: no cycles are raised to the minimum, and 125 million are cut to
        // the maximum.
        uint8_t rate2, rate1;
        uint32_t rising, falling;
    };
    // In TinyPhaseStep the end phase is 0.0263671875 / 360 * 16384 = 1.2. Less 0.5 that is 0.7,
    // which floors to 0, and an upward sweep with a delta of 0 would never move, so it becomes 1.
    const Case cases[] = {
        // 1250 cycles over 100 steps: rate 12, 105 steps of 0: a delta of -1, all bits set.
        {"EqualEnds", 10e-6, 10e-6, 99, 1, 0, 100, 100, 0, 0, {0x80, 0x43, 0x00}, 12, 12,
         0xFFFFFFFF, 0xFFFFFFFF},
        {"ZeroTimeAndNoSteps", 0, 1, 0, 2, 1, 100, 100, 0, 0, {0x80, 0xC1, 0x00}, 255, 1,
         0xFFFFFFFF, 0xFFFFFFFF},
        // Step count -1 and ramp times that are negative or NaN still give defined words.
        {"MinusOneSteps", 1e-3, -1, -1, 1, 2, 100, 100, 0, 0, {0x80, 0x42, 0x00}, 1, 255,
         0xFFFFFFFF, 0xFFFFFFFF},
        {"NaNTime", nan, nan, 5, 2, 7, 100, 100, 0, 0, {0x80, 0xC0, 0x00}, 1, 1, 0xFFFFFFFF,
         0xFFFFFFFF},
        // 1 MHz over 1 step of one cycle: 2^32 / 500 - 0.5, floored.
        {"OneStepUp", 4e-9, 4e-9, 0, 1, 0, 99, 100, 0, 0, {0x80, 0x43, 0x00}, 1, 1, 8589934,
         8589934},
        // A raw delta of 1.2 floors to 0 and becomes 1.
        {"TinyPhaseStep", 4e-9, 4e-9, 0, 3, 0, 100, 100, 0, 0.0263671875, {0xC0, 0x43, 0x00}, 1, 1,
         1, 1},
    };
    for (const auto& c : cases) {
        // Runs of earlier rows are dropped, so that the single run found below belongs to this
        // row.
        unit.WithState([](Sim::UnitState& s) { s.scriptRuns.clear(); });
        const FAP start(c.startMHz, 50.0, c.startDeg);
        const FAP end(c.endMHz, 50.0, c.endDeg);
        const EnhancedTone tone(start, end, Duration(c.t1), Duration(c.t2), c.steps, c.mode, c.dac);
        ASSERT_TRUE(path.StartEnhancedTone(3, tone)) << c.name;
        const auto runs = Sim::ScriptRuns(unit);
        ASSERT_EQ(runs.size(), 1u) << c.name;
        const Writes& w = runs[0].writes;
        ASSERT_EQ(w.size(), 10u) << c.name;
        EXPECT_EQ(w[0], (DdsWrite{Dds::CSR, {0x86}})) << c.name;
        EXPECT_EQ(w[1], (DdsWrite{Dds::CFR, c.cfr})) << c.name;
        EXPECT_EQ(w[4], (DdsWrite{Dds::ACR, Be(AmplitudeToDDSWord(sys, 50.0), 3)})) << c.name;
        EXPECT_EQ(w[5], (DdsWrite{Dds::LSRR, {c.rate2, c.rate1}})) << c.name;
        EXPECT_EQ(w[6], (DdsWrite{Dds::RDW, Be(c.rising, 4)})) << c.name;
        EXPECT_EQ(w[7], (DdsWrite{Dds::FDW, Be(c.falling, 4)})) << c.name;
        // Modes 1 and 2 sweep the frequency and take a frequency word as the end point; mode 3
        // sweeps the phase, which has its own word for sweeps.
        const uint32_t cw1 = c.mode <= 2 ? endWord : PhaseToDDSSweepWord(sys, c.endDeg);
        EXPECT_EQ(w[8], (DdsWrite{Dds::CW1, Be(cw1, 4)})) << c.name;
        EXPECT_EQ(w[9], (DdsWrite{Dds::REG64, {}})) << c.name;
    }
    // Six tones were started on the channel and one file is left: each start replaced the script
    // of the one before.
    EXPECT_EQ(ScriptNames(), (std::vector<std::string>{Name8("alwaoww3")}));
}

TEST_F(ScriptPathTest, UnknownSweepModeStoresNothing) {
    SignalPath path(sys);
    EnhancedTone tone;
    // GetMode gives a reference, so the mode can be put out of range after construction.
    tone.GetMode() = 5;
    LogCapture log;
    EXPECT_FALSE(path.StartEnhancedTone(1, tone));
    EXPECT_FALSE(path.StartEnhancedTone(RFChannel(), tone));
    // The mode is checked before any file is removed or stored, so a bad tone leaves a running one
    // as it was.
    EXPECT_TRUE(Flush().empty());
    EXPECT_EQ(Errors(log), std::vector<std::string>(
                               2, "SignalPath: StartEnhancedTone not sent, a tone's mode is not 0 to 4"));
}

// The all-channel tone has its own name, ending in r where a channel's ends in its number, so it
// can lie beside a channel's script.
TEST_F(ScriptPathTest, AllChannelToneReplacesItsScriptAndStopRemovesEveryTone) {
    SignalPath path(sys);
    const FAP f(50.0, 100.0, 0.0);
    ASSERT_TRUE(path.StartEnhancedTone(RFChannel(), EnhancedTone(f)));
    ASSERT_TRUE(path.StartEnhancedTone(RFChannel(), EnhancedTone(f)));
    ASSERT_TRUE(path.StartEnhancedTone(2, EnhancedTone(f)));
    EXPECT_EQ(ScriptNames(), (std::vector<std::string>{Name8("alwaowwr"), Name8("alwaoww2")}));
    // Channels 1 and 2, and 3 and 4, are swapped on this model.
    Writes want;
    // The selects follow channels 1 to 4. Without the swap the order would be 0x16, 0x26, 0x46,
    // 0x86.
    for (uint8_t csr : {0x26, 0x16, 0x86, 0x46}) {
        const Writes block = StillBlock(csr, f);
        want.insert(want.end(), block.begin(), block.end());
    }
    // One REG64 closes all four blocks, so the channels are updated together and not one after
    // another.
    want.push_back({Dds::REG64, {}});
    EXPECT_EQ(Sim::StoredScript(unit, "alwaowwr"), want);

    unit.WithState([](Sim::UnitState& s) { s.scriptRuns.clear(); });
    // Stopping runs a script that sets every channel to a default still tone, then removes the
    // tone scripts and its own file. That leaves nothing for a second stop to find.
    ASSERT_TRUE(path.StopEnhancedTone());
    Writes still;
    for (uint8_t csr : {0x26, 0x16, 0x86, 0x46}) {
        const Writes block = StillBlock(csr, FAP());
        still.insert(still.end(), block.begin(), block.end());
    }
    still.push_back({Dds::REG64, {}});
    const auto runs = Sim::ScriptRuns(unit);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].name, Name8("stoplsm"));
    EXPECT_EQ(runs[0].writes, still);
    EXPECT_TRUE(ScriptNames().empty());
    EXPECT_FALSE(path.StopEnhancedTone());
}

// A stop looks for the script of exactly the tone it was asked to end. The one on channel 1 does
// not count for a stop of all channels or of channel 4.
TEST_F(ScriptPathTest, StopWithoutTheAllChannelScriptStoresNothing) {
    SignalPath path(sys);
    ASSERT_TRUE(path.StartEnhancedTone(1, EnhancedTone()));
    // The start above wrote to the EEPROM; clearing the log keeps those writes out of the counts
    // below.
    unit.Log().Clear();
    LogCapture log;
    EXPECT_FALSE(path.StopEnhancedTone());
    EXPECT_EQ(EepromWrites(), 0u);
    EXPECT_FALSE(path.StopEnhancedTone(4));
    EXPECT_EQ(EepromWrites(), 0u);
    EXPECT_EQ(Errors(log), std::vector<std::string>(
                               2, "SignalPath: StopEnhancedTone not sent, no enhanced tone was started"));
}

// The stop script holds a block for channel 4 alone, selected with 0x46, so the tone on channel 1
// goes on and keeps its file.
TEST_F(ScriptPathTest, OneChannelStopRemovesOnlyThatChannelsScript) {
    SignalPath path(sys);
    ASSERT_TRUE(path.StartEnhancedTone(1, EnhancedTone()));
    ASSERT_TRUE(path.StartEnhancedTone(4, EnhancedTone()));
    unit.WithState([](Sim::UnitState& s) { s.scriptRuns.clear(); });
    ASSERT_TRUE(path.StopEnhancedTone(4));
    Writes want = StillBlock(0x46, FAP());
    want.push_back({Dds::REG64, {}});
    ASSERT_EQ(Sim::ScriptRuns(unit).size(), 1u);
    EXPECT_EQ(Sim::ScriptRuns(unit)[0].writes, want);
    EXPECT_EQ(ScriptNames(), (std::vector<std::string>{Name8("alwaoww1")}));
}

// The old script is removed before the new one is stored, because both use the same name. If the
// store then fails, the channel has no script at all.
TEST_F(ScriptPathTest, StoreFailureEndsTheToneAfterTheOldScriptIsGone) {
    SignalPath path(sys);
    ASSERT_TRUE(path.StartEnhancedTone(1, EnhancedTone()));
    // A file filling the rest of the area: the new script finds no room.
    const auto table = Sim::ReadFileTable(unit);
    std::vector<Sim::FileEntry> entries = table;
    // The filler starts right behind the tone's file and runs to 0x1FFFF. Removing the still tone
    // then frees 21 bytes: 2 for the magic number and 19 for its body. A sweep's writes from LSRR
    // to CW1 alone take 18, on top of its CSR, CFR, ACR and REG64.
    const uint32_t from = table[0].address + table[0].length;
    entries.push_back({15, from, 0x1FFFF - from + 1, false, "filler"});
    Sim::WriteFileTable(unit, entries);
    // The table was changed on the unit directly, so the kit has to read it again or it would
    // still see the room as free.
    Refresh(FileSystemTableReader(sys).Read());
        // A sweep needs more room than the still tone it replaces left free.
    const EnhancedTone sweep(FAP(10, 10, 10), FAP(20, 10, 10), Duration(1e-6), Duration(1e-6), 10, 1, 0);
    EXPECT_FALSE(path.StartEnhancedTone(1, sweep));
    EXPECT_TRUE(ScriptNames().empty());
}

}  // namespace
}  // namespace Nyx::Testing
