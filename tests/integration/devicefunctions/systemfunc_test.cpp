/*
 * Checks how SystemFunc turns calls into register writes and replies into events, using a
 * simulated unit whose request log and memory are inspected afterwards. Readbacks are
 * asynchronous: a call queues a request, and the converted value arrives later in the fixture's
 * event recorder. Setters are judged by the address and bytes the unit logged. The start-up
 * configuration is the longest path: the magic number is read first, two script files are stored
 * if the firmware runs them, and a block of sixteen words is written. The tests rely on requests
 * reaching the unit in the order sent, so a later exchange proves that nothing earlier is still to
 * come.
 */
#include <gtest/gtest.h>

#include <memory>

#include "devicefunctions/DeviceWorld.h"
#include "nyx/device/SystemFunc.h"
#include "nyx/types/Conversions.h"

namespace Nyx::Testing {
namespace {

using namespace std::chrono_literals;
namespace Control = Sim::Control;

// The first three constants are function codes; the last is the address within function 7 at which
// the start-up block is written.
constexpr int kSystemClock = 0;
constexpr int kReadback15 = 15;
constexpr int kRegisters = 7;
constexpr uint16_t kStartupBlock = 192;

// Base of the tests here. Building the object sends nothing, so a test can count log entries from
// zero without clearing the log first.
class SystemFuncTest : public DeviceWorld {
  protected:
    void SetUp() override {
        // The base prepares the system that the object is built on, so it has to run first.
        DeviceWorld::SetUp();
        sf = std::make_unique<SystemFunc>(sys);
        // Covers event codes 0 to 5, the same six that the readback table goes through.
        for (int e = 0; e < 6; ++e) sf->Subscribe(e, &events);
    }
    void TearDown() override {
        // Released while the system it was built on still exists.
        sf.reset();
        DeviceWorld::TearDown();
    }
    // The words of the last start-up block the unit received.
    std::vector<uint16_t> BlockWords() const {
        const auto w = Writes(kRegisters, kStartupBlock);
        std::vector<uint16_t> out;
        // An empty result means no block arrived. Callers assert a size of 16 before indexing,
        // which turns that into a clear failure.
        if (w.empty()) return out;
        const auto& p = w.back().payload;
        // Joins bytes into words, low byte first: 0x00, 0xFF becomes 0xFF00. Testing i + 1 keeps
        // an odd last byte from being read past the end, and it cannot wrap on an empty payload as
        // size minus one would.
        for (std::size_t i = 0; i + 1 < p.size(); i += 2)
            out.push_back(static_cast<uint16_t>(p[i] | (p[i + 1] << 8)));
        return out;
    }

