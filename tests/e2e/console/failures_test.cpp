// The dialogue when things go wrong: no unit, a unit that does not (fully) answer, a connection
// that does not open, and input that ends. The program always ends, with exit code 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "ConsoleWorld.h"

namespace Nyx::ConsoleTesting {
namespace {

using Writes = std::vector<std::pair<uint16_t, uint16_t>>;

// Drives the console program through sessions that go wrong, and checks what it prints, its exit
// code and the register writes that reached the simulated unit. Faults are planted before the unit
// is selected, so they are in force when the program first connects. Tests that carry on to the
// settings give the same five answers, which makes the expected registers and their order the same
// from test to test. The parameterised suite at the end runs one body over a table of prompts and
// ends the input at a different one in each row.
class ConsoleFailures : public ConsoleWorld {};

TEST_F(ConsoleFailures, NoUnitSaysSoAndWaitsForAKey) {
    StartApp();
    ASSERT_TRUE(app->Expect("Scanning for Nyx Devices . . .\nNo Nyx System found.\n"))
        << app->Output();
    app->Send("q");
    EXPECT_EQ(app->WaitExit(), 0) << app->Output();
    // The key wait comes without its text, and nothing follows it.
    EXPECT_EQ(app->Output().find("Press a key"), std::string::npos);
    // 21 is the length of the expected line with its newline. The match on the scan text above
    // ensures the output is longer than that, so the subtraction cannot wrap.
    EXPECT_EQ(app->Output().substr(app->Output().size() - 21), "No Nyx System found.\n");
}

TEST_F(ConsoleFailures, SilentSynthesiserIsLeftOutButTheControllerIsWritten) {
    UseTimeouts(ShortReplyTimeouts());
    StartUnit().Inject(Sim::Fault::NoReply().OnBoard(Sim::Board::Synthesiser).Always());
    SelectFirstUnit();
    Answer({{kMode, "1"}, {kTrigger, "1"}, {kFrequency, "5"}, {kDuty, "50"}, {kPhase, "90"}});
    ASSERT_TRUE(app->Expect(kPressKey)) << app->Output();
    app->Send("\n");
    EXPECT_EQ(app->WaitExit(), 0) << app->Output();

    const std::string& out = app->Output();
    EXPECT_EQ(out.find("Found Synthesiser: "), std::string::npos) << out;
    EXPECT_EQ(out.find(" LF: "), std::string::npos) << out;
    // One joined string, so any line printed between the two, such as one about the silent board,
    // fails the search.
    EXPECT_NE(
        out.find("Connecting to Nyx System on port: " + Port() + "\nFound Controller: NyxP : "),
        std::string::npos)
        << out;
    // Only addresses are compared here, in order of arrival; the values are checked in
    // WriteWithoutReplyIsReportedAndTheOthersGoOn.
    std::vector<uint16_t> registers;
    for (const auto& w : ControllerWrites()) registers.push_back(w.first);
    EXPECT_EQ(registers, (std::vector<uint16_t>{0x47, 0x36, 0x31, 0x48, 0x49}));
}

TEST_F(ConsoleFailures, ConnectionThatDoesNotOpenIsReportedAndEveryWriteFails) {
    StartUnit();
    StartApp();
    ASSERT_TRUE(app->Expect("  1) " + Port() + "\n"));
    // Stopped only once its port is listed: the entry can still be selected, but nothing answers
    // behind it.
    StopUnit();
    // Taken after the stop, so requests from the scan are counted in and the comparison at the end
    // shows that nothing more arrived.
    const std::size_t seen = Requests().size();
    Answer({{kSelect, "1"}});
    ASSERT_TRUE(app->Expect("Connecting to Nyx System on port: " + Port() +
                            "\nConnection failed: the system could not be opened.\n"))
        << app->Output();
    Answer({{kMode, "1"}, {kTrigger, "1"}, {kFrequency, "5"}, {kDuty, "50"}, {kPhase, "90"}});
    for (const char* reg : {"0x47", "0x36", "0x31", "0x48", "0x49"})
        EXPECT_TRUE(
            app->Expect(std::string("Write to register ") + reg + " failed: not connected\n"))
            << app->Output();
    ASSERT_TRUE(app->Expect(kPressKey)) << app->Output();
    app->Send("\n");
    EXPECT_EQ(app->WaitExit(), 0) << app->Output();
    EXPECT_EQ(Requests().size(), seen);
}

TEST_F(ConsoleFailures, WriteWithoutReplyIsReportedAndTheOthersGoOn) {
    UseTimeouts(ShortReplyTimeouts());
    StartUnit().Inject(Sim::Fault::NoReply().At(Sim::Fc::ControllerRegisters, 0x31));
    SelectFirstUnit();
    Answer({{kMode, "1"}, {kTrigger, "1"}, {kFrequency, "5"}, {kDuty, "50"}, {kPhase, "90"}});
    // The key prompt must follow the failure directly, so a failure reported for 0x48 or 0x49
    // would break the match.
    ASSERT_TRUE(app->Expect("Write to register 0x31 failed: no reply from the unit\n" +
                            std::string(kPressKey)))
        << app->Output();
    app->Send("\n");
    EXPECT_EQ(app->WaitExit(), 0) << app->Output();
    // The unanswered write to 0x31 is listed too, since the unit received it. The last two values
    // are shares of its 20000: a duty of 50 gives 10000, and a phase of 90 out of 360 gives 5000.
    EXPECT_EQ(ControllerWrites(),
              (Writes{{0x47, 7}, {0x36, 8}, {0x31, 20000}, {0x48, 10000}, {0x49, 5000}}));
    EXPECT_TRUE(WaitForClosingRequestLast());
}

TEST_F(ConsoleFailures, RefusedWriteIsReported) {
    StartUnit().Inject(Sim::Fault::Refused().At(Sim::Fc::ControllerRegisters, 0x47));
    SelectFirstUnit();
    Answer({{kMode, "1"}, {kTrigger, "1"}, {kFrequency, "5"}, {kDuty, "50"}, {kPhase, "90"}});
    ASSERT_TRUE(app->Expect("Write to register 0x47 failed: refused by the unit\n"))
        << app->Output();
    ASSERT_TRUE(app->Expect(kPressKey)) << app->Output();
    app->Send("\n");
    EXPECT_EQ(app->WaitExit(), 0) << app->Output();
    // The refused write counts among the five, so the refusal did not stop the four after it.
    EXPECT_EQ(ControllerWrites().size(), 5u);
}

// One row of the table: the answers given before the input ends, and the prompt the program must
// then be waiting at.
struct EndCase {
    const char* name;
    std::vector<Step> answers;
    const char* lastPrompt;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class ConsoleEndOfInput : public ConsoleWorld, public ::testing::WithParamInterface<EndCase> {};

// The input ends at a prompt: the program ends there, cleanly, writing nothing, and the
// connection it opened is closed with the closing request.
TEST_P(ConsoleEndOfInput, EndsTheProgramAtThatPrompt) {
    const EndCase& c = GetParam();
    StartUnit();
    StartApp();
    ASSERT_TRUE(app->Expect("  1) " + Port() + "\n"));
    Answer(c.answers);
    ASSERT_TRUE(app->Expect(c.lastPrompt)) << app->Output();
    app->SendEndOfInput();
    EXPECT_EQ(app->WaitExit(), 0) << app->Output();
    // Holds even for AtPhase, where four settings are already answered: no register is written
    // until the last one is in.
    EXPECT_TRUE(ControllerWrites().empty());
    EXPECT_EQ(app->Output().find("Press a key"), std::string::npos);
    const std::string& out = app->Output();
    // The tail is one character longer than the prompt, so the prompt is found only if at most one
    // character, such as a newline, follows it. The min keeps the subtraction from wrapping on
    // short output.
    const std::string tail =
        out.substr(out.size() - std::min(out.size(), std::strlen(c.lastPrompt) + 1));
    EXPECT_NE(tail.find(c.lastPrompt), std::string::npos) << out;
    EXPECT_TRUE(WaitForClosingRequestLast());
}

// Each row adds one answer to the row before, in the order the program asks; a new prompt in the
// dialogue needs a row here and its answer in the later rows.
const EndCase kEnds[] = {
    {"AtSelection", {}, kSelect},
    {"AtClockMode", {{kSelect, "1"}}, kMode},
    {"AtTrigger", {{kSelect, "1"}, {kMode, "1"}}, kTrigger},
    {"AtFrequency", {{kSelect, "1"}, {kMode, "1"}, {kTrigger, "1"}}, kFrequency},
    {"AtDuty", {{kSelect, "1"}, {kMode, "1"}, {kTrigger, "1"}, {kFrequency, "5"}}, kDuty},
    {"AtPhase",
     {{kSelect, "1"}, {kMode, "1"}, {kTrigger, "1"}, {kFrequency, "5"}, {kDuty, "50"}},
     kPhase},
};

// The row's name becomes the test's suffix, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Prompts, ConsoleEndOfInput, ::testing::ValuesIn(kEnds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Nyx::ConsoleTesting
