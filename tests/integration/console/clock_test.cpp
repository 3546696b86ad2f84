// The console's clock-output arithmetic on identified units and its register write against the
// simulated unit's answers.
#include <gtest/gtest.h>

#include "ClockOutput.h"
#include "RegisterWrite.h"
#include "common/UnitOnLink.h"
#include "nyx/connection/NyxSystem.h"

namespace Nyx::Testing {
namespace {

using namespace std::chrono_literals;
using Sim::Fault;
using Writes = std::vector<std::pair<uint16_t, uint16_t>>;

struct ClockCase {
    const char* name;
    uint16_t controller;
    App::ClockAnswers answers;
    Writes writes;
};

void PrintTo(const ClockCase& c, std::ostream* os) {
    *os << c.name;
}

class ClockArithmetic : public UnitOnLink, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(ClockArithmetic, AnswersBecomeTheseRegisterWrites) {
    const ClockCase& c = GetParam();
    unit.SetMagic(Sim::Board::Controller, c.controller);
    NyxSystem system(&cm, "link");
    ASSERT_TRUE(system.Initialise());
    Writes got;
    for (const auto& w : App::ClockOutputWrites(system, c.answers))
        got.emplace_back(w.reg, w.value);
    EXPECT_EQ(got, c.writes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClockArithmetic,
    ::testing::Values(
        // 5 kHz on the 100 MHz clock: D = 20000.
        ClockCase{"FastClockAtFiveKiloHertz",
                  Sim::Magic::NyxP,
                  {1, 1, 5.0, 50, 90},
                  {{0x47, 7}, {0x36, 8}, {0x31, 20000}, {0x48, 10000}, {0x49, 5000}}},
        // Just under 5 kHz the 1 MHz clock divides: D = 204.
        ClockCase{"JustBelowFastClock",
                  Sim::Magic::NyxP,
                  {1, 1, 4.9, 50, 90},
                  {{0x47, 7}, {0x36, 0}, {0x31, 204}, {0x48, 102}, {0x49, 51}}},
        ClockCase{"AlwaysWithoutTrigger",
                  Sim::Magic::NyxP,
                  {2, 0, 1.0, 50, 90},
                  {{0x47, 1}, {0x36, 0}, {0x31, 1000}, {0x48, 500}, {0x49, 250}}},
        ClockCase{"TriggerAlone",
                  Sim::Magic::NyxP,
                  {0, 1, 100.0, 50, 90},
                  {{0x47, 4}, {0x36, 8}, {0x31, 1000}, {0x48, 500}, {0x49, 250}}},
        // No FastTransfer: no speed register, the 1 MHz clock even at 5 kHz; negative mode off.
        ClockCase{"ControllerWithoutFastTransfer",
                  Sim::Magic::NyxC,
                  {-3, 0, 5.0, 50, 90},
                  {{0x47, 0}, {0x31, 200}, {0x48, 100}, {0x49, 50}}},
        // D = 100000 goes out as its low 16 bits; duty and phase use the whole divider and are
        // then cut to 16 bits themselves.
        ClockCase{"DividerBeyond16Bits",
                  Sim::Magic::NyxP,
                  {1, 0, 0.01, 200, 90},
                  {{0x47, 3}, {0x36, 0}, {0x31, 34464}, {0x48, 3392}, {0x49, 25000}}}),
    [](const ::testing::TestParamInfo<ClockCase>& info) { return std::string(info.param.name); });

struct WriteCase {
    const char* name;
    std::optional<Fault> fault;
    App::WriteOutcome outcome;
};

void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.name;
}

class RegisterWrites : public UnitOnLink, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(RegisterWrites, OutcomeFollowsTheUnitsAnswer) {
    const WriteCase& c = GetParam();
    // Only the unanswered case waits for the receive time-out; it is short there.
    if (c.fault && c.fault->silent) UseShortTimeouts();
    if (c.fault) unit.Inject(*c.fault);
    EXPECT_EQ(App::WriteControllerRegister(cm, 0x49, 0xBEEF), c.outcome);
    const auto sent = unit.Log().Matching(17, 0x49);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].read);
    EXPECT_EQ(sent[0].payload, (Sim::Bytes{0xEF, 0xBE}));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RegisterWrites,
    ::testing::Values(WriteCase{"Acknowledged", std::nullopt, App::WriteOutcome::Done},
                      WriteCase{"Refused", Fault::Refused(), App::WriteOutcome::Refused},
                      WriteCase{"ErrorFlag", Fault::ErrorFlag(), App::WriteOutcome::Refused},
                      WriteCase{"Damaged", Fault::BadCrc(), App::WriteOutcome::BadReply},
                      WriteCase{"Silent", Fault::NoReply(), App::WriteOutcome::NoReply}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST_F(RegisterWrites, ClosedConnectionIsNotConnected) {
    cm.Disconnect();
    EXPECT_EQ(App::WriteControllerRegister(cm, 0x47, 1), App::WriteOutcome::NotConnected);
    EXPECT_FALSE(App::Describe(App::WriteOutcome::NotConnected).empty());
    EXPECT_TRUE(App::Describe(App::WriteOutcome::Done).empty());
}

}  // namespace
}  // namespace Nyx::Testing
