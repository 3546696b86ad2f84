#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/Bounded.h"
#include "common/UnitOnLink.h"
#include "connection/exchange/Request.h"
#include "identification/IdentificationWorld.h"
#include "nyx/connection/NyxController.h"
#include "nyx/connection/NyxSynthesiser.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/data/ImageTableEntry.h"
#include "nyx/device/FileSystemTable.h"
#include "nyx/device/FirmwareUpgrade.h"
#include "unitsim/FirmwareUpgrade.h"

namespace Nyx::Testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Sim::Board;
using Sim::UpgradeBoardConfig;

// Generous: a run ends in well under a second here, or within the stall bound (a few seconds
// with the short time-outs the tests of stalls set) when the board stops making progress.
constexpr auto kRunBound = 60s;

std::string HexPath(const std::string& name) {
    return std::string(NYX_HEX_DIR) + "/" + name;
}

Bytes ReadBinary(const std::string& name) {
    std::ifstream in(HexPath(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The image as the boards take it: each 32-bit word of the file's bytes least significant
// byte first, the last word completed with zeros.
Bytes BoardOrder(Bytes data) {
    data.resize((data.size() + 3) / 4 * 4, 0);
    for (std::size_t i = 0; i < data.size(); i += 4) {
        std::swap(data[i], data[i + 3]);
        std::swap(data[i + 1], data[i + 2]);
    }
    return data;
}

int FcOf(Board b) {
    return b == Board::Controller ? Sim::Upgrade::ControllerFc : Sim::Upgrade::SynthesiserFc;
}

class FirmwareUpgradeTest : public UnitOnLink {
  protected:
    void SetUp() override {
        UnitOnLink::SetUp();
        Identify(true, true);
    }

    void Identify(bool synthesiserUpgrades, bool controllerUpgrades, bool synthesiserValid = true) {
        NyxController::Capabilities cc;
        cc.RemoteUpgrade = controllerUpgrades;
        sys.SetController(NyxController("NyxP", "Test controller", cc, FWVersion(), ImageTable()));
        NyxSynthesiser::Capabilities sc;
        sc.RemoteUpgrade = synthesiserUpgrades;
        sys.SetSynthesiser(synthesiserValid
                               ? NyxSynthesiser("Nyx4", "Test synthesiser", sc, FWVersion(),
                                                FileSystemTable(), nullptr)
                               : NyxSynthesiser());
    }

    // Builds the upgrade over the stream, with every event recorded.
    void Make(std::istream& image) {
        upgrade = std::make_unique<FirmwareUpgrade>(sys, image);
        for (int e = 0; e < 10; ++e) upgrade->Subscribe(e, &events);
    }
    void MakeFromFile(const std::string& name) {
        file.open(HexPath(name));
        ASSERT_TRUE(file.is_open()) << name;
        Make(file);
    }

    // Configures the board, starts a run of the named text on it (a fresh upgrade object) and
    // waits until the run has ended and the board has heard the command that ends it.
    void RunToEnd(Board b, const UpgradeBoardConfig& cfg, const std::string& hex) {
        boards->Configure(b, cfg);
        upgrade.reset();
        file.close();
        MakeFromFile(hex);
        ASSERT_TRUE(upgrade->Start(b == Board::Synthesiser ? 0 : 1));
        ASSERT_TRUE(WaitEnd());
        ASSERT_TRUE(WaitLeft(b));
    }

    // Lines that give the reason a run failed.
    static std::size_t FailureLines(LogCapture& log) {
        const auto lines = log.Lines();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const auto& l) {
            return l.rfind("error Firmware Upgrade Failed: ", 0) == 0;
        }));
    }

    // Lines that give the reason a start or resume was refused.
    static std::vector<std::string> RefusalLines(LogCapture& log) {
        std::vector<std::string> out;
        for (const auto& l : log.Lines())
            if (l.rfind("error Firmware Upgrade: not ", 0) == 0) out.push_back(l);
        return out;
    }

    // Waits until the run has ended as the events tell it.
    bool WaitEnd() {
        return events.WaitFor(
            [](const std::vector<RecordedEvent>& ev) {
                for (const auto& e : ev)
                    if (e.event == FirmwareUpgradeEvent::Failed ||
                        e.event == FirmwareUpgradeEvent::Done)
                        return true;
                return false;
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(kRunBound));
    }
    // Waits until the board has heard the command that ends the given run (three commands a
    // run, counted since the log was last cleared).
    bool WaitLeft(Board b, std::size_t runs = 1) {
        const auto end = std::chrono::steady_clock::now() + kRunBound;
        while (std::chrono::steady_clock::now() < end) {
            const auto cmds = Commands(b);
            if (cmds.size() >= 3 * runs && cmds.back() == Sim::Upgrade::Stop) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    std::vector<int> EventNumbers() const {
        std::vector<int> out;
        for (const auto& e : events.Events()) out.push_back(e.event);
        return out;
    }
    std::vector<uint8_t> Commands(Board b) const {
        std::vector<uint8_t> out;
        for (const auto& r : unit.Log().Matching(FcOf(b), Sim::Upgrade::CommandRegister))
            if (!r.read) out.push_back(r.payload.at(0));
        return out;
    }
    std::vector<Sim::Request> DataWrites(Board b) const {
        std::vector<Sim::Request> out;
        for (const auto& r : unit.Log().Matching(FcOf(b), Sim::Upgrade::DataRegister))
            if (!r.read) out.push_back(r);
        return out;
    }

    // The bytes a board received are the image in board order, then only zero padding.
    static void ExpectImageThenZeros(const Bytes& received, const Bytes& image) {
        ASSERT_GE(received.size(), image.size());
        EXPECT_TRUE(std::equal(image.begin(), image.end(), received.begin()));
        EXPECT_TRUE(std::all_of(received.begin() + static_cast<std::ptrdiff_t>(image.size()),
                                received.end(), [](uint8_t b) { return b == 0; }));
    }
    static bool IsPrefix(const Bytes& part, const Bytes& whole) {
        return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
    }

    // Before the system, whose constructor logs.
    struct LoggingOff {
        LoggingOff() { boost::log::core::get()->set_logging_enabled(false); }
    } loggingOff;
    std::shared_ptr<Sim::UpgradeBoards> boards = Sim::UpgradeBoards::Install(unit);
    NyxSystem sys{&cm, "link"};
    EventRecorder events;
    std::ifstream file;
    std::unique_ptr<FirmwareUpgrade> upgrade;  // destroyed before the recorder and the stream
};

struct WholeCase {
    const char* name;
    Board board;
    const char* hex;
    const char* bin;
};
void PrintTo(const WholeCase& c, std::ostream* os) {
    *os << c.name;
}

class WholeUpgrade : public FirmwareUpgradeTest, public ::testing::WithParamInterface<WholeCase> {};

// The whole image reaches the board in board order, between the start and stop commands, in
// blocks that fit what the board said it had room for; the other board hears nothing.
TEST_P(WholeUpgrade, BoardReceivesTheImage) {
    const WholeCase& c = GetParam();
    const Bytes data = ReadBinary(c.bin);
    ASSERT_FALSE(data.empty());
    UpgradeBoardConfig cfg;
    cfg.imageSize = static_cast<uint32_t>(data.size());
    ASSERT_NO_FATAL_FAILURE(RunToEnd(c.board, cfg, c.hex));

    EXPECT_TRUE(upgrade->IsDone());
    EXPECT_FALSE(upgrade->HasFailed());
    EXPECT_EQ(upgrade->GetFailure(), FirmwareUpgradeFailure::None);
    EXPECT_EQ(upgrade->GetBytesSent(), data.size());
    EXPECT_EQ(upgrade->GetImageSize(), data.size());
    const Sim::UpgradeBoardState s = boards->State(c.board);
    ExpectImageThenZeros(s.received, BoardOrder(data));
    EXPECT_LT(s.received.size(), data.size() + 64);
    EXPECT_EQ(s.refusedBlocks, 0u);
    EXPECT_EQ(s.ignoredBlocks, 0u);

    const std::vector<uint8_t> cmds = Commands(c.board);
    EXPECT_EQ(cmds, (std::vector<uint8_t>{3, 0, 3}));
    const auto log = unit.Log().Matching(FcOf(c.board));
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log.front().read && log.front().addr == Sim::Upgrade::SizeRegister &&
                log.front().len == 4)
        << "the image size is read before the first command";
    for (const auto& r : log) {
        if (!r.read) continue;
        const uint16_t want = r.addr == Sim::Upgrade::DataRegister ? 2 : 4;
        EXPECT_EQ(r.len, want) << "read of register " << r.addr;
    }
    const Board other = c.board == Board::Synthesiser ? Board::Controller : Board::Synthesiser;
    EXPECT_TRUE(unit.Log().Matching(FcOf(other)).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Boards, WholeUpgrade,
    ::testing::Values(
        WholeCase{"synthesiser_16_byte_records", Board::Synthesiser, "synth.hex", "synth.bin"},
        WholeCase{"controller_crlf_24_byte_records_type_4", Board::Controller, "ctl.hex",
                  "ctl.bin"},
        WholeCase{"synthesiser_13_byte_records", Board::Synthesiser, "odd.hex", "synth.bin"},
        WholeCase{"byte_order_mark_blanks_and_blank_lines", Board::Synthesiser, "bom.hex",
                  "synth.bin"},
        // What tools leave around the records adds no bytes.
        WholeCase{"crlf_and_a_closing_ctrl_z", Board::Controller, "ctrlz.hex", "synth.bin"},
        WholeCase{"trailing_nul_padding", Board::Synthesiser, "nulpad.hex", "synth.bin"},
        WholeCase{"comment_lines", Board::Synthesiser, "comments.hex", "synth.bin"}),
    [](const auto& info) { return std::string(info.param.name); });

// Blocks are the free space rounded down to 16, at most 64, and the free space is read again
// only once the host's count of it falls below 64.
TEST_F(FirmwareUpgradeTest, BlocksFollowTheFreeSpace) {
    struct Case {
        uint16_t space;
        uint16_t block;
        std::size_t blocksPerSpaceRead;
    } cases[] = {{200, 64, 3}, {40, 32, 1}};
    const Bytes data = ReadBinary("synth.bin");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.space);
        unit.Log().Clear();
        events.Clear();
        UpgradeBoardConfig cfg;
        cfg.imageSize = static_cast<uint32_t>(data.size());
        cfg.bufferSize = c.space;
        ASSERT_NO_FATAL_FAILURE(RunToEnd(Board::Synthesiser, cfg, "synth.hex"));
        EXPECT_TRUE(upgrade->IsDone());

        std::vector<std::size_t> groups;  // data blocks after each space read
        for (const auto& r :
             unit.Log().Matching(Sim::Upgrade::SynthesiserFc, Sim::Upgrade::DataRegister)) {
            if (r.read) {
                groups.push_back(0);
            } else {
                EXPECT_EQ(r.payload.size(), c.block);
                ASSERT_FALSE(groups.empty()) << "a block before any space read";
                ++groups.back();
            }
        }
        ASSERT_GE(groups.size(), 2u);
        for (std::size_t i = 0; i + 1 < groups.size(); ++i)
            EXPECT_EQ(groups[i], c.blocksPerSpaceRead);
        ExpectImageThenZeros(boards->Received(Board::Synthesiser), BoardOrder(data));
    }
}

// Status changes are reported bit by bit in rising order after failed and done; a bit that
// does not change raises nothing.
TEST_F(FirmwareUpgradeTest, StatusChangesRaiseTheirEvents) {
    UpgradeBoardConfig cfg;
    cfg.imageSize = 3000;
    cfg.busyPolls = 2;  // 0x00 -> 0x30 -> 0x30 -> 0x10: busy while it erases
    ASSERT_NO_FATAL_FAILURE(RunToEnd(Board::Controller, cfg, "synth.hex"));
    // The end's events are raised one after another: the status change that follows Done may
    // still be on its way when Done is seen.
    ASSERT_TRUE(events.WaitFor(
        [](const std::vector<RecordedEvent>& ev) { return ev.size() >= 5; },
        std::chrono::duration_cast<std::chrono::milliseconds>(kRunBound)));
    using E = FirmwareUpgradeEvent::Event;
    EXPECT_EQ(EventNumbers(),
              (std::vector<int>{E::StatusBit4Changed, E::StatusBit5Changed, E::StatusBit5Changed,
                                E::Done, E::StatusBit4Changed}));
    for (const auto& e : events.Events()) EXPECT_EQ(e.param, 0);
    EXPECT_FALSE(upgrade->GetStatus().Bit4());
}

// A text that is not whole, checked firmware no larger than the board's image is refused
// before the board hears a command: it reads the image size and nothing else. The kit marks
// the run failed and done with error bit 0, says why, and raises the failure event once.
TEST_F(FirmwareUpgradeTest, TextsThatAreNotWholeFirmwareSendNothing) {
    using F = FirmwareUpgradeFailure;
    struct Case {
        const char* name;
        const char* hex;  // nullptr: an empty stream
        uint32_t imageSize;
        F failure;
    } cases[] = {
        {"empty_stream", nullptr, 3000, F::FileNoData},
        {"no_data_records", "nodata.hex", 3000, F::FileNoData},
        {"s_records", "synth.s19", 3000, F::FileNotIntelHex},
        {"no_end_of_file_record", "noend.hex", 3000, F::FileNoEnd},
        {"bad_checksum_on_the_last_data_record", "badlast.hex", 3000, F::FileBadRecord},
        {"bad_checksum_early", "badsum.hex", 3000, F::FileBadRecord},
        {"line_cut_short", "truncated.hex", 3000, F::FileBadRecord},
        {"gap_between_records", "gap.hex", 3000, F::FileNotContiguous},
        {"overlapping_records", "overlap.hex", 3000, F::FileNotContiguous},
        {"larger_than_the_board_takes", "synth.hex", 2999, F::ImageTooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unit.Log().Clear();
        events.Clear();
        UpgradeBoardConfig cfg;
        cfg.imageSize = c.imageSize;
        boards->Configure(Board::Synthesiser, cfg);
        upgrade.reset();
        file.close();
        std::istringstream empty;
        if (c.hex != nullptr) {
            MakeFromFile(c.hex);
        } else {
            Make(empty);
        }
        LogCapture logged;
        ASSERT_TRUE(upgrade->Start(0));
        ASSERT_TRUE(WaitEnd());
        EXPECT_TRUE(upgrade->HasFailed());
        EXPECT_TRUE(upgrade->IsDone());
        EXPECT_TRUE(upgrade->GetErrors().Bit0());
        EXPECT_EQ(upgrade->GetFailure(), c.failure);
        EXPECT_EQ(upgrade->GetBytesSent(), 0u);
        // Joined: whatever the worker was going to send or log has been.
        upgrade.reset();
        EXPECT_EQ(FailureLines(logged), 1u);
        EXPECT_EQ(EventNumbers(), std::vector<int>{FirmwareUpgradeEvent::Failed});
        const auto log = unit.Log().Matching(Sim::Upgrade::SynthesiserFc);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_TRUE(log[0].read);
        EXPECT_EQ(log[0].addr, Sim::Upgrade::SizeRegister);
        EXPECT_TRUE(boards->Received(Board::Synthesiser).empty());
    }
}

// The board fails part-way: its failure and error bits are reported once, the run ends, and a
// resumed run tells the board to go on (command 2) without asking the image size again and
// keeps counting the bytes sent.
TEST_F(FirmwareUpgradeTest, BoardFailureThenResume) {
    const Bytes data = ReadBinary("synth.bin");
    UpgradeBoardConfig cfg;
    cfg.imageSize = static_cast<uint32_t>(data.size());
    cfg.failAfter = 1024;
    cfg.failErrors = 0x48;
    ASSERT_NO_FATAL_FAILURE(RunToEnd(Board::Synthesiser, cfg, "synth.hex"));

    EXPECT_TRUE(upgrade->HasFailed());
    EXPECT_FALSE(upgrade->IsDone());
    EXPECT_EQ(upgrade->GetFailure(), FirmwareUpgradeFailure::BoardFailed);
    EXPECT_TRUE(upgrade->GetErrors().Bit3());
    EXPECT_TRUE(upgrade->GetErrors().Bit6());
    EXPECT_FALSE(upgrade->GetErrors().Bit0());
    EXPECT_EQ(events.Of(FirmwareUpgradeEvent::Failed).size(), 1u);
    const uint32_t sentBefore = upgrade->GetBytesSent();
    EXPECT_GE(sentBefore, 1024u);
    const std::size_t dropped = boards->State(Board::Synthesiser).ignoredBlocks * 64;

    events.Clear();
    const std::size_t sizeReads = unit.Log().Matching(32, Sim::Upgrade::SizeRegister).size();
    ASSERT_TRUE(upgrade->Resume(0));
    ASSERT_TRUE(WaitEnd());
    ASSERT_TRUE(WaitLeft(Board::Synthesiser, 2));
    EXPECT_TRUE(upgrade->IsDone());
    EXPECT_FALSE(upgrade->HasFailed());
    EXPECT_EQ(upgrade->GetFailure(), FirmwareUpgradeFailure::None);
    EXPECT_EQ(Commands(Board::Synthesiser), (std::vector<uint8_t>{3, 0, 3, 3, 2, 3}));
    EXPECT_EQ(unit.Log().Matching(32, Sim::Upgrade::SizeRegister).size(), sizeReads);
    EXPECT_EQ(upgrade->GetBytesSent(), data.size());

    // The board kept its first 1024 bytes; the blocks it dropped while failed are not sent
    // again, since the text is only ever read forward.
    const Bytes image = BoardOrder(data);
    Bytes expected(image.begin(), image.begin() + 1024);
    expected.insert(expected.end(), image.begin() + static_cast<std::ptrdiff_t>(1024 + dropped),
                    image.end());
    ExpectImageThenZeros(boards->Received(Board::Synthesiser), expected);
}

// Whoever hears a run's end can start again at once: a resume from the failure's own handler
// is taken, and the resumed run goes on to the board's done.
TEST_F(FirmwareUpgradeTest, ResumeFromTheFailureHandler) {
    struct ResumeOnFailure : IEventHandler {
        using IEventHandler::EventAction;
        void EventAction(void*, const int, const int) override {
            if (!tried.exchange(true)) accepted = upgrade->Resume(0);
        }
        FirmwareUpgrade* upgrade = nullptr;
        std::atomic<bool> tried{false};
        std::atomic<bool> accepted{false};
    } resume;
    const Bytes data = ReadBinary("synth.bin");
    UpgradeBoardConfig cfg;
    cfg.imageSize = static_cast<uint32_t>(data.size());
    cfg.failAfter = 1024;
    boards->Configure(Board::Synthesiser, cfg);
    MakeFromFile("synth.hex");
    resume.upgrade = upgrade.get();
    upgrade->Subscribe(FirmwareUpgradeEvent::Failed, &resume);
    ASSERT_TRUE(upgrade->Start(0));
    ASSERT_TRUE(
        events.WaitForCount(FirmwareUpgradeEvent::Done, 1,
                            std::chrono::duration_cast<std::chrono::milliseconds>(kRunBound)));
    ASSERT_TRUE(WaitLeft(Board::Synthesiser, 2));
    EXPECT_TRUE(resume.accepted);
    EXPECT_TRUE(upgrade->IsDone());
    EXPECT_FALSE(upgrade->HasFailed());
    EXPECT_EQ(events.Of(FirmwareUpgradeEvent::Failed).size(), 1u);
    EXPECT_EQ(Commands(Board::Synthesiser), (std::vector<uint8_t>{3, 0, 3, 3, 2, 3}));
    EXPECT_EQ(upgrade->GetBytesSent(), data.size());
    upgrade->Unsubscribe(FirmwareUpgradeEvent::Failed, &resume);
}

// A board that never reports done does not keep the run going: it fails as stalled, and
// nothing beyond the image size (rounded up to a block) is sent.
TEST_F(FirmwareUpgradeTest, RunEndsWhenTheBoardNeverFinishes) {
    UseShortTimeouts();
    const Bytes image = BoardOrder(ReadBinary("synth.bin"));
    UpgradeBoardConfig cfg;
    cfg.imageSize = 3200;
    cfg.neverDone = true;
    ASSERT_NO_FATAL_FAILURE(RunToEnd(Board::Synthesiser, cfg, "synth.hex"));
    EXPECT_TRUE(upgrade->HasFailed());
    EXPECT_FALSE(upgrade->IsDone());
    EXPECT_EQ(upgrade->GetFailure(), FirmwareUpgradeFailure::Stalled);
    const Bytes got = boards->Received(Board::Synthesiser);
    ExpectImageThenZeros(got, image);
    EXPECT_GE(got.size(), 3200u);
    EXPECT_LT(got.size(), 3200u + 64u);
}

// Any complete reply is an answer: a board that flags its status reads for longer than the
// silence bound (three exchanges: 1.5 s here) is still there, and once it goes on the image
// goes through; one that never stops flagging answers without progress and ends as stalled
// (eight exchanges: 4 s here).
TEST_F(FirmwareUpgradeTest, FlaggedStatusReadsAreAnswers) {
    struct Case {
        const char* name;
        std::chrono::milliseconds flagFor;
        FirmwareUpgradeFailure failure;
    } cases[] = {{"flags_for_a_while", 2500ms, FirmwareUpgradeFailure::None},
                 {"flags_for_good", std::chrono::hours(1), FirmwareUpgradeFailure::Stalled}};
    // Set here, not taken from the fixture: the case's timing lies between these bounds.
    cm.SetTimeouts(250, 250, 2000, 0);
    const Bytes data = ReadBinary("synth.bin");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unit.Log().Clear();
        events.Clear();
        UpgradeBoardConfig cfg;
        cfg.imageSize = static_cast<uint32_t>(data.size());
        cfg.flagStatusFor = c.flagFor;
        ASSERT_NO_FATAL_FAILURE(RunToEnd(Board::Synthesiser, cfg, "synth.hex"));
        EXPECT_EQ(upgrade->GetFailure(), c.failure);
        EXPECT_GT(boards->State(Board::Synthesiser).flaggedStatusReads, 0u);
        if (c.failure == FirmwareUpgradeFailure::None) {
            EXPECT_TRUE(upgrade->IsDone());
            ExpectImageThenZeros(boards->Received(Board::Synthesiser), BoardOrder(data));
        } else {
            EXPECT_TRUE(upgrade->HasFailed());
            EXPECT_TRUE(boards->Received(Board::Synthesiser).empty());
        }
    }
}

// The status, free-space and image-size replies are read by their leading bytes: a board that
// answers with more than asked for is upgraded as one that answers exactly, while one that
// answers with less carries no value: its size falls back to the default, and a board whose
// status or free space cannot be read takes nothing and is given up as stalled.
TEST_F(FirmwareUpgradeTest, RepliesAreReadByTheirLeadingBytes) {
    UseShortTimeouts();
    using Sim::Fault;
    struct Case {
        const char* name;
        uint16_t reg;
        Fault reply;
        bool upgraded;
    } cases[] = {
        {"status_two_bytes_more", Sim::Upgrade::CommandRegister, Fault::Padded(2), true},
        {"status_eight_bytes_more", Sim::Upgrade::CommandRegister, Fault::Padded(8), true},
        {"status_a_byte_short", Sim::Upgrade::CommandRegister, Fault::Truncated(3), false},
        {"free_space_two_bytes_more", Sim::Upgrade::DataRegister, Fault::Padded(2), true},
        {"free_space_a_byte_short", Sim::Upgrade::DataRegister, Fault::Truncated(1), false},
        {"image_size_four_bytes_more", Sim::Upgrade::SizeRegister, Fault::Padded(4), true},
        {"image_size_a_byte_short", Sim::Upgrade::SizeRegister, Fault::Truncated(3), true},
    };
    const Bytes data = ReadBinary("synth.bin");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unit.ClearFaults();
        unit.Log().Clear();
        events.Clear();
        Fault reply = c.reply;
        unit.Inject(reply.At(Sim::Upgrade::SynthesiserFc, c.reg).Always());
        UpgradeBoardConfig cfg;
        cfg.imageSize = static_cast<uint32_t>(data.size());
        ASSERT_NO_FATAL_FAILURE(RunToEnd(Board::Synthesiser, cfg, "synth.hex"));
        if (c.upgraded) {
            EXPECT_TRUE(upgrade->IsDone());
            EXPECT_EQ(upgrade->GetFailure(), FirmwareUpgradeFailure::None);
            ExpectImageThenZeros(boards->Received(Board::Synthesiser), BoardOrder(data));
            const bool sizeRead = c.reg != Sim::Upgrade::SizeRegister || c.reply.padBy > 0;
            EXPECT_EQ(upgrade->GetImageSize(), sizeRead ? data.size() : 0x220000u);
        } else {
            EXPECT_EQ(upgrade->GetFailure(), FirmwareUpgradeFailure::Stalled);
            EXPECT_TRUE(boards->Received(Board::Synthesiser).empty());
        }
    }
    unit.ClearFaults();
}

