// The program's test routines ("--test <routine>") against the simulated unit on Ethernet: the
// dialogue up to the unit's identity, the routine's console text, its verdict and exit code, on
// a healthy unit and with faults planted in it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ConsoleWorld.h"
#include "unitsim/Eeprom.h"
#include "unitsim/Memory.h"
#include "unitsim/Sequences.h"

namespace Nyx::ConsoleTesting {
namespace {

class ConsoleRoutines : public ConsoleWorld {
  protected:
    // Runs the routine on the first unit and returns what the program printed after the
    // controller's identity, once it waits for its key; the program is ended with one. The wait
    // for the verdict ends when the routine has one, whichever it is, or when the program ends;
    // `within` only bounds a routine that hangs, and ends it before CTest's 300 s would, so that
    // what it printed is shown.
    std::string Run(const std::string& routine, int exitCode,
                    std::chrono::milliseconds within = 240s) {
        StartAppWith({"--test", routine});
        EXPECT_TRUE(app->Expect("  1) " + Port() + "\n")) << app->Output();
        Answer({{kSelect, "1"}});
        EXPECT_TRUE(app->Expect("Found Controller: ")) << app->Output();
        EXPECT_TRUE(app->Expect(" FW Version: ")) << app->Output();
        const std::size_t start = app->Output().find('\n', app->Output().rfind(" FW Version: "));
        EXPECT_TRUE(app->Expect(std::string("Test routine ") + routine + ": ", within))
            << app->Output();
        EXPECT_TRUE(app->Expect(kPressKey)) << app->Output();
        const std::string verdict = exitCode == 0 ? ": PASSED\n" : ": FAILED\n";
        EXPECT_NE(app->Output().find(std::string("Test routine ") + routine + verdict + kPressKey,
                                     start),
                  std::string::npos)
            << app->Output();
        app->Send("\n");
        EXPECT_EQ(app->WaitExit(), exitCode) << app->Output();
        return start == std::string::npos ? app->Output() : app->Output().substr(start + 1);
    }
};

struct HealthyCase {
    const char* name;
    const char* routine;
    uint16_t controller;
    std::vector<std::string> lines;  // exact, or a prefix when ending in '*'
};

void PrintTo(const HealthyCase& c, std::ostream* os) {
    *os << c.name;
}

class HealthyUnit : public ConsoleRoutines, public ::testing::WithParamInterface<HealthyCase> {};

TEST_P(HealthyUnit, RoutinePasses) {
    const HealthyCase& c = GetParam();
    Sim::Unit& u = StartUnit(c.controller);
    Sim::SequenceModel model(u);
    model.SetChunkSize(1024);
    const std::string out = Run(c.routine, 0);
    std::vector<std::string> expected = c.lines;
    expected.push_back(std::string("Test routine ") + c.routine + ": PASSED");
    expected.push_back("Press a key...");
    std::string why;
    EXPECT_TRUE(LinesMatch(out, expected, why)) << why << "\n" << out;
}

INSTANTIATE_TEST_SUITE_P(
    Console, HealthyUnit,
    ::testing::Values(
        HealthyCase{"ImageByMemoryTransfer", "image", Sim::Magic::NyxP,
                    {"Image Download Finished!", "Image Verify Successful!"}},
        HealthyCase{"ImageByBlocks", "image", Sim::Magic::NyxC,
                    {"Image Download Finished!", "Image Verify Successful!"}},
        HealthyCase{"CompensationTable", "comp-table", Sim::Magic::NyxP,
                    {"Comp Table Download Finished!", "Comp Table Verify Successful!"}},
        HealthyCase{"ToneBuffer", "tone-buffer", Sim::Magic::NyxP,
                    {"Tone Buffer Download Finished!"}},
        HealthyCase{"SequenceEntryByEntry", "sequence", Sim::Magic::NyxP, {}},
        HealthyCase{"SequenceByMemoryTransfer", "sequence-fast", Sim::Magic::NyxP,
                    {"Sequence Download Finished!",
                     "Sequence Download took the fast road (sequence buffer by memory transfer)"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConsoleRoutines, FastSequenceOnAUnitWithoutTheBufferRoadTakesTheEntryRoad) {
    Sim::Unit& u = StartUnit();
    Sim::SequenceModel model(u);
    u.SetInterruptPath(false);
    const std::string out = Run("sequence-fast", 0);
    EXPECT_EQ(out,
              "Sequence Download took the entry-by-entry road (the controller cannot take a "
              "sequence buffer now)\nTest routine sequence-fast: PASSED\nPress a key...\n");
    EXPECT_EQ(model.Chunks().size(), 0u);
}

TEST_F(ConsoleRoutines, EepromLoopPassesThirtyThreeGroupsAndLeavesTheFilesAlone) {
    Sim::Unit& u = StartUnit();
    Sim::WriteFileTable(u, {{1, 1024, 600, true, "COMP"}});
    const Sim::Bytes table = Sim::EepromRead(u, 0, 512, 512);
    const Sim::Bytes file = Sim::EepromRead(u, 0, 1024, 600);
    const std::string out = Run("eeprom-loop", 0);
    std::vector<std::string> expected;
    for (int i = 0; i < 33; ++i) {
        expected.push_back("Randomly chosen address: *");
        expected.push_back("Randomly chosen length: *");
        expected.push_back("Looping data through EEPROM: PASS");
    }
    expected.push_back("Test routine eeprom-loop: PASSED");
    expected.push_back("Press a key...");
    std::string why;
    EXPECT_TRUE(LinesMatch(out, expected, why)) << why << "\n" << out;
    EXPECT_EQ(Sim::EepromRead(u, 0, 512, 512), table);
    EXPECT_EQ(Sim::EepromRead(u, 0, 1024, 600), file);
    for (const auto& r : Requests()) {
        if (r.fc == Sim::Eeprom::FunctionCodes[0] && !r.read) {
            EXPECT_GE(Sim::EepromAddress(r), 1624u);
        }
    }
}

// The console's texts are the routine's own; on a controller without FastTransfer the values
// after them are the number of failing blocks and each one's address.
TEST_F(ConsoleRoutines, ImageVerifyDifferenceFailsWithTheBlockAddress) {
    Sim::Unit& u = StartUnit(Sim::Magic::NyxC);
    // The block at record 36 is written as usual, and its read comes back short.
    u.Inject(Sim::Fault().At(18, 36));
    u.Inject(Sim::Fault::Truncated(2).At(18, 36));
    const std::string out = Run("image", 1);
    EXPECT_EQ(out,
              "Image Download Finished!\n"
              "Image Verify FAILED! First error byte: 1\n"
              "Failure around image point: 36\n"
              "Test routine image: FAILED\nPress a key...\n");
}

// The image goes over TFTP and one byte of it changes before it is read back: the memory
// read-back names the first byte that differs, and records no addresses for "Failure around
// image point: " lines.
TEST_F(ConsoleRoutines, ImageVerifyDifferenceThroughMemoryNamesItsFirstByte) {
    Sim::Unit& u = StartUnit(Sim::Magic::NyxP);
    Sim::OnTransferEnd(u, [](Sim::UnitState& s, const Sim::TransferEnd& e) {
        if (e.upload) return;
        Sim::Bytes b = s.memory.Read(e.address + 17, 1);
        b[0] = static_cast<uint8_t>(b[0] ^ 0xFF);
        s.memory.Write(e.address + 17, b);
    });
    const std::string out = Run("image", 1);
    EXPECT_EQ(out,
              "Image Download Finished!\n"
              "Image Verify FAILED! First error byte: 17\n"
              "Test routine image: FAILED\nPress a key...\n");
}

TEST_F(ConsoleRoutines, CompensationWriteErrorFails) {
    UseTimeouts(ShortReplyTimeouts());
    StartUnit().Inject(Sim::Fault::NoReply().At(6, 128));
    const std::string out = Run("comp-table", 1);
    EXPECT_EQ(out.rfind("Download error on message ", 0), 0u) << out;
    EXPECT_EQ(out.find("Verify"), std::string::npos) << out;
}

TEST_F(ConsoleRoutines, UnitThatStopsAnsweringEndsTheImageDownloadAtItsFirstLostBlock) {
    // A controller without fast transfer takes the image as block writes, which it now
    // leaves unanswered; identification does not use them.
    UseTimeouts(ShortReplyTimeouts());
    StartUnit(Sim::Magic::NyxC).Inject(Sim::Fault::NoReply().On(18).Always());
    const std::string out = Run("image", 1);
    EXPECT_EQ(out.rfind("Download error on message ", 0), 0u) << out;
    EXPECT_EQ(out.find("Verify"), std::string::npos) << out;
}

// The README is not installed: the help is all an installed user has.
TEST_F(ConsoleRoutines, HelpIsAnsweredBeforeAnythingStarts) {
    StartUnit();
    StartAppWith({"--help"});
    EXPECT_EQ(app->WaitExit(), 0) << app->Output();
    const std::string& out = app->Output();
    EXPECT_EQ(out.rfind("usage: ", 0), 0u) << out;
    for (const char* said :
         {"routines: image, comp-table", "open every USB device with the kit's ids",
          "opens every serial port", "broadcasts on every network interface that is up",
          "isolated network namespace", "<scan>false</scan>",
          "$XDG_DATA_HOME/Orvane/Nyx_SDK (else ~/.local/share/Orvane/Nyx_SDK)",
          "nyxlog_00000.log", "in $TMPDIR (else /tmp)", "Filter=\"%Severity% >= info\"",
          "Exit codes:", "  2  an unknown option, routine or argument"})
        EXPECT_NE(out.find(said), std::string::npos) << said << " in:\n" << out;
    EXPECT_EQ(out.find("Connection Manager Test App"), std::string::npos);
    EXPECT_TRUE(Requests().empty());
}

// A command line the program cannot follow names the argument and the reason, then the usage,
// before anything starts.
TEST_F(ConsoleRoutines, BadCommandLineIsRefusedBeforeAnythingStarts) {
    StartUnit();
    const struct {
        std::vector<std::string> args;
        const char* refusal;
    } cases[] = {
        {{"--test", "no-such-routine"}, ": no test routine is named \"no-such-routine\"\n"},
        {{"--bogus"}, ": unknown option \"--bogus\"\n"},
        {{"--test", "image", "-x"}, ": unknown option \"-x\"\n"},
        {{"--test"}, ": --test needs the name of a routine\n"},
        {{"--test", "image", "--test", "eeprom-loop"}, ": --test is given more than once\n"},
        {{"10.77.0.2"}, ": unexpected argument \"10.77.0.2\": the program takes no unit or file "
                        "names (it scans for units)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        StartAppWith(c.args);
        EXPECT_EQ(app->WaitExit(), 2) << app->Output();
        const std::string& out = app->Output();
        const std::size_t named = out.find(c.refusal);
        ASSERT_NE(named, std::string::npos) << out;
        EXPECT_NE(out.find("usage: ", named), std::string::npos) << out;
        EXPECT_NE(out.find("--help says more", named), std::string::npos) << out;
        EXPECT_EQ(out.find("Connection Manager Test App"), std::string::npos);
    }
    EXPECT_TRUE(Requests().empty());
}

}  // namespace
}  // namespace Nyx::ConsoleTesting
