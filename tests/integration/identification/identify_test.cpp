// Identification of a unit's two boards: models and capabilities from the hardware list, the
// firmware versions, the installed option and the scripts an earlier session left behind.

#include <gtest/gtest.h>

#include <functional>

#include "IdentificationWorld.h"
#include "nyx/connection/CS_ETH.h"
#include "nyx/device/FileSystemTable.h"

namespace Nyx::Testing {
namespace {

using Sim::Board;
using Sim::Fault;
using Sim::FileEntry;
namespace Magic = Sim::Magic;

using Identification = IdentificationWorld;

// The revision comes first and the major second, so Revision(47, 2) is major 2, revision 47.
// Called with one argument it gives major 1, and the other fields of the struct keep their
// defaults.
Sim::Firmware Revision(uint16_t revision, uint8_t major = 1) {
    Sim::Firmware fw;
    fw.major = major;
    fw.revision = revision;
    return fw;
}

// Each row puts one controller and one synthesiser on the simulated unit, identifies them from
// scratch and compares what both boards report with the row. The NyxS row gives both boards the
// same magic number, so one number has to yield a controller and a synthesiser entry with their
// own limits.
TEST_F(Identification, EveryCatalogueModelIsNamedWithItsCapabilities) {
    struct Case {
        uint16_t controllerMagic, synthesiserMagic;
        const char* controller;
        bool fastTransfer;
        int maxImageSize;
        double controllerRate;
        const char* synthesiser;
        double lower, upper, sysClock;
        int freqBits, channels;
        double synthesiserRate;
    } cases[] = {
        {Magic::NyxP, Magic::Nyx4, "NyxP", true, 1048576, 1e6, "Nyx4", 20, 200, 500, 16, 4, 1e6},
        {Magic::NyxC, Magic::Nyx4b, "NyxC", false, 4096, 250e3, "Nyx4b", 40, 400, 1000, 32, 4,
         1.5e6},
        {Magic::NyxX, Magic::Nyx4c, "NyxX", true, 8388608, 2e6, "Nyx4c", 5, 125.5, 300.5, 16, 2,
         500e3},
        {Magic::NyxP, Magic::Nyx1, "NyxP", true, 1048576, 1e6, "Nyx1", 50, 150, 500, 16, 1, 250e3},
        {Magic::NyxS, Magic::NyxS, "NyxS", false, 4096, 100e3, "NyxS", 60, 120, 500, 16, 4, 100e3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.controller + std::string("/") + c.synthesiser);
        // This also writes an empty file table headed by the new synthesiser magic. The checks
        // below for a valid table and no option rest on that, and so do the frequency limits,
        // which an installed option would double.
        SetModels(c.controllerMagic, c.synthesiserMagic);
        // The two boards get different majors and revisions, so a version stored with the wrong
        // board fails the checks below.
        unit.SetFirmware(Board::Controller, Revision(47, 2));
        unit.SetFirmware(Board::Synthesiser, Revision(81, 3));
        // A fresh system for each row starts unidentified, so nothing learnt from the previous row
        // can satisfy this one. It uses the same connection as the fixture's own system.
        NyxSystem system(&cm, "link");
        ASSERT_TRUE(system.Initialise());

        const NyxController& ctl = system.GetController();
        ASSERT_TRUE(ctl.IsValid());
        EXPECT_EQ(ctl.GetModel(), c.controller);
        EXPECT_FALSE(ctl.GetDescription().empty());
        EXPECT_EQ(ctl.GetCapabilities().FastTransfer, c.fastTransfer);
        EXPECT_EQ(ctl.GetCapabilities().MaxImageSize, c.maxImageSize);
        EXPECT_DOUBLE_EQ(ctl.GetCapabilities().MaxImageRate, c.controllerRate);
        EXPECT_EQ(ctl.GetVersion().major, 2);
        EXPECT_EQ(ctl.GetVersion().revision, 47);

        const NyxSynthesiser& syn = system.GetSynthesiser();
        ASSERT_TRUE(syn.IsValid());
        EXPECT_EQ(syn.GetModel(), c.synthesiser);
        const auto caps = syn.GetCapabilities();
        EXPECT_DOUBLE_EQ(caps.LowerFreq, c.lower);
        EXPECT_DOUBLE_EQ(caps.UpperFreq, c.upper);
        EXPECT_DOUBLE_EQ(caps.SysClock, c.sysClock);
        // The synchronisation clock is a quarter of the system clock: 500 gives 125, and 300.5
        // gives 75.125.
        EXPECT_DOUBLE_EQ(caps.SyncClock, c.sysClock / 4);
        EXPECT_EQ(caps.FreqBits, c.freqBits);
        EXPECT_EQ(caps.Channels, c.channels);
        EXPECT_DOUBLE_EQ(caps.MaxImageRate, c.synthesiserRate);
        EXPECT_EQ(syn.GetVersion().major, 3);
        EXPECT_EQ(syn.GetVersion().revision, 81);
        EXPECT_EQ(syn.GetOption(), nullptr);
        EXPECT_TRUE(syn.GetFST().IsValid());
    }
}

// Pins the exact order of the first requests on the link: magic number and firmware of the
// controller, the same two reads for the synthesiser, and only then the image table. A change that
// reorders or adds reads during identification shows up here.
TEST_F(Identification, BothBoardsAreAskedBeforeTheImageTable) {
    ASSERT_TRUE(sys.Initialise());
    const auto log = unit.Log().Snapshot();
    // Function code 17 reaches the controller and 7 the synthesiser. On either board the magic
    // number is 2 bytes at address 0 and the firmware 8 bytes, four words, at address 5.
    struct Expected {
        int fc;
        uint16_t addr, len;
    } expected[] = {{17, 0, 2}, {17, 5, 8}, {7, 0, 2}, {7, 5, 8}};
    // Stops the test if the log is shorter, since entries 0 to 4 are indexed below.
    ASSERT_GE(log.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(log[i].fc, expected[i].fc) << i;
        EXPECT_TRUE(log[i].read) << i;
        EXPECT_EQ(log[i].addr, expected[i].addr) << i;
        EXPECT_EQ(log[i].len, expected[i].len) << i;
    }
    // Then the image table of the FastTransfer controller, then the file table.
    EXPECT_EQ(log[4].fc, Sim::Images::Fc);
    EXPECT_EQ(log[4].context, Sim::Images::Context::Count);
}

// One board silent: it keeps the invalid description, the other is identified, and the scan
// still counts the unit.
TEST_F(Identification, ASilentBoardStaysUnidentified) {
    // Reads of the silent board end only when they time out, so short timeouts keep the three
    // cases quick.
    UseShortTimeouts();
    struct Case {
        const char* what;
        uint16_t magic;
        Board silent;
    } cases[] = {
        {"synthesiser silent", Magic::Nyx4, Board::Synthesiser},
        {"controller silent", Magic::Nyx4, Board::Controller},
        // The controller's lookup also finds the shared synthesiser row; a synthesiser that
        // never answered must not take it.
        {"silent synthesiser of a shared magic", Magic::NyxS, Board::Synthesiser},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The shared magic number needs both boards to report NyxS. In the other two cases the
        // controller is a NyxP beside the Nyx4 synthesiser.
        SetModels(c.magic == Magic::NyxS ? Magic::NyxS : Magic::NyxP, c.magic);
        unit.ClearFaults();
        // Always() keeps the fault in force for the whole identification, so a repeated read gets
        // no answer either.
        unit.Inject(Fault::NoReply().OnBoard(c.silent).Always());
        NyxSystem system(&cm, "link");
        EXPECT_TRUE(system.Initialise());
        const bool controllerSilent = c.silent == Board::Controller;
        // Exactly one board is valid in each case. With the controller silent these two lines
        // expect false and true, otherwise true and false.
        EXPECT_EQ(system.GetController().IsValid(), !controllerSilent);
        EXPECT_EQ(system.GetSynthesiser().IsValid(), controllerSilent);
        if (controllerSilent) {
            EXPECT_EQ(system.GetController().GetModel(), "Null");
            EXPECT_EQ(system.GetController().GetDescription(), "Invalid");
            EXPECT_EQ(system.GetSynthesiser().GetModel(), "Nyx4");
        } else {
            EXPECT_EQ(system.GetSynthesiser().GetModel(), "Null");
            EXPECT_EQ(system.GetSynthesiser().GetDescription(), "Invalid");
            // The answering controller is NyxP or NyxS depending on the case, so only a non-empty
            // name is checked.
            EXPECT_FALSE(system.GetController().GetModel().empty());
        }
        unit.ClearFaults();
    }
}

// A reply the unit did not give in good order names no board: only good replies of the right
// length identify one.
TEST_F(Identification, DoubtfulRepliesMakeNoBoardValid) {
    // Each row spoils one read of one board. A board needs both its magic number and its firmware,
    // so a bad firmware reply alone is enough to leave it invalid even though its magic number
    // arrived in good order.
    struct Case {
        const char* what;
        Fault fault;
        bool controller;  // whether the fault hits the controller's reads
    } cases[] = {
        {"controller magic refused", Fault::Refused().At(17, 0), true},
        {"controller magic with error flag", Fault::ErrorFlag().At(17, 0), true},
        {"controller magic with bad CRC", Fault::BadCrc().At(17, 0), true},
        {"controller magic one byte", Fault::Truncated(1).At(17, 0), true},
        {"controller magic unacknowledged", Fault::Flags(0x00).At(17, 0), true},
        {"controller firmware refused", Fault::Refused().At(17, 5), true},
        {"controller firmware with bad CRC", Fault::BadCrc().At(17, 5), true},
        {"controller firmware short", Fault::Truncated(6).At(17, 5), true},
        {"synthesiser magic refused", Fault::Refused().At(7, 0), false},
        {"synthesiser magic with error flag", Fault::ErrorFlag().At(7, 0), false},
        {"synthesiser magic with bad CRC", Fault::BadCrc().At(7, 0), false},
        {"synthesiser firmware short", Fault::Truncated(7).At(7, 5), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fault the previous case left pending would otherwise hit this one too and could spoil
        // the wrong board.
        unit.ClearFaults();
        unit.Inject(c.fault);
        NyxSystem system(&cm, "link");
        EXPECT_TRUE(system.Initialise());
        EXPECT_EQ(system.GetController().IsValid(), !c.controller);
        // The board that was not hit must still be identified: with a controller fault the
        // synthesiser is expected valid, and the other way round.
        EXPECT_EQ(system.GetSynthesiser().IsValid(), c.controller);
    }
}

// Replies longer than asked identify the boards as ones of the length asked would: the magic
// number is the first word, the firmware the first four.
TEST_F(Identification, LongerRepliesIdentifyBoards) {
    SetModels(Magic::NyxP, Magic::Nyx4);
    unit.SetFirmware(Board::Controller, Revision(47, 2));
    unit.SetFirmware(Board::Synthesiser, Revision(12, 3));
    // All four identification reads get a longer reply. The first element is spelled as a
    // std::pair to fix the element type of the list, and its int address is therefore cast to the
    // width At() is given.
    for (const auto& [fc, addr] : {std::pair{17, 0}, {17, 5}, {7, 0}, {7, 5}})
        unit.Inject(Fault::Padded(4).At(fc, static_cast<uint16_t>(addr)));
    ASSERT_TRUE(sys.Initialise());
    ASSERT_TRUE(sys.GetController().IsValid());
    ASSERT_TRUE(sys.GetSynthesiser().IsValid());
    // No fault left over means that all four padded replies were really sent, so the checks below
    // did not pass on ordinary ones.
    EXPECT_EQ(unit.PendingFaults(), 0u);
    // A magic number that matched no catalogue row would leave the board valid with an empty name,
    // so validity alone does not show that the first word was read correctly.
    EXPECT_NE(sys.GetController().GetModel(), "");
    EXPECT_NE(sys.GetSynthesiser().GetModel(), "");
    EXPECT_EQ(sys.GetController().GetVersion().major, 2);
    EXPECT_EQ(sys.GetController().GetVersion().revision, 47);
    EXPECT_EQ(sys.GetSynthesiser().GetVersion().major, 3);
    EXPECT_EQ(sys.GetSynthesiser().GetVersion().revision, 12);
}

// An interlock alarm in the reply to the controller's magic number is tolerated, unlike the error
// flag on the same read, which leaves the controller invalid.
TEST_F(Identification, AnInterlockAlarmAloneDoesNotSpoilIdentification) {
    unit.Inject(Fault::Interlock().At(17, 0));
    ASSERT_TRUE(sys.Initialise());
    EXPECT_EQ(sys.GetController().GetModel(), "NyxP");
}

// Both boards report one magic number: the one lookup fills both, and the synthesiser's
// firmware-dependent flags follow the synthesiser's own version, not the controller's.
TEST_F(Identification, SharedMagicUsesEachBoardsOwnFirmware) {
    // The first two rows put the controller on the other side of revision 80 from the synthesiser:
    // 10 with 85 expects the flag, 95 with 79 does not. Taking the controller's revision would
    // reverse both results. The third row checks that 80 itself counts.
    struct Case {
        uint16_t controllerRevision, synthesiserRevision;
        bool channelComp;  // the catalogue gives it from synthesiser revision 80
    } cases[] = {{10, 85, true}, {95, 79, false}, {80, 80, true}};
    SetModels(Magic::NyxS, Magic::NyxS);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.synthesiserRevision);
        unit.SetFirmware(Board::Controller, Revision(c.controllerRevision));
        unit.SetFirmware(Board::Synthesiser, Revision(c.synthesiserRevision));
        NyxSystem system(&cm, "link");
        ASSERT_TRUE(system.Initialise());
        EXPECT_EQ(system.GetController().GetModel(), "NyxS");
        EXPECT_EQ(system.GetController().GetDescription(), "Stand-alone unit, controller board");
        EXPECT_EQ(system.GetSynthesiser().GetModel(), "NyxS");
        EXPECT_EQ(system.GetSynthesiser().GetDescription(), "Stand-alone unit, synthesiser board");
        EXPECT_EQ(system.GetController().GetVersion().revision, c.controllerRevision);
        EXPECT_EQ(system.GetSynthesiser().GetVersion().revision, c.synthesiserRevision);
        EXPECT_EQ(system.GetSynthesiser().GetCapabilities().ChannelComp, c.channelComp);
    }
}

TEST_F(Identification, MagicWithoutCatalogueRowLeavesBoardsValidButUnnamed) {
    SetModels(0x1234, 0x4321);
    ASSERT_TRUE(sys.Initialise());
    // Valid means that the board answered properly, not that its model is known. A silent board is
    // named "Null" instead, while these names stay empty.
    for (bool valid : {sys.GetController().IsValid(), sys.GetSynthesiser().IsValid()})
        EXPECT_TRUE(valid);
    EXPECT_EQ(sys.GetController().GetModel(), "");
    EXPECT_EQ(sys.GetController().GetDescription(), "");
    EXPECT_EQ(sys.GetSynthesiser().GetModel(), "");
    EXPECT_EQ(sys.GetSynthesiser().GetDescription(), "");
    EXPECT_FALSE(sys.GetController().GetCapabilities().FastTransfer);
    // Without a catalogue row the synthesiser keeps the values of a default-constructed
    // Capabilities, so the comparison is with that and not with a fixed number.
    EXPECT_DOUBLE_EQ(sys.GetSynthesiser().GetCapabilities().SysClock,
                     NyxSynthesiser::Capabilities().SysClock);
    // A controller of unknown capabilities is read as one holding a single image.
    EXPECT_TRUE(Sent(Sim::Images::Fc).empty());
    EXPECT_EQ(sys.GetController().GetImageTable().size(), 1u);
}

// The "FX2" option doubles the clock and the band of the catalogue entry, once.
TEST_F(Identification, FX2OptionDoublesClockAndBandOnce) {
    // The option is recognised by a user file, type 15, whose name starts with "FX2". Two such
    // files must still double only once: 500 becomes 1000, not 2000. The last two rows each miss
    // one of the two conditions.
    struct Case {
        const char* what;
        std::vector<FileEntry> files;
        bool option;
    } cases[] = {
        {"one entry padded with NULs", {{15, 1024, 10, false, "FX2"}}, true},
        {"longer name", {{15, 1024, 10, false, "FX2boost"}}, true},
        {"two entries", {{15, 1024, 10, false, "FX2"}, {15, 1100, 10, false, "FX2b"}}, true},
        {"not a user file", {{3, 1024, 10, false, "FX2"}}, false},
        {"other name", {{15, 1024, 10, false, "FX1"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sim::WriteFileTable(unit, c.files);
        NyxSystem system(&cm, "link");
        ASSERT_TRUE(system.Initialise());
        const auto caps = system.GetSynthesiser().GetCapabilities();
        const double factor = c.option ? 2.0 : 1.0;
        EXPECT_DOUBLE_EQ(caps.SysClock, 500 * factor);
        EXPECT_DOUBLE_EQ(caps.LowerFreq, 20 * factor);
        EXPECT_DOUBLE_EQ(caps.UpperFreq, 200 * factor);
        // The synchronisation clock is expected to stay at the catalogue's 500 / 4 = 125 in every
        // case, also when the option raises the system clock to 1000.
        EXPECT_DOUBLE_EQ(caps.SyncClock, 125);
        const auto option = system.GetSynthesiser().GetOption();
        if (c.option) {
            ASSERT_NE(option, nullptr);
            // The option reports its own name and not the file's, so a file called "FX2boost"
            // still gives "FX2".
            EXPECT_EQ(option->GetName(), "FX2");
        } else {
            EXPECT_EQ(option, nullptr);
        }
        EXPECT_EQ(system.GetSynthesiser().GetFST().GetCount(), c.files.size());
    }
}

TEST_F(Identification, LeftOverScriptsAreRemoved) {
    // Only type 3 files with a script's name may go. "stoplsx" differs from "stoplsm" in its last
    // letter and "alwaoww2" is a user file, so both must survive, as must "PHSCLR".
    Sim::WriteFileTable(unit, {
                                  {3, 1024, 10, false, "alwaoww1"},
                                  {3, 1034, 10, false, "PHSCLR"},
                                  {3, 1044, 10, false, "alwaowwr"},
                                  {3, 1054, 10, false, "stoplsm"},
                                  {3, 1064, 10, false, "stoplsx"},
                                  {15, 1074, 10, false, "alwaoww2"},
                                  {3, 1084, 10, false, "alwaoww4"},
                              });
    ASSERT_TRUE(sys.Initialise());

    std::vector<std::string> onUnit;
    // A removed file leaves an entry of type 0 in its place, which is skipped here. Going through
    // c_str() ends each name at its first NUL, so padding cannot upset the comparison.
    for (const auto& e : Sim::ReadFileTable(unit))
        if (e.type != 0) onUnit.push_back(e.name.c_str());
    EXPECT_EQ(onUnit, (std::vector<std::string>{"PHSCLR", "stoplsx", "alwaoww2"}));

    // The table held in memory must agree with the one on the unit. Entries do not move up: slots
    // 0, 2, 3 and 6 are emptied, and the survivors stay in 1, 4 and 5.
    const FileSystemTable& held = sys.GetSynthesiser().GetFST();
    for (unsigned slot : {0u, 2u, 3u, 6u}) EXPECT_EQ(held[slot].GetType(), 0) << slot;
    for (unsigned slot : {1u, 4u, 5u}) EXPECT_NE(held[slot].GetType(), 0) << slot;
}

TEST_F(Identification, NoScriptsNoTableWrite) {
    Sim::WriteFileTable(unit, {{3, 1024, 10, false, "PHSCLR"}});
    ASSERT_TRUE(sys.Initialise());
    // With nothing to remove, no request on function code 2 may be a write, so the unit's table is
    // not rewritten at each identification.
    for (const auto& r : Sent(2)) EXPECT_TRUE(r.read);
}

TEST_F(Identification, LogsItsProgress) {
    Sim::WriteFileTable(unit, {{15, 1024, 10, false, "FX2"}});
    // The fixture switches logging off, and this object switches it on again for its lifetime, so
    // it has to exist before Initialise() runs.
    LogCapture log;
    ASSERT_TRUE(sys.Initialise());
    for (const char* line :
         {"info Added Controller NyxP", "info Added Synthesiser Nyx4",
          "info NyxSystem: reading back FST", "info NyxSystem::Initialise() Complete"}) {
        // Has() compares whole lines including the severity, and the order of the lines is not
        // checked.
        EXPECT_TRUE(log.Has(line)) << line;
    }
}

TEST_F(Identification, DefaultSystemAnswersNothing) {
    // A system built without a connection must take every call below without failing: the ones
    // returning bool answer false, and the others do nothing visible.
    NyxSystem none;
    none.Connect();
    none.SetTimeouts(1, 1, 1, 1);
    EXPECT_FALSE(none.IsOpen());
    EXPECT_FALSE(none.Initialise());
    CS_ETH eth;
    EXPECT_FALSE(none.ApplySettings(eth));
    EXPECT_FALSE(none.RetrieveSettings(eth));
    none.Disconnect();
    EXPECT_EQ(none.GetConnection(), nullptr);
    EXPECT_FALSE(none.GetController().IsValid());
}

TEST_F(Identification, ConnectionOperationsReachTheConnection) {
    EXPECT_TRUE(sys.IsOpen());
    sys.Disconnect();
    EXPECT_FALSE(sys.IsOpen());
    // The system works on the fixture's connection itself, so closing it through the system closes
    // it for other users of that connection as well.
    EXPECT_FALSE(cm.IsOpen());
    // The timeouts are set while the link is closed, and the unit must still be reachable and
    // identifiable once it is opened again.
    sys.SetTimeouts(200, 300, 2000, 0);
    sys.Connect();
    EXPECT_TRUE(sys.IsOpen());
    EXPECT_TRUE(sys.Initialise());
    EXPECT_TRUE(sys.GetController().IsValid());
}

}  // namespace
}  // namespace Nyx::Testing