// A unit that stops answering on an open link is given up after a few of the connection's
// time-outs, not after the bound for a board that answers but is slow with a large image.
TEST_F(FirmwareUpgradeTest, SilentUnitIsGivenUpWithinTheConnectionsBound) {
    UseShortTimeouts();
    UpgradeBoardConfig cfg;
    cfg.imageSize = FirmwareUpgrade::kDefaultImageSize;
    boards->Configure(Board::Synthesiser, cfg);
    MakeFromFile("synth.hex");
    ASSERT_TRUE(upgrade->Start(0));
    ASSERT_TRUE(boards->WaitFor(
        Board::Synthesiser,
        [](const Sim::UpgradeBoardState& s) { return s.received.size() >= 1024; }, 10s));
    auto silent = Sim::Fault::NoReply().On(Sim::Upgrade::SynthesiserFc);
    silent.remaining = -1;
    LogCapture log;
    unit.Inject(silent);
    const auto silentFrom = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitEnd());
    const auto took = std::chrono::steady_clock::now() - silentFrom;
    EXPECT_TRUE(upgrade->HasFailed());
    EXPECT_EQ(upgrade->GetFailure(), FirmwareUpgradeFailure::NoAnswer);
    upgrade.reset();
    EXPECT_EQ(FailureLines(log), 1u);
    // The link's time-outs (200 + 300 ms) put the bound for a board that answers at 21 s for
    // an image of this size.
    EXPECT_LT(took, 21s);
}

