// The controller's image table: read at identification, viewed, erased and cleared.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "IdentificationWorld.h"
#include "nyx/transfers/ImageTableReader.h"
#include "nyx/transfers/ImageTableViewer.h"

namespace Nyx::Testing {
namespace {

using Sim::Fault;
namespace Context = Sim::Images::Context;
namespace Magic = Sim::Magic;

// Stored names come back filled with NULs to 16 characters, and std::string compares those too, so
// "img0" has to grow to 4 characters plus 12 NULs before it can equal an entry's name. A longer
// name would be cut.
std::string Name16(const std::string& s) {
    std::string n = s;
    n.resize(16, '\0');
    return n;
}

// Keeps table order, so comparing the result checks which entries survived, their order, and that
// ids were not renumbered.
std::vector<int> Ids(const ImageTable& table) {
    std::vector<int> ids;
    for (const auto& e : table) ids.push_back(e.GetId());
    return ids;
}

// Reads the simulated unit's table, not the host's description. Going through c_str() stops at the
// first NUL, so padded names compare equal to plain literals such as "img0".
std::vector<std::string> Names(const std::vector<Sim::TableEntry>& table) {
    std::vector<std::string> names;
    for (const auto& e : table) names.push_back(e.name.c_str());
    return names;
}

// Error and warning lines other than the connection's own about each reply and about replies
// out of step: each false of the viewer, and each table read that gives no table, says why in
// exactly one.
std::size_t FailureLines(LogCapture& log) {
    std::size_t n = 0;
    // A call to rfind with position 0 tests for a prefix. The whole condition is a bool, so a line
    // adds 1 or 0 to the count.
    for (const std::string& l : log.Lines())
        n += (l.rfind("error ", 0) == 0 || l.rfind("warning ", 0) == 0) &&
             l.find(" Msg ") == std::string::npos && l.find(" Replies ") == std::string::npos;
    return n;
}

// A reply's fault, and how the line that reports it says it.
struct FaultAndLine {
    Fault fault;
    // The tail of the expected log line; the tests put the fixed beginning in front of it.
    const char* why;
};

// Lets a test fill the simulated unit's table, identify it through sys, and then compare three
// views: the host's description, the unit's own table and the requests that passed between them.
class ImageTableWorld : public IdentificationWorld {
  protected:
    // A FastTransfer controller holding n images, identified as a scan would.
    void Identify(unsigned n) {
        // The unit's table has to be in place before Initialise, because identification is when
        // the host reads it. An ASSERT here leaves this helper only, not the test that called it.
        Sim::SetImageTable(unit, StoredImages(n));
        ASSERT_TRUE(sys.Initialise());
        ASSERT_EQ(sys.GetController().GetImageTable().size(), n);
        // Drops the identification traffic, so later request counts cover just what the test
        // itself caused.
        unit.Log().Clear();
    }
    // Built before sys is identified, and still used after tests assign a new system to sys. It
    // works on whatever table sys holds at the time of the call.
    ImageTableViewer viewer{sys};
};

TEST_F(ImageTableWorld, FastTransferTableIsReadEntryByEntry) {
    for (unsigned n : {0u, 3u, 5u}) {
        SCOPED_TRACE(n);
        Sim::SetImageTable(unit, StoredImages(n));
        // The request log outlives the system of the previous pass. Without this, the second pass
        // would find two count requests instead of one.
        unit.Log().Clear();
        NyxSystem system(&cm, "link");
        ASSERT_TRUE(system.Initialise());

        const ImageTable& table = system.GetController().GetImageTable();
        ASSERT_EQ(table.size(), n);
        // With n = 0 this separates an empty table that was really read from one that could not be
        // read, which is also empty but not valid.
        EXPECT_TRUE(system.GetController().IsImageTableValid());
        const auto expected = StoredImages(n);
        unsigned i = 0;
        for (const auto& e : table) {
            EXPECT_EQ(e.GetId(), static_cast<int>(i));
            EXPECT_EQ(e.GetUUID(), expected[i].uuid);
            EXPECT_EQ(e.GetPoints(), expected[i].points);
            EXPECT_EQ(e.GetByteLength(), expected[i].byteLength);
            EXPECT_EQ(e.GetFormatCode(), expected[i].formatCode);
            EXPECT_EQ(e.GetAddress(), expected[i].address);
            EXPECT_EQ(e.GetName(), Name16(expected[i].name));
            ++i;
        }

        // The count is one two-byte read, followed by one 49-byte read per entry with the entry's
        // index as the address. For n = 0 no entry read may follow.
        const auto count = TableRequests(Context::Count);
        ASSERT_EQ(count.size(), 1u);
        EXPECT_TRUE(count[0].read);
        EXPECT_EQ(count[0].len, 2);
        const auto reads = TableRequests(Context::ReadEntry);
        // Must stop the test on a mismatch, since the loop below indexes reads up to n - 1.
        ASSERT_EQ(reads.size(), n);
        for (unsigned k = 0; k < n; ++k) {
            EXPECT_TRUE(reads[k].read);
            EXPECT_EQ(reads[k].addr, k);
            EXPECT_EQ(reads[k].len, 49);
        }
    }
}

// An entry that does not come back whole and in good order is left out, in one line; the others
// keep the controller's ids, and the table is marked as not read whole.
TEST_F(ImageTableWorld, DoubtfulEntryIsLeftOut) {
    // A whole record is 49 bytes, so Truncated(48) is the nearest miss: one byte short.
    const FaultAndLine cases[] = {{Fault::Refused(), "was refused"},
                 {Fault::ErrorFlag(), "carried the error flag"},
                 {Fault::BadCrc(), "came back corrupted"},
                 {Fault::Truncated(48), "carried 48 bytes, not a whole record"}};
    Sim::SetImageTable(unit, StoredImages(5));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Removes whatever the previous case left armed, so that one fault alone explains the
        // single failure line.
        unit.ClearFaults();
        // The row is const, so the address is set on a copy.
        Fault atEntry = c.fault;
        // The address of an entry read is its zero-based index, so this hits the fourth of five
        // reads. The ids become 0, 1, 2, 4: the gap stays, and the entry after it is still read.
        unit.Inject(atEntry.At(Sim::Images::Fc, 3));
        NyxSystem system(&cm, "link");
        LogCapture log;
        ASSERT_TRUE(system.Initialise());
        EXPECT_EQ(Ids(system.GetController().GetImageTable()), (std::vector<int>{0, 1, 2, 4}));
        EXPECT_FALSE(system.GetController().IsImageTableValid());
        // A viewer made afterwards has to report the same doubt as the controller description it
        // looks at.
        EXPECT_FALSE(ImageTableViewer(system).IsValid());
        EXPECT_EQ(FailureLines(log), 1u) << ::testing::PrintToString(log.Lines());
        EXPECT_TRUE(log.Has(std::string("error Image table: entry 3 of 5 left out, its reply ") +
                            c.why));
    }
}

struct SilentTableCase {
    const char* name;
    // What the count reply claims, independent of the three images the handler can really deliver.
    uint16_t announced;
    std::vector<int> ids;
    // Entry reads sent, including the one that got no answer.
    std::size_t entryReads;
};

// Makes the test framework print the case by name in place of a dump of its bytes.
void PrintTo(const SilentTableCase& c, std::ostream* os) {
    *os << c.name;
}

class SilentTable : public ImageTableWorld, public ::testing::WithParamInterface<SilentTableCase> {};

// A controller that announces more entries than it answers: reading ends at the first entry
// without a reply (keeping those before it), and a count no controller can hold is not read
// at all, rather than costing a receive time-out per announced entry.
TEST_P(SilentTable, ReadingEndsWithinABound) {
    // The silent entry read is waited for until the receive time-out, so the normal time-outs
    // would slow the test.
    UseShortTimeouts();
    const auto& c = GetParam();
    const auto stored = StoredImages(3);
    // Takes over the table's function code. The images and the announced count are captured by
    // value, so the handler does not depend on this function's locals.
    unit.SetHandler(Sim::Images::Fc, [stored, announced = c.announced](Sim::UnitState&,
                                                                        const Sim::Request& r) {
        if (r.context == Context::Count) return Sim::Answer::Ack(Sim::Le16(announced));
        Sim::Answer a;
        if (r.context == Context::ReadEntry && r.addr < stored.size()) {
            a = Sim::Answer::Ack(stored[r.addr].Record());
        } else {
            // Reached for an entry index of 3 or more, and for any request that is neither a count
            // nor an entry read.
            a.silent = true;
        }
        return a;
    });
    NyxSystem system(&cm, "link");
    LogCapture log;
    ASSERT_TRUE(system.Initialise());
    EXPECT_EQ(Ids(system.GetController().GetImageTable()), c.ids);
    EXPECT_EQ(TableRequests(Context::ReadEntry).size(), c.entryReads);
    EXPECT_FALSE(system.GetController().IsImageTableValid());
    EXPECT_EQ(FailureLines(log), 1u) << ::testing::PrintToString(log.Lines());
}

// Announcing 100, the unit answers reads 0, 1 and 2 and is silent at 3: three ids kept, four reads
// sent. Announcing 65535, the largest two-byte value, the count is rejected before any entry read,
// so both expectations are empty or zero.
const SilentTableCase kSilentTables[] = {
    {"SilentAfterThree", 100, {0, 1, 2}, 4},
    {"AnnouncesAllItCan", 65535, {}, 0},
};

INSTANTIATE_TEST_SUITE_P(Announced, SilentTable, ::testing::ValuesIn(kSilentTables),
                         [](const auto& info) { return std::string(info.param.name); });

// A count that gives no answer leaves the table empty and marked as not read, with one line:
// never an empty table taken for the controller's. A clear the controller then refuses cannot
// go image by image, since the images are not known.
TEST_F(ImageTableWorld, DoubtfulCountGivesAnEmptyTableMarkedUnread) {
    UseShortTimeouts();
    // The count is asked for as two bytes, so Truncated(1) leaves half of it.
    const FaultAndLine cases[] = {{Fault::Refused(), "was refused"},
                 {Fault::ErrorFlag(), "carried the error flag"},
                 {Fault::BadCrc(), "came back corrupted"},
                 {Fault::Truncated(1), "carried fewer bytes than asked for"},
                 {Fault::NoReply(), "did not come"}};
    Sim::SetImageTable(unit, StoredImages(3));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        unit.ClearFaults();
        unit.Log().Clear();
        Fault atCount = c.fault;
        // The count and the read of entry 0 share address 0. Times(1) confines the fault to the
        // count, which is requested first.
        unit.Inject(atCount.At(Sim::Images::Fc, 0).Times(1));
        NyxSystem system(&cm, "link");
        LogCapture log;
        ASSERT_TRUE(system.Initialise());
        // A failed table read costs the table only; the controller is still identified.
        EXPECT_TRUE(system.GetController().IsValid());
        EXPECT_TRUE(system.GetController().GetImageTable().empty());
        EXPECT_FALSE(system.GetController().IsImageTableValid());
        EXPECT_TRUE(TableRequests(Context::ReadEntry).empty());
        EXPECT_EQ(FailureLines(log), 1u) << ::testing::PrintToString(log.Lines());
        EXPECT_TRUE(log.Has(std::string("error Image table: not read, the controller's entry "
                                        "count gives no answer, its reply ") +
                            c.why));
    }
    // Outside the loop, one more system is brought up with an unread table, so that clearing can
    // be tried from that state.
    NyxSystem system(&cm, "link");
    unit.Inject(Fault::Refused().At(Sim::Images::Fc, 0));
    ASSERT_TRUE(system.Initialise());
    // Meant for the clear request, which also uses address 0; the refusal armed before Initialise
    // was spent on the count.
    unit.Inject(Fault::Refused().At(Sim::Images::Fc, 0));
    ImageTableViewer unread(system);
    LogCapture log;
    EXPECT_FALSE(unread.Clear());
    EXPECT_EQ(FailureLines(log), 1u) << ::testing::PrintToString(log.Lines());
    EXPECT_FALSE(unread.IsValid());
    // The refused clear must not have touched the unit: its three images are still there although
    // the host knows none of them.
    EXPECT_EQ(Sim::GetImageTable(unit).size(), 3u);
    unit.ClearFaults();
    // An accepted clear needs no knowledge of the images, and afterwards the host can be sure of
    // the content again: nothing.
    ASSERT_TRUE(unread.Clear());
    EXPECT_TRUE(unread.IsValid()) << "a cleared table is known";
    EXPECT_TRUE(Sim::GetImageTable(unit).empty());
}

