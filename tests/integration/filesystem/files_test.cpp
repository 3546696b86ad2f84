// Files on the synthesiser: storing and fetching them, finding space, and managing the table.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FileSystemWorld.h"
#include "identification/IdentificationWorld.h"
#include "nyx/device/DDSScript.h"
#include "nyx/device/FileSystemTableWriter.h"
#include "nyx/device/FileSystemManager.h"
#include "nyx/device/FileSystemReader.h"
#include "nyx/device/FileSystemWriter.h"
#include "nyx/device/UserFileReader.h"
#include "nyx/device/UserFileWriter.h"

namespace Nyx::Testing {
namespace {

using namespace std::chrono_literals;
using Sim::Bytes;
using Sim::Fault;
using Sim::FileEntry;

using FilesOnUnit = FileSystemWorld;

// FindSpace is given the size of the body alone, but the range it looks for must also hold the
// two-byte magic number that precedes the body. Free space is sought from 1024, just above the
// table, up to 0x1FFFF. In the gap cases, file a ends at 1124 and file b starts at 1200, which
// leaves 76 bytes. A body of 74 fits exactly, while one of 75 needs 77 bytes and goes behind b, at
// 1250.
TEST_F(FilesOnUnit, FindSpaceTakesTheLowestFreeRange) {
    struct Case {
        const char* what;
        std::vector<FileEntry> files;
        // Without the magic number: a body of 0x20000 - 1024 - 2 bytes makes a file that fills the
        // whole area.
        std::size_t body;
        bool found;
        // Compared only when space is expected; the zero in the other cases is a filler.
        uint32_t address;
    } cases[] = {
        {"empty table", {}, 10, true, 1024},
        {"after one file", {{3, 1024, 100, false, "a"}}, 10, true, 1124},
        {"gap just wide enough",
         {{3, 1024, 100, false, "a"}, {3, 1200, 50, false, "b"}},
         74,
         true,
         1124},
        {"gap one byte short",
         {{3, 1024, 100, false, "a"}, {3, 1200, 50, false, "b"}},
         75,
         true,
         1250},
        {"file in a higher slot lies first",
         {{3, 1200, 50, false, "b"}, {3, 1024, 100, false, "a"}},
         75,
         true,
         1250},
        {"ends at 0x1FFFF", {}, 0x20000 - 1024 - 2, true, 1024},
        {"would end at 0x20000", {}, 0x20000 - 1024 - 1, false, 0},
        {"larger than the EEPROM", {}, 0xFFFFFFFFu, false, 0},
    };
    for (const Case& c : cases) {
        Install(c.files);
        uint32_t address = 0;
        FileSystemManager fm(sys);
        EXPECT_EQ(fm.FindSpace(address, c.body), c.found) << c.what;
        if (c.found) {
            EXPECT_EQ(address, c.address) << c.what;
        }
    }
}

// The existing file covers 1024 to 1053, so the new one is expected at 1054. Its table length is
// 202, the 200 body bytes plus two for the magic number, while both readers hand back the body
// alone.
TEST_F(FilesOnUnit, UserFileGoesToTheUnitAndComesBack) {
    Install({{3, 1024, 30, false, "PHSCLR"}});
    const Bytes body = Pattern(200, 11);
    const int slot = UserFileWriter(sys, body, "notes").Write();
    ASSERT_EQ(slot, 1);

    // Magic number first, then the body, right after the existing file.
    Bytes stored = Sim::Le16(unit.Config().synthesiserMagic);
    stored.insert(stored.end(), body.begin(), body.end());
    EXPECT_EQ(Sim::EepromRead(unit, 0, 1054, stored.size()), stored);
    const auto table = Sim::ReadFileTable(unit);
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[1].type, 15);
    EXPECT_EQ(table[1].address, 1054u);
    EXPECT_EQ(table[1].length, 202u);
    EXPECT_FALSE(table[1].isDefault);
    // Names take eight bytes in the table, so "notes" comes back with three NULs behind it.
    EXPECT_EQ(table[1].name, Name8("notes"));
    // The writer also brings the kit's own table up to date; no new scan takes place between the
    // write and this check.
    EXPECT_EQ(Held().GetCount(), 2);
    EXPECT_EQ(Held()[1].GetLength(), 202u);