// A data block the board does not answer in good order fails the run at once: the image would
// have a hole.
TEST_F(FirmwareUpgradeTest, FlaggedDataBlockFailsTheRun) {
    UpgradeBoardConfig cfg;
    cfg.imageSize = 3000;
    cfg.flagBlock = 5;
    ASSERT_NO_FATAL_FAILURE(RunToEnd(Board::Controller, cfg, "synth.hex"));
    EXPECT_TRUE(upgrade->HasFailed());
    EXPECT_EQ(upgrade->GetFailure(), FirmwareUpgradeFailure::BlockRefused);
    EXPECT_EQ(events.Of(FirmwareUpgradeEvent::Failed).size(), 1u);
    EXPECT_EQ(DataWrites(Board::Controller).size(), 6u) << "nothing after the flagged block";
    EXPECT_EQ(upgrade->GetBytesSent(), 5u * 64u);
}

// The commands that begin and end a run are followed. A begin the board refused, flagged or
// did not answer ends the run failed with one line before any data; a stop that ends a run
// but that the board did not take in good order leaves the run's outcome as the board's status
// gave it, with one line saying the board may still be in its upgrade mode.
TEST_F(FirmwareUpgradeTest, CommandsTheBoardDidNotTakeInGoodOrder) {
    UseShortTimeouts();
    using Sim::Fault;
    using Sim::StopAnswer;
    const int fc = Sim::Upgrade::SynthesiserFc;
    struct Case {
        const char* name;
        std::optional<Fault> begin;  // on the run's second command, the begin
        StopAnswer stop;
        FirmwareUpgradeFailure failure;
        const char* leaveReply;  // the closing command's reply as its line says it, or none
    } cases[] = {
        {"begin_refused", Fault::Refused(), StopAnswer::Ack, FirmwareUpgradeFailure::BeginRefused,
         nullptr},
        {"begin_flagged", Fault::ErrorFlag(), StopAnswer::Ack,
         FirmwareUpgradeFailure::BeginRefused, nullptr},
        {"begin_unanswered", Fault::NoReply(), StopAnswer::Ack, FirmwareUpgradeFailure::NoAnswer,
         nullptr},
        {"stop_refused", std::nullopt, StopAnswer::Refused, FirmwareUpgradeFailure::None,
         "was refused"},
        {"stop_flagged", std::nullopt, StopAnswer::Flagged, FirmwareUpgradeFailure::None,
         "carried the error flag"},
        {"stop_unanswered", std::nullopt, StopAnswer::Silent, FirmwareUpgradeFailure::None,
         "did not come"},
    };
    const Bytes data = ReadBinary("synth.bin");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unit.ClearFaults();
        unit.Log().Clear();
        events.Clear();
        if (c.begin) {
            unit.Inject(Fault::Late(0ms).At(fc, Sim::Upgrade::CommandRegister));
            Fault begin = *c.begin;
            unit.Inject(begin.At(fc, Sim::Upgrade::CommandRegister));
        }
        UpgradeBoardConfig cfg;
        cfg.imageSize = static_cast<uint32_t>(data.size());
        cfg.endingStop = c.stop;
        LogCapture log;
        ASSERT_NO_FATAL_FAILURE(RunToEnd(Board::Synthesiser, cfg, "synth.hex"));
        upgrade.reset();  // every line of the run is logged
        const auto lines = log.Lines();
        const auto leaveLines = std::count_if(lines.begin(), lines.end(), [](const auto& l) {
            return l.rfind("error Firmware Upgrade: the board may still be in its upgrade mode, "
                           "the reply to the command to leave it ",
                           0) == 0;
        });
        if (c.failure != FirmwareUpgradeFailure::None) {
            EXPECT_EQ(EventNumbers(), std::vector<int>{FirmwareUpgradeEvent::Failed});
            EXPECT_TRUE(DataWrites(Board::Synthesiser).empty());
            EXPECT_EQ(FailureLines(log), 1u);
            EXPECT_EQ(leaveLines, 0);
            EXPECT_EQ(Commands(Board::Synthesiser).size(), 3u);
            continue;
        }
        const std::vector<int> seen = EventNumbers();
        EXPECT_EQ(std::count(seen.begin(), seen.end(), int{FirmwareUpgradeEvent::Done}), 1);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), int{FirmwareUpgradeEvent::Failed}), 0);
        ExpectImageThenZeros(boards->Received(Board::Synthesiser), BoardOrder(data));
        EXPECT_EQ(FailureLines(log), 0u);
        EXPECT_TRUE(std::find(lines.begin(), lines.end(),
                              std::string("error Firmware Upgrade: the board may still be in its "
                                          "upgrade mode, the reply to the command to leave it ") +
                                  c.leaveReply) != lines.end());
        EXPECT_EQ(leaveLines, 1);
        EXPECT_TRUE(boards->State(Board::Synthesiser).running) << "still in its upgrade mode";
        // Out of it before the next case, whose first command would otherwise end this run.
        boards->Configure(Board::Synthesiser, UpgradeBoardConfig{});
        cm.SendMsgBlocking(
            WriteRequest(fc, Sim::Upgrade::CommandRegister, {Sim::Upgrade::Stop}));
    }
    unit.ClearFaults();
}