    // Declared before the object, so it is destroyed after the object that points to it.
    DeviceEventRecorder events;
    std::unique_ptr<SystemFunc> sf;
};

// One readback: the word placed in the unit, the call that asks for it and the event expected.
// Just one of the two optional results is set, and which one it is also says what form the event
// takes.
struct ReadbackCase {
    const char* name;
    int fc;
    uint16_t addr;
    uint16_t raw;
    std::function<bool(SystemFunc&)> request;
    int event;
    std::optional<int> asInt;
    std::optional<double> asDouble;
};
// Gives the test framework a readable name to print in place of the struct's bytes.
void PrintTo(const ReadbackCase& c, std::ostream* os) {
    *os << c.name;
}

class SystemFuncReadbackTest : public SystemFuncTest,
                               public ::testing::WithParamInterface<ReadbackCase> {};

TEST_P(SystemFuncReadbackTest, RaisesTheConvertedValue) {
    const ReadbackCase& c = GetParam();
    unit.SetWord(c.fc, c.addr, c.raw);
    ASSERT_TRUE(c.request(*sf));
    ASSERT_TRUE(events.WaitCount(c.event, 1));
    const auto e = events.Of(c.event).at(0);
    // Whole-number results travel in the event's parameter and leave the value empty; fractional
    // ones travel in the value. Checking for the empty value catches an event raised in the wrong
    // form.
    if (c.asInt) {
        EXPECT_FALSE(e.value.has_value());
        EXPECT_EQ(e.param, *c.asInt);
    } else {
        ASSERT_TRUE(e.value.has_value());
        EXPECT_DOUBLE_EQ(*e.value, *c.asDouble);
    }
    const auto reads = unit.Log().Matching(c.fc, c.addr);
    // The log is checked too, since a right value could also come from a read of the wrong length;
    // one word of two bytes is expected.
    ASSERT_FALSE(reads.empty());
    EXPECT_TRUE(reads[0].read);
    EXPECT_EQ(reads[0].len, 2);
}

// Function 0 address 1 counts steps of 20000, so 3 gives 60000. Address 2 keeps the low byte:
// 0x1FF gives 0xFF. At address 0 bit 1 is dropped, and bit 3 survives if bit 2 is clear: 0x0F
// gives 0x05, while 0x0B gives 0x09. Function 15 holds signed eighths: 0xFFF8 is -8, so -1.0, and
// 0x0014 is 20, so 2.5.
INSTANTIATE_TEST_SUITE_P(
    , SystemFuncReadbackTest,
    ::testing::Values(
        ReadbackCase{"Register48", kRegisters, 48, 0xBEEF,
                     [](SystemFunc& s) { return s.RequestRegister48(false); }, 0, 0xBEEF, {}},
        ReadbackCase{"Function0Address1", kSystemClock, 1, 3,
                     [](SystemFunc& s) { return s.RequestFunction0Address1(); }, 1, {}, 60000.0},
        ReadbackCase{"Function0Address2HighByteDropped", kSystemClock, 2, 0x1FF,
                     [](SystemFunc& s) { return s.RequestFunction0Address2(); }, 2, 0xFF, {}},
        ReadbackCase{"Function0Address0Bit2ClearsBit3", kSystemClock, 0, 0x0F,
                     [](SystemFunc& s) { return s.RequestFunction0Address0(); }, 3, 0x05, {}},
        ReadbackCase{"Function0Address0Bit3Kept", kSystemClock, 0, 0x0B,
                     [](SystemFunc& s) { return s.RequestFunction0Address0(); }, 3, 0x09, {}},
        ReadbackCase{"Function15Address0Negative", kReadback15, 0, 0xFFF8,
                     [](SystemFunc& s) { return s.RequestFunction15(0); }, 4, {}, -1.0},
        ReadbackCase{"Function15Address1", kReadback15, 1, 0x0014,
                     [](SystemFunc& s) { return s.RequestFunction15(1); }, 5, {}, 2.5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SystemFuncTest, Register48IsClearedAfterItsReadWhenAsked) {
    unit.SetWord(kRegisters, 48, 77);
    ASSERT_TRUE(sf->RequestRegister48(true));
    ASSERT_TRUE(events.WaitCount(SystemFuncEvent::Register48Read, 1));
    EXPECT_EQ(events.Of(SystemFuncEvent::Register48Read)[0].param, 77);
    // The event shows that the read was answered, not that the clearing write has reached the
    // unit, so that write is waited for on its own.
    ASSERT_TRUE(WaitRequest([](const Sim::Request& r) { return r.fc == 7 && r.addr == 48 && !r.read; }));
    const auto log = unit.Log().Matching(kRegisters, 48);
    // The order is the point: were the zero written first, the read would return 0 and the 77
    // would be lost.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].read);
    EXPECT_EQ(log[1].payload, (Bytes{0, 0}));
    EXPECT_EQ(unit.Word(kRegisters, 48), 0);
}

// Readbacks queued back to back each reach their own event, whatever order they end in.
TEST_F(SystemFuncTest, QueuedReadbacksEachRaiseTheirOwnEvent) {
    // Eighths again: 8 reads as 1.0 and 16 as 2.0, so values given to the wrong event would be
    // seen.
    unit.SetWord(kReadback15, 0, 8);
    unit.SetWord(kReadback15, 1, 16);
    // Holds back the first reply until the second goes out, so matching replies to requests by
    // arrival alone is put to the test.
    unit.Inject(Sim::Fault::MergeWithNext().At(kReadback15, 0));
    ASSERT_TRUE(sf->RequestFunction15(0));
    ASSERT_TRUE(sf->RequestFunction15(1));
    ASSERT_TRUE(events.WaitCount(-1, 2));
    EXPECT_DOUBLE_EQ(*events.Of(SystemFuncEvent::Function15Address0Read).at(0).value, 1.0);
    EXPECT_DOUBLE_EQ(*events.Of(SystemFuncEvent::Function15Address1Read).at(0).value, 2.0);
}

// Only a good reply of two bytes or more gives a value (its first word). A refused or flagged
// one gives none, whatever it carries, nor does one that went unanswered, came back damaged or
// short: each such readback raises nothing and says why in one log line.
TEST_F(SystemFuncTest, ReadbackEventsFollowTheReply) {
    // A refusal that still carries two bytes. It has the length of a good reply, so the status has
    // to be what rules it out.
    const auto refusedWithBytes = [] {
        Sim::Fault f = Sim::Fault::Refused();
        f.padBy = 2;  // 0xA5A5 where the value would be
        return f;
    };
    struct Case {
        const char* name;
        Sim::Fault fault;
        const char* fault_text;  // the log line's reason; none when a value comes
    } const cases[] = {
        {"two bytes more", Sim::Fault::Padded(2), nullptr},
        {"error flag, with the bytes", Sim::Fault::ErrorFlag(), "carried the error flag"},
        {"refused, with two bytes", refusedWithBytes(), "was refused"},
        {"refused, without the bytes", Sim::Fault::Refused(), "was refused"},
        {"no reply", Sim::Fault::NoReply(), "did not come"},
        {"one byte", Sim::Fault::Truncated(1), "carried fewer bytes than asked for"},
        {"bad CRC", Sim::Fault::BadCrc(), "came back corrupted"},
    };
    unit.SetWord(kReadback15, 0, 8);
    unit.SetWord(kReadback15, 1, 16);
    // Raised before every filler exchange, so each one has an address of its own and is not the
    // same request as the one before.
    uint16_t apart = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.Clear();
        // A new capture per case, so a line left by an earlier fault cannot be counted here.
        LogCapture log;
        // An exchange of another kind first: while an earlier request still waits, the
        // connection takes a reply to the same request as the last one answered for a repeat.
        cm.SendMsgBlocking(HostReport(17, 0x80, ++apart));
        Sim::Fault f = c.fault;
        unit.Inject(f.At(kReadback15, 0));
        ASSERT_TRUE(sf->RequestFunction15(0));
        // A readback queued after it: the first one's outcome came before this one's, and
        // any value it left is raised first.
        ASSERT_TRUE(sf->RequestFunction15(1));
        ASSERT_TRUE(events.WaitCount(SystemFuncEvent::Function15Address1Read, 1));
        const auto first = events.Of(SystemFuncEvent::Function15Address0Read);
        // One event for the padded reply, whose extra bytes are ignored, and none for the six
        // others.
        ASSERT_EQ(first.size(), c.fault_text == nullptr ? 1u : 0u);
        if (c.fault_text == nullptr) {
            EXPECT_DOUBLE_EQ(*first[0].value, 1.0);
        }
        std::size_t said = 0;
        for (const std::string& line : log.Lines()) {
            // Picks out the lines about the faulted readback; the second readback and the
            // connection may log on their own account.
            if (line.find("SystemFunc: readback function 15 address 0") == std::string::npos)
                continue;
            ++said;
            if (c.fault_text != nullptr) {
                EXPECT_NE(line.find(c.fault_text), std::string::npos) << line;
            }
        }
        // Silence on success is checked as well as the single line on failure.
        EXPECT_EQ(said, c.fault_text == nullptr ? 0u : 1u);
    }
}

// Each setter must produce exactly one write, with the function code, address and bytes given in
// the table.
TEST_F(SystemFuncTest, SettersWriteWhatTheUnitExpects) {
    struct Case {
        const char* name;
        std::function<bool(SystemFunc&)> call;
        int fc;
        uint16_t addr;
        Bytes payload;
    };
    // In function 5 the address is the mask of the bits written: 1, 2, and 48 for bits 4 and 5
    // together. Bit 0 is written as given, but bits 1, 4 and 5 are inverted, so switching them on
    // writes 0. Frequencies become whole 20 kHz steps: 1000.9 kHz is 50.045, cut to 50. The value
    // 2e7 kHz would be 1,000,000 steps and is held at 0xFFFF, while -40 kHz is held at 0.
    const Case cases[] = {
        {"register 19", [](SystemFunc& s) { return s.SetRegister19(); }, 7, 19, {1, 0}},
        {"control bit 0 on", [](SystemFunc& s) { return s.SetControlBit0(true); }, 5, 1, {1, 0}},
        {"control bit 0 off", [](SystemFunc& s) { return s.SetControlBit0(false); }, 5, 1, {0, 0}},
        {"control bit 1 on", [](SystemFunc& s) { return s.SetControlBit1(true); }, 5, 2, {0, 0}},
        {"control bit 1 off", [](SystemFunc& s) { return s.SetControlBit1(false); }, 5, 2, {2, 0}},
        {"bits 4 and 5 on", [](SystemFunc& s) { return s.SetControlBits4And5(true, true); }, 5,
         48, {0, 0}},
        {"bit 4 off", [](SystemFunc& s) { return s.SetControlBits4And5(false, true); }, 5, 48,
         {0x10, 0}},
        {"bits 4 and 5 off", [](SystemFunc& s) { return s.SetControlBits4And5(false, false); },
         5, 48, {0x30, 0}},
        {"function 0 frequency", [](SystemFunc& s) { return s.SetFunction0Frequency(3, kHz(1000.9)); },
         0, 3, {50, 0}},
        // 250 MHz in 20 kHz steps, not 250000 kHz first cut to 16 bits.
        {"function 0 frequency above 16 bits",
         [](SystemFunc& s) { return s.SetFunction0Frequency(0, kHz(250000)); }, 0, 0,
         Sim::Le16(12500)},
        {"function 0 frequency clamped",
         [](SystemFunc& s) { return s.SetFunction0Frequency(0, kHz(2e7)); }, 0, 0,
         Sim::Le16(0xFFFF)},
        {"function 0 frequency negative",
         [](SystemFunc& s) { return s.SetFunction0Frequency(1, kHz(-40)); }, 0, 1, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for every case, so the size of 1 below refers to this call alone.
        unit.Log().Clear();
        ASSERT_TRUE(c.call(*sf));
        ASSERT_TRUE(unit.Log().WaitFor(1, 5s));
        const auto log = unit.Log().Snapshot();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_FALSE(log[0].read);
        EXPECT_EQ(log[0].fc, c.fc);
        EXPECT_EQ(log[0].addr, c.addr);
        EXPECT_EQ(log[0].payload, c.payload);
    }
}

// Register 18 takes the duration divided by ten, 1234 giving 123, or 0 when it is disabled.
// Register 20 takes the low 16 bits of its argument whether or not the first is enabled: 0x12345
// becomes 0x2345 and -1 becomes 0xFFFF.
TEST_F(SystemFuncTest, Registers18And20) {
    ASSERT_TRUE(sf->SetRegisters18And20(true, 1234, 0x12345));
    ASSERT_TRUE(sf->SetRegisters18And20(false, 1234, -1));
    ASSERT_TRUE(unit.Log().WaitFor(4, 5s));
    const auto log = unit.Log().Snapshot();
    ASSERT_EQ(log.size(), 4u);
    // Register 18 is written before register 20 in each call, so entries 0 and 1 belong to the
    // first call and 2 and 3 to the second.
    EXPECT_EQ(log[0].addr, 18);
    EXPECT_EQ(log[0].payload, Sim::Le16(123));
    EXPECT_EQ(log[1].addr, 20);
    EXPECT_EQ(log[1].payload, Sim::Le16(0x2345));
    EXPECT_EQ(log[2].payload, Sim::Le16(0));
    EXPECT_EQ(log[3].payload, Sim::Le16(0xFFFF));
}

TEST_F(SystemFuncTest, NothingIsSentWithoutASynthesiserOrForAnUnknownIndex) {
    // Tried while a synthesiser is still identified, so that it is the index that gets these two
    // refused.
    EXPECT_FALSE(sf->RequestFunction15(2));
    EXPECT_FALSE(sf->RequestFunction15(-1));
    // Takes the identified synthesiser away; from here on the arguments are valid and the calls
    // must be refused for its absence.
    Identify("Nyx4", 60, false);
    EXPECT_FALSE(sf->SetRegister19());
    EXPECT_FALSE(sf->SetRegisters18And20(true, 10, 1));
    EXPECT_FALSE(sf->SetControlBit0(true));
    EXPECT_FALSE(sf->SetControlBit1(true));
    EXPECT_FALSE(sf->SetControlBits4And5(true, true));
    EXPECT_FALSE(sf->SetRegister13Bit3(1));
    EXPECT_FALSE(sf->SetFunction0Frequency(0, kHz(1000)));
    EXPECT_FALSE(sf->SetStartupConfiguration({}));
    EXPECT_FALSE(sf->RequestRegister48(true));
    EXPECT_FALSE(sf->RequestFunction0Address0());
    EXPECT_FALSE(sf->RequestFunction0Address1());
    EXPECT_FALSE(sf->RequestFunction0Address2());
    EXPECT_FALSE(sf->RequestFunction15(0));
    EXPECT_EQ(unit.Log().Size(), 0u);
}

// One change to a default configuration and the single word of the block it should give. The other
// fifteen words are not compared with the table, though word 0 is always checked against the magic
// number.
struct BlockCase {
    const char* name;
    std::function<void(SystemFunc::StartupConfiguration&)> set;
    std::size_t word;
    uint16_t expected;
    // The unit answers the magic-number read with 2 bytes more than asked.
    bool paddedMagic = false;
};
void PrintTo(const BlockCase& c, std::ostream* os) {
    *os << c.name;
}

class StartupBlockTest : public SystemFuncTest, public ::testing::WithParamInterface<BlockCase> {
  protected:
    // Revision 56 is one below the first that takes the scripts on this model, which keeps file
    // traffic out of these cases.
    void SetUp() override {
        SystemFuncTest::SetUp();
        // A model whose firmware runs no phase-accumulator scripts: the block alone goes out.
        Identify("Nyx4", 56);
    }
};

TEST_P(StartupBlockTest, PacksTheWord) {
    SystemFunc::StartupConfiguration c;
    GetParam().set(c);
    // Placed before the call, because the magic number is read at its start.
    if (GetParam().paddedMagic) unit.Inject(Sim::Fault::Padded(2).At(kRegisters, 0).Always());
    ASSERT_TRUE(sf->SetStartupConfiguration(c));
    ASSERT_TRUE(WaitRequest([](const Sim::Request& r) { return r.fc == 7 && r.addr == 192; }));
    const auto words = BlockWords();
    // Checked first, so that the lookups below cannot run past the end when no block was sent.
    ASSERT_EQ(words.size(), 16u);
    // Word 0 repeats what the unit holds at address 0 of function 7, so the block carries the
    // number of the model it is sent to.
    EXPECT_EQ(words[0], unit.Word(kRegisters, 0)) << "magic";
    EXPECT_EQ(words.at(GetParam().word), GetParam().expected);
}

using Cfg = SystemFunc::StartupConfiguration;
// Percentages scale to 255 and are cut: 50 gives 127.5, so 127. Word 11 does not copy its fields
// straight: Word11Bit1 at 1 and Word11Bit2 at 0 give 0x1D, with bit 1 clear and bit 2 set. Nibbles
// keep four bits each, so 0x1F, 2 and 0xF3 pack to 0x032F. Register 18's duration is divided by
// ten and cut to ten bits: 12345 gives 1234, then 210. Selector codes are not plain offsets: for
// SelectorC, 9 gives 1 and 21 gives 17, while unknown numbers give 0.
INSTANTIATE_TEST_SUITE_P(
    , StartupBlockTest,
    ::testing::Values(
        BlockCase{"FullPowerAndAmplitude", [](Cfg& c) { c.DDSPower = 100; c.AmplitudeA = 100; }, 1, 0xFF00},
        BlockCase{"NoPowerNoAmplitude", [](Cfg& c) { c.DDSPower = 0; c.AmplitudeA = 0; }, 1, 0x00FF},
        BlockCase{"HalfAmplitudeB", [](Cfg& c) { c.AmplitudeB = 50; }, 2, 127},
        BlockCase{"Frequency250MHz", [](Cfg& c) { c.Frequency = kHz(250000); }, 3, 12500},
        BlockCase{"Frequency1MHz", [](Cfg& c) { c.Frequency = kHz(1000); }, 3, 50},
        BlockCase{"FrequencyClampedWithRange",
                  [](Cfg& c) { c.Frequency = kHz(1e9); c.FrequencyRange = 7; }, 3, 0xFFFF},
        BlockCase{"PhaseAccumulatorClear", [](Cfg& c) { c.PhaseAccumulatorClear = true; }, 4, 1},
        BlockCase{"Source3AllBitsOff", [](Cfg& c) { c.AmplitudeSource = 3; }, 5, 0x0F80},
        BlockCase{"Source0AllBitsOn",
                  [](Cfg& c) {
                      // With source 0 and these four on, a single bit of word 5 remains set,
                      // 0x0040.
                      c.ControlBit0 = c.ControlBit1 = c.ControlBit4 = c.ControlBit5 = true;
                  },
                  5, 0x0040},
        BlockCase{"SourceOutOfRange",
                  [](Cfg& c) {
                      // One past the highest source used in this table. It must add nothing to the
                      // word and not spill into neighbouring bits.
                      c.AmplitudeSource = 4;
                      c.ControlBit1 = c.ControlBit4 = c.ControlBit5 = true;
                  },
                  5, 0},
        BlockCase{"Word6",
                  [](Cfg& c) { c.Word6Value = 0xAB; c.Word6Mode = 2; c.Word6Flag = 1; }, 6, 0x0DAB},
        BlockCase{"Word6UnknownMode", [](Cfg& c) { c.Word6Mode = 3; c.Word6Flag = 2; }, 6, 0},
        BlockCase{"Word11",
                  [](Cfg& c) { c.Word11Bit0 = true; c.Word11Bit1 = 1; c.Word11Bit2 = 0; c.Word11Bit3 = 1; c.Word11Bit4 = true; },
                  11, 0x1D},
        BlockCase{"Nibbles", [](Cfg& c) { c.Nibble0 = 0x1F; c.Nibble1 = 2; c.Nibble2 = 0xF3; }, 12, 0x032F},
        BlockCase{"Word13", [](Cfg& c) { c.Word13Value = 200; }, 13, 200},
        BlockCase{"Register18Duration",
                  [](Cfg& c) { c.Register18Enable = true; c.Register18Duration = 12345; c.Word14Flag = 1; },
                  14, 0x0800 | (1234 & 0x3FF)},
        BlockCase{"Register18Disabled", [](Cfg& c) { c.Register18Duration = 12345; }, 14, 0},
        BlockCase{"SelectorC8", [](Cfg& c) { c.SelectorC = 8; }, 15, 0},
        BlockCase{"SelectorC9", [](Cfg& c) { c.SelectorC = 9; }, 15, 0x0800},
        BlockCase{"SelectorsAll",
                  [](Cfg& c) { c.SelectorA = 19; c.SelectorB = 21; c.SelectorC = 21; }, 15,
                  (7 << 5) | (5 << 8) | (17 << 11)},
        BlockCase{"SelectorsUnknown",
                  [](Cfg& c) { c.SelectorA = 15; c.SelectorB = 4; c.SelectorC = 3; }, 15, 0},
        // Read by its leading bytes, as identification reads it.
        BlockCase{"PaddedMagic", [](Cfg&) {}, 0, Sim::Magic::Nyx4, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The start-up frequency is counted in 20 kHz steps of the whole frequency: 250 MHz is 12,500
// steps. Cutting 250,000 kHz to 16 bits before dividing would send 2,669 steps, a start-up at
// 53.38 MHz.
TEST_F(SystemFuncTest, StartupFrequencyIsNotWrappedToSixteenBitsOfKilohertz) {
    Identify("Nyx4", 56);
    // The wrong result worked out on purpose: 250000 less three times 65536 is 53392, and 53392 /
    // 20 is cut to 2669. The assertion below pins that number at compile time.
    constexpr uint16_t kWrapped = static_cast<uint16_t>(250000u) / 20;
    static_assert(kWrapped == 2669);
    SystemFunc::StartupConfiguration c;
    c.Frequency = kHz(250000);
    ASSERT_TRUE(sf->SetStartupConfiguration(c));
    ASSERT_TRUE(WaitRequest([](const Sim::Request& r) { return r.fc == 7 && r.addr == 192; }));
    const auto words = BlockWords();
    ASSERT_EQ(words.size(), 16u);
    // Implied by the next check, but it makes a failure say which mistake came back.
    EXPECT_NE(words[3], kWrapped);
    EXPECT_EQ(words[3], 12500);
}

TEST_F(SystemFuncTest, StartupBlockCarriesThePhaseWords) {
    Identify("Nyx4", 56);
    SystemFunc::StartupConfiguration c;
    // Covers zero, a quarter turn, a half turn and a negative angle, with a different angle in
    // each of the four slots so that swapped words are noticed.
    c.Phase = {Degrees(0), Degrees(90), Degrees(180), Degrees(-90)};
    ASSERT_TRUE(sf->SetStartupConfiguration(c));
    ASSERT_TRUE(WaitRequest([](const Sim::Request& r) { return r.fc == 7 && r.addr == 192; }));
    const auto words = BlockWords();
    ASSERT_EQ(words.size(), 16u);
    // Words 7 to 10 carry phases 0 to 3. The expected words come from the same conversion that
    // other code can call, so this checks the placing and not the conversion itself.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(words[7 + i], PhaseToWord(sys, c.Phase[i])) << i;
    // Guards the loop above: if the conversion returned 0 for every angle, an empty block would
    // pass it. Word 8 is the 90 degree phase and cannot be 0.
    EXPECT_NE(words[8], 0);
}

// The magic number is the good reply's leading two bytes, as the file system's readers compare
// it: a refused, flagged, missing or shorter reply holds no magic number.
TEST_F(SystemFuncTest, StartupBlockIsNotSentWithoutTheMagicNumber) {
    // One of the faults is a missing reply, which has to run into its time-out.
    UseShortTimeouts();
    for (auto f : {Sim::Fault::Refused(), Sim::Fault::ErrorFlag(), Sim::Fault::NoReply(),
                   Sim::Fault::Truncated(1)}) {
        // Address 0 of function 7 is where the magic number is read, so the call fails before it
        // has anything to put in word 0.
        unit.Inject(f.At(kRegisters, 0));
        EXPECT_FALSE(sf->SetStartupConfiguration({}));
    }
    // A completed exchange behind the four refused calls. A block queued by one of them would have
    // reached the unit before it, so an empty list is then conclusive.
    ASSERT_TRUE(sys.GetConnection()->SendMsgBlocking(HostReport(kReadback15, 0x80, 1)).Done());
    EXPECT_TRUE(Writes(kRegisters, kStartupBlock).empty());
}

}  // namespace
}  // namespace Nyx::Testing

namespace Nyx::Testing {
namespace {

// The change takes two writes: the mask 0x0008 to address 31, then the new bits to register 13.
// The unit alters just the masked bit, so the other fifteen survive without the register being
// read first. The argument is not a plain boolean: 1 sets the bit and 2 clears it.
TEST_F(SystemFuncTest, Register13Bit3IsAMaskedWrite) {
    // Every bit but bit 3 is set, so a write that ignored the mask would wipe the others and show
    // at once.
    unit.SetWord(kRegisters, 13, 0xFFF7);
    ASSERT_TRUE(sf->SetRegister13Bit3(1));
    ASSERT_TRUE(unit.Log().WaitFor(2, 5s));
    EXPECT_EQ(unit.Word(kRegisters, 13), 0xFFFF);
    ASSERT_TRUE(sf->SetRegister13Bit3(2));
    // The log is not cleared between the calls, so the total waited for is 4 and not 2.
    ASSERT_TRUE(unit.Log().WaitFor(4, 5s));
    EXPECT_EQ(unit.Word(kRegisters, 13), 0xFFF7);
    const auto log = unit.Log().Snapshot();
    ASSERT_EQ(log.size(), 4u);
    // Entries 0 and 2 are the mask writes, and the entry after each is the write to register 13.
    // In the opposite order the value would go out under whatever mask was set before.
    for (std::size_t i : {0u, 2u}) {
        EXPECT_EQ(log[i].addr, 31);
        EXPECT_EQ(log[i].payload, Sim::Le16(0x0008));
        EXPECT_EQ(log[i + 1].addr, 13);
    }
    EXPECT_EQ(log[1].payload, Sim::Le16(0x0008));
    EXPECT_EQ(log[3].payload, Sim::Le16(0));
}

// The two phase-accumulator scripts as the unit's file table and files hold them.
class PhaseScriptTest : public SystemFuncTest {
  protected:
    // A script as found in the unit: its table entry, with address and default flag, and its
    // contents.
    struct Held {
        Sim::FileEntry entry;
        Bytes body;  // after the magic number
    };
    // Reads the table and the files from the unit's own memory and not from the host's copy, so it
    // shows what was really stored. It returns every match, which lets the tests assert that no
    // second copy was left behind.
    std::vector<Held> Scripts(const std::string& name) const {
        std::vector<Held> out;
        for (const auto& e : Sim::ReadFileTable(unit)) {
            // Type 3 is the type the scripts are stored under. Both names are brought to eight
            // characters, so padding does not affect the comparison.
            if (e.type != 3 || Name8(e.name) != Name8(name)) continue;
            const Bytes file = Sim::EepromRead(unit, 0, e.address, e.length);
            // An entry's length includes the two bytes of the magic number, which are skipped
            // here. A matching file must therefore be at least two bytes long.
            out.push_back({e, Bytes(file.begin() + 2, file.end())});
        }
        return out;
    }
    // Pads with zero bytes or cuts to eight: "other" gains three zeros, while "pacc_clr" fits
    // exactly.
    static std::string Name8(std::string s) {
        s.resize(8, '\0');
        return s;
    }
    // Counts writes with function code 2, the one that carries changes to the EEPROM. Zero means
    // that neither files nor table were touched.
    std::size_t EepromWrites() const { return Writes(2).size(); }
};

TEST_F(PhaseScriptTest, FirmwareThatRunsThemGetsBothWithTheChosenDefault) {
    struct Case {
        const char* model;
        int revision;
        bool scripts;
    };
    // The first revision that takes the scripts depends on the model: 57 for Nyx4, 68 for Nyx4b
    // and Nyx4c. Both sides of each limit are tried. Nyx2 takes none, even at revision 200, so a
    // comparison of revisions alone would not do.
    const Case cases[] = {{"Nyx4", 56, false},  {"Nyx4", 57, true},  {"Nyx4b", 67, false},
                          {"Nyx4b", 68, true},  {"Nyx4c", 68, true}, {"Nyx4c", 67, false},
                          {"Nyx2", 200, false}};
    for (const Case& c : cases) {
        for (bool clear : {true, false}) {
            SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.revision) +
                         (clear ? " clear" : " no clear"));
            // Starts each round with an empty file table, so that scripts from the previous round
            // cannot satisfy the checks.
            Install({}, c.model, c.revision);
            SystemFunc::StartupConfiguration cfg;
            cfg.PhaseAccumulatorClear = clear;
            ASSERT_TRUE(sf->SetStartupConfiguration(cfg));
            ASSERT_TRUE(WaitRequest([](const Sim::Request& r) { return r.fc == 7 && r.addr == 192; }));
            if (!c.scripts) {
                // Older firmware still gets its block, as the wait above has shown, but no file is
                // written.
                EXPECT_EQ(EepromWrites(), 0u);
                continue;
            }
            const auto withClear = Scripts("pacc_clr");
            const auto without = Scripts("paccnclr");
            ASSERT_EQ(withClear.size(), 1u);
            ASSERT_EQ(without.size(), 1u);
            // Both scripts are stored whichever is wanted; their bodies differ in the middle byte.
            EXPECT_EQ(withClear[0].body, (Bytes{0x02, 0x20, 0x00}));
            EXPECT_EQ(without[0].body, (Bytes{0x02, 0x00, 0x00}));
            // Exactly one of the pair is the default, and the configuration's setting decides
            // which. Neither or both would leave the unit's start-up behaviour out of step with
            // the block.
            EXPECT_EQ(withClear[0].entry.isDefault, clear);
            EXPECT_EQ(without[0].entry.isDefault, !clear);
            // The kit's copy of the table is the unit's.
            EXPECT_EQ(FileSystemTableReader(sys).Read().GetCount(),
                      sys.GetSynthesiser().GetFST().GetCount());
        }
    }
}

TEST_F(PhaseScriptTest, OldCopiesAreReplacedAndOtherScriptsKept) {
    // Each file takes five bytes, two of magic number and three of body, so the three lie end to
    // end at 1024, 1029 and 1034.
    Sim::WriteFile(unit, 1024, {0x02, 0x11, 0x11});
    Sim::WriteFile(unit, 1029, {0x02, 0x22, 0x22});
    Sim::WriteFile(unit, 1034, {0x02, 0x33, 0x33});
    Install({{3, 1024, 5, true, "pacc_clr"}, {3, 1029, 5, false, "paccnclr"},
             {3, 1034, 5, false, "other"}},
            "Nyx4", 57);
    // Left at its defaults, which ask for no clearing. The default flag therefore has to move from
    // "pacc_clr", where the old table has it, to "paccnclr".
    SystemFunc::StartupConfiguration cfg;
    ASSERT_TRUE(sf->SetStartupConfiguration(cfg));

    const auto withClear = Scripts("pacc_clr");
    const auto without = Scripts("paccnclr");
    // One copy of each name: the old ones were replaced, not joined by new ones.
    ASSERT_EQ(withClear.size(), 1u);
    ASSERT_EQ(without.size(), 1u);
    EXPECT_EQ(withClear[0].body, (Bytes{0x02, 0x20, 0x00}));
    EXPECT_FALSE(withClear[0].entry.isDefault);
    EXPECT_TRUE(without[0].entry.isDefault);
    // An unrelated script of the same type sits right behind the old pair, so a careless erase or
    // rewrite would damage it.
    const auto other = Scripts("other");
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].body, (Bytes{0x02, 0x33, 0x33}));
}

// A file table full in its slots and its file area, the two scripts in its first slots. The new
// pair may take the old copies' room: they are deleted first, once the table is known to take
// the pair there. Copies that already hold the scripts only change their default flags. When
// not even the old copies' room takes the pair and the copy wanted is not held, nothing at all
// is sent or erased, so the block and the default script stay in step.
TEST_F(PhaseScriptTest, FullTableTakesTheNewPairInTheOldCopiesRoom) {
    const Bytes clearBody{0x02, 0x20, 0x00};
    const Bytes noClearBody{0x02, 0x00, 0x00};
    const Bytes junk{0x02, 0x44, 0x44};
    const Bytes small{0x05};  // a file of 3 bytes: two of them hold less than one script
    // The three ways the call may end: both files written again, the default flags changed on
    // files left where they are, or nothing sent at all.
    enum class Outcome { StoredAnew, FlagsOnly, Refused };
    struct Case {
        const char* name;
        Bytes clearHeld;    // the body of "pacc_clr" in slot 0 (its default flag set)
        Bytes noClearHeld;  // the body of "paccnclr" in slot 1
        Outcome outcome;
    };
    // Room decides the last two cases. Two small files free 3 + 3 = 6 bytes, while the pair needs
    // 5 + 5 = 10. That is refused when the wanted copy is missing, but is no obstacle when it is
    // already held, for then the flags are enough.
    const Case cases[] = {
        {"old copies hold other bytes", junk, junk, Outcome::StoredAnew},
        {"only the other copy held", clearBody, junk, Outcome::StoredAnew},
        {"both copies held", clearBody, noClearBody, Outcome::FlagsOnly},
        {"old copies too small", small, small, Outcome::Refused},
        {"the copy wanted held, too little room", small, noClearBody, Outcome::FlagsOnly},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Sim::FileEntry> full;
        // The next free address. Each file added starts where the one before ended, so no gap is
        // left that could take a new script.
        uint32_t next = 1024;
        auto add = [&](uint8_t type, uint32_t length, bool isDefault, const char* name) {
            full.push_back({type, next, length, isDefault, name});
            next += length;
        };
        // Two bytes more than the body, for the magic number in front of it.
        add(3, static_cast<uint32_t>(c.clearHeld.size() + 2), true, "pacc_clr");
        add(3, static_cast<uint32_t>(c.noClearHeld.size() + 2), false, "paccnclr");
        // Thirty small files after the pair make 32, and the large one is the 33rd. It runs up to
        // 0x20000, which closes the file area as well as the slots.
        for (int i = 2; i < 32; ++i) add(15, 5, false, "user");
        add(15, 0x20000 - next, false, "big");
        Sim::WriteFile(unit, full[0].address, c.clearHeld);
        Sim::WriteFile(unit, full[1].address, c.noClearHeld);
        Install(full, "Nyx4", 57);
        // Taken after the table is installed, as the reference for what must stay in place.
        const auto before = Sim::ReadFileTable(unit);

        SystemFunc::StartupConfiguration cfg;
        // The copy wanted is "paccnclr", while the installed default is "pacc_clr", so every
        // accepted case has to change the flags.
        cfg.PhaseAccumulatorClear = false;
        EXPECT_EQ(sf->SetStartupConfiguration(cfg), c.outcome != Outcome::Refused);
        cm.SendMsgBlocking(HostReport(7, 0x80, 0));  // everything sent has reached the unit
        const auto table = Sim::ReadFileTable(unit);
        // The count is the same for all outcomes: storing anew removes two entries and adds two.
        ASSERT_EQ(table.size(), 33u);
        // The pair held the first two slots; the files behind it must keep both place and length.
        for (std::size_t i = 2; i < 33; ++i) {
            EXPECT_EQ(table[i].address, before[i].address) << "other files stay";
            EXPECT_EQ(table[i].length, before[i].length);
        }
        if (c.outcome == Outcome::Refused) {
            // The block is held back too. Sent alone, it would ask for one behaviour while the
            // default script gave another.
            EXPECT_TRUE(Writes(kRegisters, kStartupBlock).empty());
            EXPECT_TRUE(Writes(2).empty()) << "the EEPROM untouched";
            continue;
        }
        EXPECT_EQ(Writes(kRegisters, kStartupBlock).size(), 1u);
        const auto withClear = Scripts("pacc_clr");
        const auto without = Scripts("paccnclr");
        ASSERT_EQ(withClear.size(), 1u);
        ASSERT_EQ(without.size(), 1u);
        // When only the flags change, the unwanted copy keeps whatever it held, even the single
        // byte of the small file. It is no longer the default, so its contents are not corrected.
        EXPECT_EQ(withClear[0].body, c.outcome == Outcome::StoredAnew ? clearBody : c.clearHeld);
        EXPECT_EQ(without[0].body, noClearBody);
        EXPECT_FALSE(withClear[0].entry.isDefault);
        EXPECT_TRUE(without[0].entry.isDefault);
        if (c.outcome == Outcome::FlagsOnly) {
            // Unchanged addresses show that the files were not deleted and written again with the
            // same contents.
            EXPECT_EQ(withClear[0].entry.address, before[0].address) << "not stored again";
            EXPECT_EQ(without[0].entry.address, before[1].address);
        }
    }
}

}  // namespace
}  // namespace Nyx::Testing