    Bytes back;
    EXPECT_TRUE(UserFileReader(sys, "notes").Read(back));
    EXPECT_EQ(back, body);
    // Emptied so that the read by slot number has to supply the bytes itself.
    back.clear();
    EXPECT_TRUE(FileSystemReader(sys, 1).Read(back));
    EXPECT_EQ(back, body);
}

// Length 2 is the smallest valid file. Reading it succeeds with an empty body, and the bytes put
// into the buffer beforehand must be gone afterwards.
TEST_F(FilesOnUnit, EmptyBodyIsAFileOfItsMagicNumberAlone) {
    const int slot = UserFileWriter(sys, {}, "empty").Write();
    ASSERT_EQ(slot, 0);
    EXPECT_EQ(Held()[0].GetLength(), 2u);
    EXPECT_EQ(Sim::EepromRead(unit, 0, 1024, 2), Sim::Le16(unit.Config().synthesiserMagic));
    // The store above sent EEPROM requests too; they are dropped so that the count below covers
    // the read alone.
    unit.Log().Clear();
    Bytes back = {1, 2, 3};
    EXPECT_TRUE(UserFileReader(sys, 0).Read(back));
    EXPECT_TRUE(back.empty());
    EXPECT_EQ(Sent(2).size(), 1u);  // the magic number only
}

// The body passed to the writer is always ten bytes, so each file would take twelve with its magic
// number. At 1990 it would reach 2001 and run into the file at 2000, although the length of 5 in
// the entry would not. At 2099 its first byte would already fall on the last byte of the other
// file.
TEST_F(FilesOnUnit, WriterRefusesFilesThatWouldDamageOthers) {
    std::vector<FileEntry> full;
    // Fills all 33 slots with files laid end to end from 1024 to 4323. Address 0x10000 is
    // therefore free, and the lack of a slot is the only reason left to refuse.
    for (uint32_t i = 0; i < 33; ++i) full.push_back({1, 1024 + 100 * i, 100, false, "f"});
    struct Case {
        const char* what;
        std::vector<FileEntry> files;
        FileSystemTableEntry entry;
    } cases[] = {
        {"over another file",
         {{3, 2000, 100, false, "a"}},
         FileSystemTableEntry(15, 1990, 5, false, "x")},
        {"magic number over another file's end",
         {{3, 2000, 100, false, "a"}},
         FileSystemTableEntry(15, 2099, 0, false, "x")},
        {"inside the table", {}, FileSystemTableEntry(15, 600, 10, false, "x")},
        {"past the end of the file area", {}, FileSystemTableEntry(15, 0x1FFF8, 10, false, "x")},
        {"no free slot", full, FileSystemTableEntry(15, 0x10000, 10, false, "x")},
    };
    for (const Case& c : cases) {
        Install(c.files);
        EXPECT_EQ(FileSystemWriter(sys, c.entry, Pattern(10)).Write(), -1) << c.what;
        // The refusal has to come before the first write, because a magic number or body already
        // sent would have overwritten the other file.
        EXPECT_EQ(EepromWrites(), 0u) << c.what;
        EXPECT_EQ(Held().GetCount(), c.files.size()) << c.what;
    }
    // The limit from the accepted side: 14 bytes plus the magic number from 0x1FFF0 end exactly at
    // 0x1FFFF, the last byte of the area.
    Install({});
    EXPECT_EQ(FileSystemWriter(sys, FileSystemTableEntry(15, 0x1FFF0, 14, false, "x"), Pattern(14))
                  .Write(),
              0);
}

// Follows a store through its steps, breaking one at a time: reading the unit's magic number
// (function 7, address 0), writing it at 4096, writing the body at 4098 and writing the table at
// 512. Wherever it stops, neither the unit's table nor the kit's may list the new file.
TEST_F(FilesOnUnit, WriterReportsEachFailure) {
    UseShortTimeouts();
    struct Case {
        const char* what;
        Fault fault;
    } cases[] = {
        {"magic number refused", Fault::Refused().At(7, 0)},
        {"magic number short", Fault::Truncated(1).At(7, 0)},
        {"magic write lost", Sim::AtEepromChunk(Fault::BadCrc(), 0, 4096)},
        {"body write lost", Sim::AtEepromChunk(Fault::BadCrc(), 0, 4098)},
        {"table write lost", Sim::AtEepromChunk(Fault::NoReply(), 0, 512)},
    };
    for (const Case& c : cases) {
        Install({{1, 1024, 100, false, "comp"}});
        unit.Inject(c.fault);
        EXPECT_EQ(
            FileSystemWriter(sys, FileSystemTableEntry(2, 4096, 20, false, "tone"), Pattern(20))
                .Write(),
            -1)
            << c.what;
        EXPECT_EQ(Held().GetCount(), 1) << c.what;
        EXPECT_EQ(Sim::ReadFileTable(unit).size(), 1u) << c.what;
        // A fault that the writer never got as far as must not linger and strike the next case.
        unit.ClearFaults();
    }
    // With no identified synthesiser the writer gives up before it even asks for the magic number,
    // hence the empty log.
    sys.SetSynthesiser(NyxSynthesiser());
    unit.Log().Clear();
    EXPECT_EQ(FileSystemWriter(sys, FileSystemTableEntry(2, 4096, 20, false, "tone"), Pattern(20))
                  .Write(),
              -1);
    EXPECT_EQ(unit.Log().Size(), 0u);
}

// A file is read only if its table length can hold the magic number and its first two bytes match
// the unit's. Lengths 0 and 1 are turned down from the table alone. A body that arrives incomplete
// fails the read as well, as when four of the ten bytes at 5002 come back.
TEST_F(FilesOnUnit, ReaderRefusesDoubtfulFiles) {
    Install({{15, 2048, 12, false, "good"},
             {15, 3000, 12, false, "foreign"},
             {15, 4000, 1, false, "tiny"},
             {15, 4100, 0, false, "zero"},
             {15, 5000, 12, false, "short"}});
    Sim::WriteFile(unit, 2048, Pattern(10));
    Sim::EepromWrite(unit, 0, 3000, {0x00, 0x7C});  // another unit's magic number
    Sim::WriteFile(unit, 5000, Pattern(10));
    struct Case {
        const char* name;
        // Late(0ms) adds no delay and serves as "no fault" where the entry or the stored bytes are
        // the reason to refuse.
        Fault fault;
        // Whether the refusal may come after EEPROM access. For "good" it may not: the unit's own
        // magic number is asked for first, and without it there is nothing to compare the file
        // with.
        bool eepromRead;
    } cases[] = {
        {"foreign", Fault::Late(0ms), true},
        {"tiny", Fault::Late(0ms), false},
        {"zero", Fault::Late(0ms), false},
        {"missing", Fault::Late(0ms), false},
        {"short", Sim::AtEepromChunk(Fault::Truncated(4), 0, 5002), true},
        {"good", Fault::ErrorFlag().At(7, 0), false},
    };
    for (const Case& c : cases) {
        unit.Inject(c.fault);
        unit.Log().Clear();
        Bytes body = {9};
        EXPECT_FALSE(FileSystemReader(sys, c.name).Read(body)) << c.name;
        EXPECT_EQ(!Sent(2).empty(), c.eepromRead) << c.name;
        unit.ClearFaults();
    }
    Bytes body;
    // Slots run from 0 to 32, so 33 is the first number past the end.
    EXPECT_FALSE(FileSystemReader(sys, 33).Read(body));
    EXPECT_FALSE(FileSystemReader(sys, -1).Read(body));
    // The same file is readable once the fault is gone, so the refusal in the loop was due to the
    // flagged reply.
    EXPECT_TRUE(FileSystemReader(sys, "good").Read(body));
    EXPECT_EQ(body, Pattern(10));
}

// The file sits in slot 5 behind five empty entries that the installed count includes. Taking one
// off that count would leave five; the expected zero shows that the occupied slots are counted
// afresh.
TEST_F(FilesOnUnit, DeleteEmptiesTheSlotAndRecounts) {
    Install({{}, {}, {}, {}, {}, {3, 2048, 25, false, "stoplsm"}});
    FileSystemManager fm(sys);
    // One number past the last slot, one negative, and one slot that exists but is empty.
    for (int bad : {33, -1, 0}) EXPECT_FALSE(fm.Delete(bad)) << bad;
    EXPECT_FALSE(fm.Delete("nothere"));
    EXPECT_EQ(EepromWrites(), 0u);

    EXPECT_TRUE(fm.Delete("stoplsm"));
    EXPECT_EQ(Held().GetCount(), 0);
    EXPECT_TRUE(Sim::ReadFileTable(unit).empty());

    Install({{3, 2048, 25, false, "stoplsm"}});
    unit.Inject(Sim::AtEepromChunk(Fault::BadCrc(), 0, 512));
    EXPECT_FALSE(fm.Delete(0));
    // The kit's table changes only once the unit has taken the write, so after a failed write the
    // file is still listed.
    EXPECT_EQ(Held().GetCount(), 1);
}

// The second entry is empty yet counted on installation. A recount would give 1, so the 2 below
// shows that changing the flag leaves the count alone.
TEST_F(FilesOnUnit, DefaultFlagIsSetAndCleared) {
    Install({{3, 2048, 25, false, "PHSCLR"}, {}});
    FileSystemManager fm(sys);
    EXPECT_TRUE(fm.SetDefault("PHSCLR"));
    EXPECT_TRUE(Held()[0].IsDefault());
    EXPECT_TRUE(Sim::ReadFileTable(unit).at(0).isDefault);
    EXPECT_EQ(Held().GetCount(), 2);  // not recounted
    EXPECT_TRUE(fm.ClearDefault(0));
    EXPECT_FALSE(Sim::ReadFileTable(unit).at(0).isDefault);
    EXPECT_FALSE(fm.SetDefault(1));
    EXPECT_FALSE(fm.ClearDefault(40));
    EXPECT_FALSE(fm.SetDefault("other"));

    unit.Inject(Sim::AtEepromChunk(Fault::BadCrc(), 0, 512));
    EXPECT_FALSE(fm.SetDefault(0));
    // The flag was cleared above, and the failed table write must not set it in the kit's copy.
    EXPECT_FALSE(Held()[0].IsDefault());
}

// A run is a write on function 14 with the slot number as its address and no payload. Empty slots
// keep their numbers, so "pacc_clr" is run as 2 although it is the second file.
TEST_F(FilesOnUnit, ExecuteAsksTheSynthesiserToRunTheFile) {
    Install({{3, 2048, 25, false, "PHSCLR"}, {}, {3, 3000, 25, false, "pacc_clr"}});
    FileSystemManager fm(sys);
    EXPECT_TRUE(fm.Execute("pacc_clr"));
    const auto runs = Sent(14);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_FALSE(runs[0].read);
    EXPECT_EQ(runs[0].addr, 2);
    EXPECT_EQ(runs[0].len, 0);
    EXPECT_TRUE(runs[0].payload.empty());

    unit.Log().Clear();
    for (int bad : {3, 1, -1, 40}) EXPECT_FALSE(fm.Execute(bad)) << bad;
    EXPECT_FALSE(fm.Execute("nothere"));
    EXPECT_TRUE(Sent(14).empty());

    UseShortTimeouts();
    const Fault answers[] = {Fault::Refused(), Fault::ErrorFlag(), Fault::NoReply()};
    // Sending the request is not enough for success: a refusal, a flagged reply and silence each
    // make the run fail.
    for (const Fault& f : answers) {
        unit.Inject(Fault(f).On(14));
        EXPECT_FALSE(fm.Execute(0));
    }
}

// Each call that does not happen says why in exactly one line, whether the reason is its own or
// one found further down (a refused magic number, a table that cannot be written).
TEST_F(FilesOnUnit, EachFailureSaysWhyInOneLine) {
    UseShortTimeouts();
    std::vector<FileEntry> full;
    for (uint32_t i = 0; i < 33; ++i) full.push_back({1, 1024 + 100 * i, 100, false, "f"});
    const std::vector<FileEntry> two = {{3, 2048, 25, false, "PHSCLR"}, {}, {3, 3000, 12, false, "x"}};
    // Shared by two cases, since both the table writer and Sanitise need the unit's magic number
    // and end their message the same way.
    const std::string kMagic = "the unit's magic number was not read in a good reply";
    struct Case {
        const char* what;
        std::vector<FileEntry> files;
        Fault fault;
        std::function<bool(NyxSystem&)> call;  // true when the call reported a failure
        // The expected text without the "error " severity in front, which is added in the
        // comparison.
        std::string line;
    } cases[] = {
        {"delete an empty slot", two, Fault::Late(0ms),
         [](NyxSystem& s) { return !FileSystemManager(s).Delete(1); },
         "FileSystemManager::Delete failed, slot 1 holds no file"},
        {"set default by a missing name", two, Fault::Late(0ms),
         [](NyxSystem& s) { return !FileSystemManager(s).SetDefault("other"); },
         "FileSystemManager::SetDefault failed, no file is named \"other\""},
        {"clear default outside the slots", two, Fault::Late(0ms),
         [](NyxSystem& s) { return !FileSystemManager(s).ClearDefault(40); },
         "FileSystemManager::ClearDefault failed, slot 40 holds no file"},
        {"run refused", two, Fault::Refused().On(14),
         [](NyxSystem& s) { return !FileSystemManager(s).Execute(0); },
         "FileSystemManager::Execute failed, the unit refused, flagged or did not answer the run"},
        {"delete whose table write has no magic number", two, Fault::Refused().At(7, 0),
         [](NyxSystem& s) { return !FileSystemManager(s).Delete(0); },
         "FileSystemTableWriter::Write failed, " + kMagic},
        {"sanitise without a magic number", two, Fault::ErrorFlag().At(7, 0),
         [](NyxSystem& s) { return !FileSystemManager(s).Sanitise(); },
         "FileSystemManager::Sanitise failed, " + kMagic},
        {"read a missing name", two, Fault::Late(0ms),
         [](NyxSystem& s) {
             Bytes b;
             return !FileSystemReader(s, "nothere").Read(b);
         },
         "FileSystemReader::Read failed, no file is named \"nothere\""},
        {"read a foreign file", two, Fault::Late(0ms),
         [](NyxSystem& s) {
             // Slot 2 is the file at 3000, whose first bytes the loop below overwrites.
             Bytes b;
             return !FileSystemReader(s, 2).Read(b);
         },
         "FileSystemReader::Read failed, the file does not begin with the unit's magic number"},
        {"write with no free slot", full, Fault::Late(0ms),
         [](NyxSystem& s) {
             // The full table ends at 4323, so the address itself is free and only the slot is
             // lacking.
             return FileSystemWriter(s, FileSystemTableEntry(15, 0x10000, 10, false, "x"),
                                     Pattern(10))
                        .Write() < 0;
         },
         "FileSystemWriter::Write failed, the file table has no free slot"},
        {"user file with no room", two, Fault::Late(0ms),
         [](NyxSystem& s) { return UserFileWriter(s, Bytes(0x20000), "big").Write() < 0; },
         "UserFileWriter::Write failed, no room in the file area for the file"},
        {"script naming an unknown register", two, Fault::Late(0ms),
         [](NyxSystem& s) {
             const DDSScript script = {DDSScriptRegister(static_cast<DDSScriptRegister::Name>(99))};
             return DDSScriptDownload(s, script).Store("s", false) < 0;
         },
         "DDSScriptDownload::Store failed, the script names an unknown register"},
    };
    for (const Case& c : cases) {
        Install(c.files);
        // Has to be repeated after each Install, and matters only to the case that reads slot 2.
        Sim::EepromWrite(unit, 0, 3000, {0x00, 0x7C});  // another unit's magic number
        unit.Inject(c.fault);
        std::vector<std::string> errors;
        {
            // The capture covers the call alone, so that lines from the set-up or from clearing
            // the faults are not counted.
            LogCapture log;
            EXPECT_TRUE(c.call(sys)) << c.what;
            for (const std::string& line : log.Lines())
                if (line.rfind("error ", 0) == 0) errors.push_back(line);
        }
        // Comparing the whole list also catches a second line. When the table write inside Delete
        // fails, the table writer reports it and Delete must add nothing of its own.
        EXPECT_EQ(errors, std::vector<std::string>{"error " + c.line}) << c.what;
        unit.ClearFaults();
    }
}

// Two default type-3 files, two overlapping files, one file whose magic number is wrong and one
// outside the file area: what survives is packed by type.
TEST_F(FilesOnUnit, SanitiseRepairsAndPacksTheTable) {
    // Seven entries go in and four remain. "badmagic" and "intable" drop out, and of the
    // overlapping pair, 5000 to 5049 and 5040 to 5089, "over2" is kept. The rest are ordered by
    // type as 1, 3, 3, 15, with "s1" still ahead of "s2".
    Install({{3, 2000, 50, true, "s1"},
             {1, 3000, 50, false, "comp"},
             {3, 4000, 50, true, "s2"},
             {15, 5000, 50, false, "over1"},
             {15, 5040, 50, false, "over2"},
             {2, 6000, 50, false, "badmagic"},
             {2, 600, 50, false, "intable"}});
    for (uint32_t a : {2000u, 3000u, 4000u, 5040u}) Sim::WriteFile(unit, a, Pattern(48));
    // "over1" gets a valid magic number, so the overlap is the only ground for removing it.
    Sim::EepromWrite(unit, 0, 5000, Sim::Le16(unit.Config().synthesiserMagic));
    Sim::EepromWrite(unit, 0, 6000, {0x12, 0x34});

    ASSERT_TRUE(FileSystemManager(sys).Sanitise());
    const auto t = Sim::ReadFileTable(unit);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0].name, Name8("comp"));
    EXPECT_EQ(t[1].name, Name8("s1"));
    EXPECT_TRUE(t[1].isDefault);
    EXPECT_EQ(t[2].name, Name8("s2"));
    // One default per type: "s1" comes first and keeps the flag, "s2" stays as an ordinary file.
    EXPECT_FALSE(t[2].isDefault);
    EXPECT_EQ(t[3].name, Name8("over2"));
    EXPECT_EQ(Held().GetCount(), 4);
    EXPECT_EQ(Held()[0].GetType(), 1);
}