// The link goes away mid-way: the run fails instead of polling a unit that cannot answer, and
// what the board has is an unbroken start of the image. A unit that hangs up leaves a
// connection that still counts as open, so it reads as a unit that stopped answering; a
// connection closed on the kit's side is a lost link.
TEST_F(FirmwareUpgradeTest, LinkLostMidWay) {
    struct Case {
        const char* name;
        bool unitHangsUp;
        FirmwareUpgradeFailure failure;
    } cases[] = {{"unit_hangs_up", true, FirmwareUpgradeFailure::NoAnswer},
                 {"connection_closed", false, FirmwareUpgradeFailure::LinkLost}};
    const Bytes image = BoardOrder(ReadBinary("synth.bin"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!cm.IsOpen()) ConnectLink(ShortTimeouts());
        UseShortTimeouts();
        events.Clear();
        UpgradeBoardConfig cfg;
        cfg.imageSize = static_cast<uint32_t>(image.size());
        cfg.busyAfter = 1024;  // the link goes while the board still wants the rest
        boards->Configure(Board::Synthesiser, cfg);
        upgrade.reset();
        file.close();
        MakeFromFile("synth.hex");
        ASSERT_TRUE(upgrade->Start(0));
        ASSERT_TRUE(boards->WaitFor(
            Board::Synthesiser,
            [](const Sim::UpgradeBoardState& s) { return s.received.size() >= 1024; }, 10s));
        if (c.unitHangsUp) {
            front.Close();
        } else {
            cm.Disconnect();
        }
        ASSERT_TRUE(WaitEnd());
        EXPECT_TRUE(upgrade->HasFailed());
        EXPECT_FALSE(upgrade->IsDone());
        EXPECT_EQ(upgrade->GetFailure(), c.failure);
        const Bytes got = boards->Received(Board::Synthesiser);
        EXPECT_LT(got.size(), image.size());
        EXPECT_TRUE(IsPrefix(got, image));
        cm.Disconnect();
    }
}