// A count reply longer than asked carries the count in its first word.
TEST_F(ImageTableWorld, LongerCountReplyIsRead) {
    Sim::SetImageTable(unit, StoredImages(3));
    unit.Inject(Fault::Padded(4).At(Sim::Images::Fc, 0).Times(1));
    ASSERT_TRUE(sys.Initialise());
    // Proves that the longer reply was really delivered; otherwise the test would pass on an
    // ordinary count.
    EXPECT_EQ(unit.PendingFaults(), 0u);
    EXPECT_EQ(sys.GetController().GetImageTable().size(), 3u);
}

TEST_F(ImageTableWorld, SingleImageControllerIsDescribedByItsRegisters) {
    // The models decide how identification finds the images, so they are set before any system is
    // initialised. With this pair the table is built from registers instead of table requests.
    SetModels(Magic::NyxC, Magic::Nyx4);
    struct Case {
        const char* what;
        uint16_t lengthWord;
        Sim::Uuid uuid;
    } cases[] = {{"stored image", 99, UuidOf(7)}, {"never downloaded", 0, Sim::Uuid{}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sim::SetSoloImage(unit, c.lengthWord, c.uuid);
        unit.Log().Clear();
        NyxSystem system(&cm, "link");
        ASSERT_TRUE(system.Initialise());
        const ImageTable& table = system.GetController().GetImageTable();
        // One entry is expected in both cases: a length of 0 gives an entry with 0 points, not an
        // empty table.
        ASSERT_EQ(table.size(), 1u);
        const ImageTableEntry& e = table.front();
        EXPECT_EQ(e.GetId(), 0);
        EXPECT_EQ(e.GetAddress(), 0u);
        EXPECT_EQ(e.GetPoints(), c.lengthWord);
        // The byte length is derived at 20 bytes per point, so 99 points give 1980 and 0 points
        // give 0.
        EXPECT_EQ(e.GetByteLength(), 20u * c.lengthWord);
        EXPECT_EQ(e.GetFormatCode(), 0u);
        EXPECT_EQ(e.GetUUID(), c.uuid);
        EXPECT_EQ(e.GetName(), "solo_img");
        // Identification must not send table requests to a unit of this kind.
        EXPECT_TRUE(Sent(Sim::Images::Fc).empty());
        // The UUID is fetched in one 16-byte read, not register by register.
        const auto uuidRead = unit.Log().Matching(17, 56);
        ASSERT_EQ(uuidRead.size(), 1u);
        EXPECT_EQ(uuidRead[0].len, 16);
    }
    // Neither register may be taken from a doubtful reply.
    for (uint16_t reg : {48, 56}) {
        // An error flag on either register drops the entry completely, so no entry appears with a
        // length but a doubtful UUID, or the reverse.
        unit.Inject(Fault::ErrorFlag().At(17, reg));
        NyxSystem system(&cm, "link");
        LogCapture log;
        ASSERT_TRUE(system.Initialise());
        EXPECT_TRUE(system.GetController().GetImageTable().empty()) << reg;
        EXPECT_FALSE(system.GetController().IsImageTableValid()) << reg;
        EXPECT_EQ(FailureLines(log), 1u) << ::testing::PrintToString(log.Lines());
    }
}

TEST_F(ImageTableWorld, ReaderWithoutValidControllerAsksNothing) {
    // sys has not been initialised here, so the reader has to give up before sending. The log size
    // counts requests of every function code, not just table ones.
    EXPECT_TRUE(ImageTableReader(sys).Read().empty());
    EXPECT_EQ(unit.Log().Size(), 0u);
}

TEST_F(ImageTableWorld, EraseAsksTheControllerForItsOwnIndex) {
    Identify(3);
    // The controller keeps the images in another order than the host read them.
    auto reordered = StoredImages(3);
    std::swap(reordered[0], reordered[2]);
    // The unit now holds img2, img1, img0, while the host still describes img0, img1, img2.
    // Identification is not repeated, so a host index sent unchanged would erase the wrong image.
    Sim::SetImageTable(unit, reordered);

    // Host index 0 is img0. Its UUID is sent in a find request, the unit answers 2, and the erase
    // goes to address 2 with no payload.
    ASSERT_TRUE(viewer.Erase(0u));
    const auto find = TableRequests(Context::Find);
    ASSERT_EQ(find.size(), 1u);
    EXPECT_FALSE(find[0].read);
    // Taken from a fresh list, because reordered no longer has img0 in front.
    const Sim::Uuid first = StoredImages(3)[0].uuid;
    EXPECT_EQ(find[0].payload, Sim::Bytes(first.begin(), first.end()));
    const auto erase = TableRequests(Context::Erase);
    ASSERT_EQ(erase.size(), 1u);
    EXPECT_EQ(erase[0].addr, 2);
    EXPECT_EQ(erase[0].len, 0);

    EXPECT_EQ(Names(Sim::GetImageTable(unit)), (std::vector<std::string>{"img2", "img1"}));
    EXPECT_EQ(viewer.Size(), 2);
    // Positions close up after an erase but ids do not: position 0 now holds id 1.
    EXPECT_EQ(viewer[0].GetId(), 1);
    EXPECT_EQ(viewer[1].GetId(), 2);
}

TEST_F(ImageTableWorld, EraseFormsPickTheSameEntry) {
    struct Case {
        const char* what;
        std::function<bool(ImageTableViewer&)> erase;
    } cases[] = {
        {"index", [](ImageTableViewer& v) { return v.Erase(1u); }},
        {"entry", [](ImageTableViewer& v) { return v.Erase(v[1]); }},
        {"iterator", [](ImageTableViewer& v) { return v.Erase(std::next(v.begin())); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sim::SetImageTable(unit, StoredImages(3));
        // Assigned into sys rather than made as a local, because viewer is tied to sys.
        sys = NyxSystem(&cm, "link");
        Identify(3);
        ASSERT_TRUE(c.erase(viewer));
        EXPECT_EQ(Ids(sys.GetController().GetImageTable()), (std::vector<int>{0, 2}));
        EXPECT_EQ(Names(Sim::GetImageTable(unit)), (std::vector<std::string>{"img0", "img2"}));
    }
}

// Refusals that leave the table as it was, on the controller and in the description.
TEST_F(ImageTableWorld, FailedEraseChangesNothing) {
    // Each row arranges a fault, tries one erase and states how far it gets: 0 requests when the
    // host rejects the argument, 1 when the find fails, 2 when the find succeeds and the erase
    // fails.
    struct Case {
        const char* what;
        std::function<void(Sim::Unit&)> arrange;
        std::function<bool(ImageTableViewer&)> erase;
        std::size_t requests;
        // An error-flagged erase may have been carried out: only the description is sure.
        bool unitKeepsAll = true;
    } cases[] = {
        {"index past the end", [](Sim::Unit&) {}, [](ImageTableViewer& v) { return v.Erase(3u); },
         0},
        {"index made from -1", [](Sim::Unit&) {},
         [](ImageTableViewer& v) { return v.Erase(static_cast<unsigned>(-1)); }, 0},
        {"entry not in the table", [](Sim::Unit&) {},
         [](ImageTableViewer& v) { return v.Erase(ImageTableEntry()); }, 0},
        {"UUID not found", [](Sim::Unit& u) { u.Inject(Fault::Refused().On(21)); },
         [](ImageTableViewer& v) { return v.Erase(0u); }, 1},
        {"find answer short", [](Sim::Unit& u) { u.Inject(Fault::Truncated(1).On(21)); },
         [](ImageTableViewer& v) { return v.Erase(0u); }, 1},
        {"erase refused",
         [](Sim::Unit& u) {
             // Faults are used up in the order injected, one per matching reply. A delay of zero
             // leaves the find reply intact but takes its turn, so the refusal falls on the erase.
             u.Inject(Fault::Late(std::chrono::milliseconds(0)).On(21));
             u.Inject(Fault::Refused().On(21));
         },
         [](ImageTableViewer& v) { return v.Erase(0u); }, 2},
        {"erase with error flag",
         [](Sim::Unit& u) {
             // The same placeholder lets the find through, so that the error flag lands on the
             // erase reply.
             u.Inject(Fault::Late(std::chrono::milliseconds(0)).On(21));
             u.Inject(Fault::ErrorFlag().On(21));
         },
         [](ImageTableViewer& v) { return v.Erase(0u); }, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unit.ClearFaults();
        Sim::SetImageTable(unit, StoredImages(3));
        sys = NyxSystem(&cm, "link");
        Identify(3);
        // Arranged after Identify, since the table read uses the same function code and would
        // consume the faults first.
        c.arrange(unit);
        LogCapture log;
        EXPECT_FALSE(c.erase(viewer));
        EXPECT_EQ(FailureLines(log), 1u) << ::testing::PrintToString(log.Lines());
        // Identify emptied the request log, so this counts the erase attempt alone.
        EXPECT_EQ(Sent(Sim::Images::Fc).size(), c.requests);
        EXPECT_EQ(viewer.Size(), 3);
        if (c.unitKeepsAll) {
            EXPECT_EQ(Sim::GetImageTable(unit).size(), 3u);
        }
    }
}

TEST_F(ImageTableWorld, SingleImageControllerNeitherErasesNorClears) {
    SetModels(Magic::NyxC, Magic::Nyx4);
    // Identify is not used here because it loads a multi-image table; this single entry comes from
    // the registers.
    ASSERT_TRUE(sys.Initialise());
    // With one entry present, index 0 is in range, so the erase below is refused for the kind of
    // controller and not for a bad index.
    ASSERT_EQ(viewer.Size(), 1);
    unit.Log().Clear();
    LogCapture log;
    EXPECT_FALSE(viewer.Erase(0u));
    EXPECT_FALSE(viewer.Clear());
    EXPECT_EQ(FailureLines(log), 2u) << "each false says why";
    EXPECT_EQ(unit.Log().Size(), 0u);
    EXPECT_EQ(viewer.Size(), 1);
}

TEST_F(ImageTableWorld, ClearInOneRequest) {
    Identify(3);
    ASSERT_TRUE(viewer.Clear());
    EXPECT_EQ(viewer.Size(), 0);
    EXPECT_TRUE(Sim::GetImageTable(unit).empty());
    const auto sent = Sent(Sim::Images::Fc);
    // Exactly one request shows that the host did not erase image by image as well.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].context, Context::Clear);
    EXPECT_EQ(sent[0].len, 0);
}

// A controller that cannot clear at once has its images erased one by one, front first.
TEST_F(ImageTableWorld, RefusedClearErasesEntryByEntry) {
    Identify(3);
    // Clear uses address 0, and so do the erases that follow, but the fault is spent on the first
    // matching reply, so the erases succeed.
    unit.Inject(Fault::Refused().At(21, 0));
    ASSERT_TRUE(viewer.Clear());
    EXPECT_EQ(viewer.Size(), 0);
    EXPECT_TRUE(Sim::GetImageTable(unit).empty());
    std::vector<uint8_t> contexts;
    for (const auto& r : Sent(Sim::Images::Fc)) contexts.push_back(r.context);
    // One refused clear, then a find and an erase for each of the three images. The index is
    // looked up again every time because an erase shifts the images behind it.
    EXPECT_EQ(contexts,
              (std::vector<uint8_t>{Context::Clear, Context::Find, Context::Erase, Context::Find,
                                    Context::Erase, Context::Find, Context::Erase}));
}

TEST_F(ImageTableWorld, ClearFailingPartWayKeepsTheErasuresMade) {
    Identify(3);
    // Injected first so that the clear request takes it; the general faults below would match that
    // reply too.
    unit.Inject(Fault::Refused().At(21, 0));
    // The first image goes; the second is found and its erase refused.
    unit.Inject(Fault::Late(std::chrono::milliseconds(0)).On(21).Times(3));
    // The three undisturbed replies are find img0, erase img0 and find img1. This refusal
    // therefore meets the erase of img1, and the clear stops with ids 1 and 2 left on both sides.
    unit.Inject(Fault::Refused().On(21));
    EXPECT_FALSE(viewer.Clear());
    EXPECT_EQ(Ids(sys.GetController().GetImageTable()), (std::vector<int>{1, 2}));
    EXPECT_EQ(Names(Sim::GetImageTable(unit)), (std::vector<std::string>{"img1", "img2"}));
}

TEST_F(ImageTableWorld, ErasureProblemsAreLogged) {
    Identify(3);
    LogCapture log;
    EXPECT_FALSE(viewer.Erase(3u));
    EXPECT_FALSE(viewer.Erase(static_cast<unsigned>(-1)));
    // Refuses the find, which is reported as no matching UUID. For the next erase the find passes
    // and the erase is refused, which gives the other message.
    unit.Inject(Fault::Refused().On(21));
    EXPECT_FALSE(viewer.Erase(1u));
    unit.Inject(Fault::Late(std::chrono::milliseconds(0)).On(21));
    unit.Inject(Fault::Refused().On(21));
    EXPECT_FALSE(viewer.Erase(2u));
    // Refuses the clear itself; the next refusal then stops the find of img0 in the entry-by-entry
    // fallback, so the erase's reason appears inside the clear's line.
    unit.Inject(Fault::Refused().At(21, 0));
    unit.Inject(Fault::Refused().On(21));
    // Shows that a clear failing through a nested erase still adds one line, not one for each
    // level.
    const std::size_t before = FailureLines(log);
    EXPECT_FALSE(viewer.Clear());
    EXPECT_EQ(FailureLines(log), before + 1) << ::testing::PrintToString(log.Lines());
    // By now the injected faults are used up, so the same call succeeds and logs the closing info
    // line.
    ASSERT_TRUE(viewer.Clear());
    // Names as the controller pads them print without their NULs.
    for (const std::string& line : std::vector<std::string>{
             "warning Erase of image index 3 failed. Index not found in Image Table",
             "warning Erase of image index 4294967295 failed. Index not found in Image Table",
             "error Erase of image index 1 [img1] requested but no matching UUID found on "
             "Controller.",
             "error Erase of image index 2 [img2] failed. Image Upload / Download in progress.",
             "error Unable to Clear Image Table: Erase of image index 0 [img0] requested but no "
             "matching UUID found on Controller.",
             "info Image Table Cleared",
         }) {
        EXPECT_TRUE(log.Has(line)) << line;
    }
}

TEST_F(ImageTableWorld, PrintsOneLinePerEntry) {
    ImageTable table;
    std::array<uint8_t, 16> uuid{0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5, 0xa6, 0xb7,
                                 0xc8, 0xd9, 0xea, 0xfb, 0xac, 0xbd, 0xce, 0xdf};
    // Position and id differ on purpose, to show that both are printed. Address 255 comes out as
    // eight padded hex digits, 0x000000ff, and the format code as hex without a prefix.
    table.emplace_back(2, 255, 12, 240, 0x8667, uuid, "img");
    table.emplace_back(-1, 0x12345678, 1, 20, 0, std::array<uint8_t, 16>{}, "x");
    // The table is placed in sys by hand, so this test needs no exchange with the unit.
    sys.SetController(NyxController("NyxP", "", NyxController::Capabilities(), FWVersion(), table));
    std::ostringstream os;
    // The trailing 17 checks that the stream is left in decimal; if hex stayed switched on it
    // would print as 11.
    os << viewer << 17;
    EXPECT_EQ(os.str(),
              "Image[0] id:2 Addr: 0x000000ff Points: 12 ByteLength: 240 Format Code: 8667 UUID: "
              "a0b1c2d3-e4f5-a6b7-c8d9-eafbacbdcedf Name: img\n"
              "Image[1] id:-1 Addr: 0x12345678 Points: 1 ByteLength: 20 Format Code: 0 UUID: "
              "00000000-0000-0000-0000-000000000000 Name: x\n"
              "17");

    std::ostringstream empty;
    sys.SetController(NyxController());
    empty << viewer;
    EXPECT_EQ(empty.str(), "");
    // Indexing an empty table yields an entry with id -1 instead of failing.
    EXPECT_EQ(viewer[0].GetId(), -1);
}

}  // namespace
}  // namespace Nyx::Testing