// The types stand in the order 3, 1, so a pass that succeeded would have to rewrite the table;
// that gives the absence of writes its meaning. A magic number that cannot be read does not count
// as a wrong one: the pass stops instead of dropping the file.
TEST_F(FilesOnUnit, SanitiseWritesNothingWhenItCannotCheck) {
    Install({{3, 2000, 50, false, "s1"}, {1, 3000, 50, false, "comp"}});
    for (uint32_t a : {2000u, 3000u}) Sim::WriteFile(unit, a, Pattern(48));
    const Fault faults[] = {Fault::ErrorFlag().At(7, 0),
                            Sim::AtEepromChunk(Fault::BadCrc(), 0, 3000)};
    for (const Fault& f : faults) {
        unit.Log().Clear();
        unit.Inject(f);
        EXPECT_FALSE(FileSystemManager(sys).Sanitise());
        EXPECT_EQ(EepromWrites(), 0u);
        unit.ClearFaults();
    }
    // Here the checks succeed and the table write itself fails. Type 3 still in slot 0 shows that
    // the kit did not adopt the sorted table.
    unit.Inject(Sim::AtEepromChunk(Fault::BadCrc(), 0, 512));
    EXPECT_FALSE(FileSystemManager(sys).Sanitise());
    EXPECT_EQ(Held()[0].GetType(), 3);
}

// A chunk whose outcome never comes must not hold the caller: a closed connection ends the wait
// at once, a connection that stays open after the limit its time-outs give.
TEST_F(FilesOnUnit, WaitsEndWithoutAnOutcome) {
    Install({{1, 1024, 100, false, "comp"}});
    FileSystemManager fm(sys);
    cm.LoseRequests(true);
    std::thread closer([this] {
        // Leaves Delete time to be waiting when the connection closes.
        std::this_thread::sleep_for(100ms);
        cm.Disconnect();
    });
    EXPECT_FALSE(fm.Delete(0));
    // Joined before the connection is opened again, or the late Disconnect could close the new one
    // and end the second wait for the wrong reason.
    closer.join();
    EXPECT_EQ(Held().GetCount(), 1);

    cm.LoseRequests(false);
    // Short time-outs, because the limit of the next wait is derived from them; with the defaults
    // of seconds it could outlast the bound below.
    Connect({20, 50, 2000});
    cm.LoseRequests(true);
    const auto start = std::chrono::steady_clock::now();
    // Nobody closes the connection this time, so only the time limit can end the call.
    EXPECT_FALSE(fm.Delete(0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    cm.LoseRequests(false);
}

}  // namespace
}  // namespace Nyx::Testing