// The connection closes and opens again while the run waits for the board's erase (here from a
// handler of the busy bit, on the run's own thread, so the run cannot see it closed): the link
// may lead elsewhere now, so the run fails once as a lost link and writes nothing on it.
TEST_F(FirmwareUpgradeTest, ConnectionOpenedAgainMidWayIsALostLink) {
    struct Reconnect : IEventHandler {
        Sim::LinkConnection* cm = nullptr;
        std::atomic<bool> done{false};
        using IEventHandler::EventAction;
        void EventAction(void*, const int, const int) override {
            if (done.exchange(true)) return;
            cm->Disconnect();
            cm->Connect("link");
        }
    } reconnect;
    reconnect.cm = &cm;
    UseShortTimeouts();
    const Bytes image = BoardOrder(ReadBinary("synth.bin"));
    UpgradeBoardConfig cfg;
    cfg.imageSize = static_cast<uint32_t>(image.size());
    cfg.busyPolls = 2;
    boards->Configure(Board::Synthesiser, cfg);
    MakeFromFile("synth.hex");
    upgrade->Subscribe(FirmwareUpgradeEvent::StatusBit0Changed + 5, &reconnect);  // busy
    ASSERT_TRUE(upgrade->Start(0));
    ASSERT_TRUE(WaitEnd());
    EXPECT_TRUE(reconnect.done);
    EXPECT_TRUE(cm.IsOpen());
    EXPECT_EQ(upgrade->GetFailure(), FirmwareUpgradeFailure::LinkLost);
    EXPECT_TRUE(DataWrites(Board::Synthesiser).empty());
    const std::vector<int> seen = EventNumbers();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), int{FirmwareUpgradeEvent::Failed}), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), int{FirmwareUpgradeEvent::Done}), 0);
    upgrade->Unsubscribe(FirmwareUpgradeEvent::StatusBit0Changed + 5, &reconnect);
}

