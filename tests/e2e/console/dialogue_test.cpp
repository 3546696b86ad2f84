// The whole dialogue against a unit that behaves: what the console shows, and what reached the
// unit's controller registers.
#include <gtest/gtest.h>

#include "ConsoleWorld.h"

namespace Nyx::ConsoleTesting {
namespace {

using Writes = std::vector<std::pair<uint16_t, uint16_t>>;

class ConsoleDialogue : public ConsoleWorld {};

TEST_F(ConsoleDialogue, FastTransferControllerGetsFiveWritesThenTheClosingRequest) {
    StartUnit(Sim::Magic::NyxP);
    SelectFirstUnit();
    Answer({{kMode, "1"}, {kTrigger, "1"}, {kFrequency, "5.0"}, {kDuty, "50"}, {kPhase, "90"}});
    ASSERT_TRUE(app->Expect(kPressKey)) << app->Output();
    app->Send("k");
    EXPECT_EQ(app->WaitExit(), 0) << app->Output();

    std::string why;
    EXPECT_TRUE(LinesMatch(
        app->Output(),
        {"Connection Manager Test App",
         "Nyx SDK 1.8.10 sample program, provided as is, without warranty of any kind.",
         "Module: CM_USBLITE", "Module: CM_USBSS", "Module: CM_SERIAL", "Module: CM_ETH",
         "Scanning for Nyx Devices . . .", "Discovered 1 Nyx Systems: ", "  1) " + Port(),
         // Echo is off: the answer's line end is the user's, not the program's.
         std::string(kSelect) + "Connecting to Nyx System on port: " + Port(),
         "Found Synthesiser: Nyx4 : Four-channel synthesiser, 20 to 200 MHz",
         " FW Version: 1.0.80 *", " LF: 20MHz  UF: 200MHz  SC: 500MHz",
         "Found Controller: NyxP : Image controller with image table, USB and Ethernet",
         " FW Version: 1.0.80 *",
         "Output Internal Clock: Off (0), During Image (1) or Always (2) ? ",
         "Output Internal Trigger: Off (0), On (1) ? ", "Internal Clock Frequency (kHz) ? ",
         "Duty Cycle (%) ? ", "Clock Phase (deg) ? ", "Press a key..."},
        why))
        << why << "\n"
        << app->Output();

    // 5 kHz on the 100 MHz clock: D = 20000.
    EXPECT_EQ(ControllerWrites(),
              (Writes{{0x47, 7}, {0x36, 8}, {0x31, 20000}, {0x48, 10000}, {0x49, 5000}}));
    EXPECT_TRUE(WaitForClosingRequestLast());
}

struct PayloadCase {
    const char* name;
    uint16_t controller;
    const char* mode;
    const char* trigger;
    const char* kHz;
    const char* duty;
    const char* phase;
    Writes writes;
};

void PrintTo(const PayloadCase& c, std::ostream* os) {
    *os << c.name;
}

class ConsolePayloads : public ConsoleWorld, public ::testing::WithParamInterface<PayloadCase> {};

TEST_P(ConsolePayloads, RegistersReceiveTheAnswersAsWords) {
    const PayloadCase& c = GetParam();
    StartUnit(c.controller);
    SelectFirstUnit();
    Answer({{kMode, c.mode},
            {kTrigger, c.trigger},
            {kFrequency, c.kHz},
            {kDuty, c.duty},
            {kPhase, c.phase}});
    ASSERT_TRUE(app->Expect(kPressKey)) << app->Output();
    app->Send("\n");
    EXPECT_EQ(app->WaitExit(), 0) << app->Output();
    EXPECT_EQ(ControllerWrites(), c.writes);
    EXPECT_EQ(app->Output().find("failed"), std::string::npos) << app->Output();
}

const PayloadCase kPayloads[] = {
    // Just under 5 kHz the 1 MHz clock divides: D = 204; the speed register says slow.
    {"JustBelowFastClock",
     Sim::Magic::NyxP,
     "1",
     "1",
     "4.9",
     "50",
     "90",
     {{0x47, 7}, {0x36, 0}, {0x31, 204}, {0x48, 102}, {0x49, 51}}},
    // D = 1000 on the slow clock; Always without trigger is 1.
    {"SlowClockDividerOf1000",
     Sim::Magic::NyxP,
     "2",
     "0",
     "1",
     "50",
     "90",
     {{0x47, 1}, {0x36, 0}, {0x31, 1000}, {0x48, 500}, {0x49, 250}}},
    // D = 1000 on the fast clock; trigger alone is 4.
    {"FastClockDividerOf1000",
     Sim::Magic::NyxP,
     "0",
     "1",
     "100",
     "50",
     "90",
     {{0x47, 4}, {0x36, 8}, {0x31, 1000}, {0x48, 500}, {0x49, 250}}},
    // No FastTransfer: four writes, the 1 MHz clock even at 5 kHz; a negative mode is off.
    {"ControllerWithoutFastTransfer",
     Sim::Magic::NyxC,
     "-3",
     "0",
     "5",
     "50",
     "90",
     {{0x47, 0}, {0x31, 200}, {0x48, 100}, {0x49, 50}}},
    // D = 100000 goes out as its low 16 bits; duty and phase use the whole divider and are
    // then cut to 16 bits themselves (200000 -> 0x0D40).
    {"DividerBeyond16Bits",
     Sim::Magic::NyxP,
     "1",
     "0",
     "0.01",
     "200",
     "90",
     {{0x47, 3}, {0x36, 0}, {0x31, 34464}, {0x48, 3392}, {0x49, 25000}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ConsolePayloads, ::testing::ValuesIn(kPayloads),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConsoleDialogue, SelectionTakesOneLineAndAsksAgainOncePerRefusedLine) {
    StartUnit();
    StartApp();
    ASSERT_TRUE(app->Expect("  1) " + Port() + "\n"));
    // A long line of letters, 0 and 2 (beyond the list) are refused with one prompt each; a
    // blank line is passed over; " 12" selects unit 1 by its first non-blank character, and the
    // rest of its line goes with it.
    app->Send(std::string(3000, 'x') + "\n0\n   \n2\n 12\n");
    ASSERT_TRUE(app->Expect("Connecting to Nyx System on port: " + Port() + "\n"))
        << app->Output();
    const std::string out = app->Output();
    std::size_t prompts = 0;
    for (auto at = out.find(kSelect); at != std::string::npos; at = out.find(kSelect, at + 1))
        ++prompts;
    EXPECT_EQ(prompts, 4u) << out;
    ASSERT_TRUE(app->Expect(kMode)) << app->Output();
    app->Send("2\n0\n");
    Answer({{kFrequency, "1"}, {kDuty, "50"}, {kPhase, "90"}});
    ASSERT_TRUE(app->Expect(kPressKey));
    app->Send(" ");
    EXPECT_EQ(app->WaitExit(), 0) << app->Output();
    EXPECT_EQ(ControllerWrites(),
              (Writes{{0x47, 1}, {0x36, 0}, {0x31, 1000}, {0x48, 500}, {0x49, 250}}));
}

TEST_F(ConsoleDialogue, AnswersThatAreNotAcceptedAreAskedAgain) {
    StartUnit();
    SelectFirstUnit();
    // Not a number, above the range, and (for the frequency) not above zero.
    Answer({{kMode, "abc"},
            {kMode, "3"},
            {kMode, "1"},
            {kTrigger, "2"},
            {kTrigger, "on"},
            {kTrigger, "0"},
            {kFrequency, "0"},
            {kFrequency, "-1"},
            {kFrequency, "fast"},
            {kFrequency, "1"},
            {kDuty, "half"},
            {kDuty, "50"},
            {kPhase, "99999999999"},
            {kPhase, "90"}});
    ASSERT_TRUE(app->Expect(kPressKey)) << app->Output();
    app->Send("\n");
    EXPECT_EQ(app->WaitExit(), 0) << app->Output();
    EXPECT_EQ(ControllerWrites(),
              (Writes{{0x47, 3}, {0x36, 0}, {0x31, 1000}, {0x48, 500}, {0x49, 250}}));
}

TEST_F(ConsoleDialogue, AnswersFromAPipeRunTheWholeDialogue) {
    StartUnit();
    // Standard input is not a terminal: its end is the key.
    StartApp(std::string("1\n2\n1\n5\n50\n90\n"));
    ASSERT_TRUE(app->Expect(kPressKey)) << app->Output();
    EXPECT_EQ(app->WaitExit(), 0) << app->Output();
    EXPECT_EQ(ControllerWrites(),
              (Writes{{0x47, 5}, {0x36, 8}, {0x31, 20000}, {0x48, 10000}, {0x49, 5000}}));
    EXPECT_TRUE(WaitForClosingRequestLast());
}

}  // namespace
}  // namespace Nyx::ConsoleTesting