// Starts that cannot be honoured are refused before anything is sent, each with one line that
// says why.
TEST_F(FirmwareUpgradeTest, RefusedStartsSendNothing) {
    struct Case {
        const char* name;
        bool synthesiserUpgrades, controllerUpgrades, synthesiserValid;
        int target;
        const char* why;
    } cases[] = {
        {"synthesiser_without_remote_upgrade", false, true, true, 0,
         "the synthesiser cannot be upgraded remotely"},
        {"controller_without_remote_upgrade", true, false, true, 1,
         "the controller cannot be upgraded remotely"},
        {"synthesiser_not_identified", true, true, false, 0, "no identified synthesiser"},
        {"controller_not_identified", true, true, true, 1, "no identified controller"},
        // Last: the connection stays closed.
        {"connection_closed", true, true, true, 0, "the system is not connected"},
    };
    std::istringstream empty;
    Make(empty);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Identify(c.synthesiserUpgrades, c.controllerUpgrades, c.synthesiserValid);
        if (c.why == std::string("no identified controller")) sys.SetController(NyxController());
        if (c.why == std::string("the system is not connected")) cm.Disconnect();
        LogCapture log;
        EXPECT_FALSE(upgrade->Start(c.target));
        EXPECT_FALSE(upgrade->Resume(c.target));
        EXPECT_EQ(RefusalLines(log),
                  (std::vector<std::string>{
                      std::string("error Firmware Upgrade: not started, ") + c.why,
                      std::string("error Firmware Upgrade: not resumed, ") + c.why}));
    }
    // Closing the connection tells the unit so; no upgrade request reached either board.
    EXPECT_TRUE(unit.Log().Matching(Sim::Upgrade::SynthesiserFc).empty());
    EXPECT_TRUE(unit.Log().Matching(Sim::Upgrade::ControllerFc).empty());
    EXPECT_TRUE(EventNumbers().empty());
    EXPECT_EQ(upgrade->GetImageSize(), 0x220000u);
}

// While a run is in progress no second start is taken, and it cannot turn the run's requests
// to the other board; destroying the object ends the run, leaving upgrade mode.
TEST_F(FirmwareUpgradeTest, OneRunAtATimeAndDestructionEndsIt) {
    UpgradeBoardConfig cfg;
    cfg.busyPolls = 1000000;
    boards->Configure(Board::Synthesiser, cfg);
    unit.Inject(Sim::Fault::Refused().At(Sim::Upgrade::SynthesiserFc, Sim::Upgrade::SizeRegister));
    MakeFromFile("synth.hex");
    ASSERT_TRUE(upgrade->Start(0));
    EXPECT_EQ(upgrade->GetImageSize(), 0x220000u) << "the board refused to tell its size";
    ASSERT_TRUE(events.WaitForCount(FirmwareUpgradeEvent::StatusBit5Changed, 1));
    {
        LogCapture log;
        EXPECT_FALSE(upgrade->Start(1));
        EXPECT_FALSE(upgrade->Resume(0));
        EXPECT_EQ(RefusalLines(log), (std::vector<std::string>{
                                   "error Firmware Upgrade: not started, an upgrade run is in "
                                   "progress",
                                   "error Firmware Upgrade: not resumed, an upgrade run is in "
                                   "progress"}));
    }
    EXPECT_TRUE(unit.Log().Matching(Sim::Upgrade::ControllerFc).empty());

    upgrade.reset();
    ASSERT_TRUE(WaitLeft(Board::Synthesiser));
    EXPECT_TRUE(DataWrites(Board::Synthesiser).empty());
}

// The upgrade destroyed from a handler of its end and from one of a status change in mid-run,
// on the worker that raises them: the run ends, leaving upgrade mode, and no handler is called
// once the destructor has returned.
struct GoneCase {
    const char* name;
    int event;
};
void PrintTo(const GoneCase& c, std::ostream* os) {
    *os << c.name;
}

class UpgradeGoes : public FirmwareUpgradeTest, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(UpgradeGoes, FromEachHandler) {
    boards->Configure(Board::Synthesiser, UpgradeBoardConfig{});
    const std::size_t held = cm.Subscriptions();
    std::size_t left = 0;
    MakeFromFile("synth.hex");
    ActOnce h(GetParam().event, [&] {
        upgrade.reset();
        left = cm.Subscriptions();
    });
    for (int e = 0; e < 10; ++e) upgrade->Subscribe(e, &h);
    Watched([&] {
        ASSERT_TRUE(upgrade->Start(0));
        ASSERT_TRUE(h.WaitActed(60s));
    }, 120s);
    EXPECT_EQ(upgrade, nullptr);
    EXPECT_EQ(left, held) << "the owner still held the connection when its destructor returned";
    ASSERT_TRUE(WaitLeft(Board::Synthesiser));
    EXPECT_EQ(h.CallsAfter(), 0) << "a handler was called after the destructor";
}

INSTANTIATE_TEST_SUITE_P(
    Events, UpgradeGoes,
    ::testing::Values(GoneCase{"Done", FirmwareUpgradeEvent::Done},
                      GoneCase{"StatusBit4Changed", FirmwareUpgradeEvent::StatusBit4Changed}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Nyx::Testing
