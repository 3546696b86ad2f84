/*
 * Checks how rows of the hardware list become controller and synthesiser descriptions. Hand-made
 * rows first test how each column's text is read, next the lookup query is compared as text, and
 * then whole lookups run against the hardware database and fill a NyxSystem. The firmware version
 * takes part throughout, because some columns hold the lowest version that has a feature. Row
 * tests pass that version in, while a lookup takes it from the system being filled.
 */
#include "device/HardwareList.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/log/core.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nyx/connection/NyxSystem.h"
#include "nyx/data/ImageTable.h"
#include "nyx/device/FileSystemTable.h"
#include "nyx/types/HardwareDatabase.h"

namespace {

using namespace Nyx;

const bool kLogOff = (boost::log::core::get()->set_logging_enabled(false), true);

// One result row as sqlite3_exec hands it over: a Type column first, then named columns.
class Row {
  public:
    Row(const std::string& type,
        std::vector<std::pair<std::string, std::optional<std::string>>> columns)
        : columns_(std::move(columns)) {
        // Must come before the pointers are taken: inserting at the front moves the strings, and
        // pointers taken earlier would no longer hold.
        columns_.insert(columns_.begin(), {"Type", type});
        for (auto& c : columns_) {
            // The callback signature takes char**, hence the casts; the texts are meant to be read
            // and not written.
            names_.push_back(const_cast<char*>(c.first.c_str()));
            // A missing value becomes a null pointer, the way sqlite3_exec passes SQL NULL, and so
            // differs from an empty text.
            values_.push_back(c.second ? const_cast<char*>(c.second->c_str()) : nullptr);
        }
    }
    // Counts the inserted Type column too.
    int Count() const { return static_cast<int>(columns_.size()); }
    char** Values() { return values_.data(); }
    char** Names() { return names_.data(); }

  private:
    // The two pointer lists below point into these strings, so this vector must not change after
    // the constructor.
    std::vector<std::pair<std::string, std::optional<std::string>>> columns_;
    std::vector<char*> names_;
    std::vector<char*> values_;
};

// Sets the two numbers that the columns are compared with; the rest keeps its defaults.
FWVersion Version(int major, int revision) {
    FWVersion v;
    v.major = major;
    v.revision = revision;
    return v;
}

// Builds a row with a model and the one column under test, so the other capabilities show their
// defaults. The row is gone on return, which means the result must hold its own texts.
NyxController Controller(const std::string& column, const std::optional<std::string>& text,
                         int major = 1) {
    Row row("Controller", {{"ModelNum", "NyxT"}, {column, text}});
    return HardwareList::ControllerFromRow(row.Count(), row.Values(), row.Names(),
                                           Version(major, 0));
}

// Takes the revision before the major, unlike Version(), since ChannelComp depends on the
// revision.
NyxSynthesiser Synthesiser(const std::string& column, const std::optional<std::string>& text,
                           int revision = 0, int major = 1) {
    Row row("Synthesiser", {{"ModelNum", "NyxT"}, {column, text}});
    return HardwareList::SynthesiserFromRow(row.Count(), row.Values(), row.Names(),
                                            Version(major, revision));
}

TEST(HardwareListRow, Flags) {
    struct Case {
        const char* text;
        int major;
        bool flag;
    };
    // Three spellings of true are taken as words. Other text is read as an integer and means the
    // lowest major version with the feature: "2" is false for major 1 and true for 2. Prefixes set
    // the base, so "0x2" is 2 and "010" is 8. Empty text reads as 0, true for major 0 but false
    // for -1. Text that is no whole integer, such as "yes", "2 " or "1.5", gives false.
    const Case cases[] = {
        {"TRUE", 0, true},   {"True", 0, true}, {"true", 0, true}, {"tRUE", 5, false},
        {"FALSE", 5, false}, {"yes", 5, false}, {"2", 1, false},   {"2", 2, true},
        {"2", 3, true},      {"", 0, true},     {"", -1, false},   {"0x2", 2, true},
        {"010", 7, false},   {"010", 8, true},  {" 2", 2, true},   {"-1", -1, true},
        {"2 ", 9, false},    {"1.5", 9, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "' major " + std::to_string(c.major));
        // One rule serves all three controller flags as well as the synthesiser's RemoteUpgrade.
        for (const char* column : {"FastTransfer", "SimultaneousPlayback", "RemoteUpgrade"}) {
            const NyxController::Capabilities caps =
                Controller(column, std::string(c.text), c.major).GetCapabilities();
            const bool got = std::string(column) == "FastTransfer" ? caps.FastTransfer
                             : std::string(column) == "SimultaneousPlayback"
                                 ? caps.SimultaneousPlayback
                                 : caps.RemoteUpgrade;
            EXPECT_EQ(got, c.flag) << column;
        }
        EXPECT_EQ(Synthesiser("RemoteUpgrade", std::string(c.text), 0, c.major)
                      .GetCapabilities()
                      .RemoteUpgrade,
                  c.flag);
    }
}

TEST(HardwareListRow, Integers) {
    struct Case {
        std::optional<std::string> text;
        int value;  // 4096 (the default) when the text is no integer
    };
    // Hex and octal prefixes and leading spaces are accepted, and empty text is 0, not the
    // default. Trailing characters, a fraction, a number too large for int and SQL NULL all keep
    // the default.
    const Case cases[] = {
        {std::string("1048576"), 1048576},
        {std::string("0x100"), 256},
        {std::string("010"), 8},
        {std::string(" -5"), -5},
        {std::string(""), 0},
        {std::string("12abc"), 4096},
        {std::string("1.5"), 4096},
        {std::string("12 "), 4096},
        {std::string("99999999999"), 4096},
        {std::nullopt, 4096},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Controller("MaxImageSize", c.text).GetCapabilities().MaxImageSize, c.value)
            << c.text.value_or("NULL");
        // The default here is 16, so 4096 in the table serves as a marker for "not an integer";
        // none of the readable texts has that value.
        EXPECT_EQ(Synthesiser("FreqBits", c.text).GetCapabilities().FreqBits,
                  c.value == 4096 ? 16 : c.value);
    }
    EXPECT_EQ(
        static_cast<double>(
            Controller("MaxImageRate", std::string("1000000")).GetCapabilities().MaxImageRate),
        1e6);
    // The rate is read as an integer, so exponent notation is refused and the default stays.
    EXPECT_EQ(static_cast<double>(
                  Controller("MaxImageRate", std::string("1e6")).GetCapabilities().MaxImageRate),
              250.0);
    EXPECT_EQ(Controller("nSynth", std::string("2")).GetCapabilities().nSynth, 2);
}

TEST(HardwareListRow, SynthesiserNumbers) {
    const NyxSynthesiser::Capabilities clock =
        Synthesiser("SysClock", std::string("300.5")).GetCapabilities();
    // SyncClock has no column in this row; it follows SysClock as a quarter, 300.5 / 4 = 75.125.
    // Both are exact in binary, so plain equality works.
    EXPECT_EQ(static_cast<double>(clock.SysClock), 300.5);
    EXPECT_EQ(static_cast<double>(clock.SyncClock), 75.125);

    // An unreadable clock leaves both at their defaults, still in the ratio of four.
    const NyxSynthesiser::Capabilities badClock =
        Synthesiser("SysClock", std::string("fast")).GetCapabilities();
    EXPECT_EQ(static_cast<double>(badClock.SysClock), 500.0);
    EXPECT_EQ(static_cast<double>(badClock.SyncClock), 125.0);

    EXPECT_EQ(static_cast<double>(
                  Synthesiser("LowerFreq", std::string("abc")).GetCapabilities().LowerFreq),
              0.0);
    EXPECT_EQ(static_cast<double>(
                  Synthesiser("LowerFreq", std::string("20")).GetCapabilities().LowerFreq),
              20.0);
    // Unlike the rate, the band limits accept a fraction.
    EXPECT_EQ(static_cast<double>(
                  Synthesiser("UpperFreq", std::string("125.5")).GetCapabilities().UpperFreq),
              125.5);
    EXPECT_EQ(
        static_cast<double>(Synthesiser("UpperFreq", std::nullopt).GetCapabilities().UpperFreq),
        250.0);
    // Integers only for the rate, numbers for the band.
    EXPECT_EQ(static_cast<double>(
                  Synthesiser("MaxImageRate", std::string("2.5")).GetCapabilities().MaxImageRate),
              250.0);
}

TEST(HardwareListRow, ChannelCompComparesTheRevision) {
    // The column holds the lowest revision with the feature, here 73, and the major plays no part
    // in this comparison.
    const std::pair<int, bool> cases[] = {{72, false}, {73, true}, {74, true}};
    for (const auto& c : cases)
        EXPECT_EQ(
            Synthesiser("ChannelComp", std::string("73"), c.first).GetCapabilities().ChannelComp,
            c.second)
            << "revision " << c.first;
    // The word is not accepted for this column, not even with a high revision.
    EXPECT_FALSE(Synthesiser("ChannelComp", std::string("TRUE"), 99).GetCapabilities().ChannelComp);
}

TEST(HardwareListRow, TextsAndIgnoredColumns) {
    // Mixes columns that count with ones that must be passed over: a second Type that names the
    // other kind, nSynth, which belongs to controllers, a name in the wrong case and an unknown
    // name. The null OptionId means no option.
    Row row("Synthesiser", {{"Magic", "31492"},
                            {"ModelNum", "Nyx4"},
                            {"OptionId", std::nullopt},
                            {"Description", "Four channels"},
                            {"Type", "Controller"},
                            {"nSynth", "7"},
                            {"channels", "2"},
                            {"Unknown", "1"}});
    const FWVersion version = Version(3, 80);
    const NyxSynthesiser s =
        HardwareList::SynthesiserFromRow(row.Count(), row.Values(), row.Names(), version);
    EXPECT_TRUE(s.IsValid());
    EXPECT_EQ(s.GetModel(), "Nyx4");
    EXPECT_EQ(s.GetDescription(), "Four channels");
    EXPECT_EQ(s.GetCapabilities().Channels, 4) << "column names are case-sensitive";
    EXPECT_EQ(s.GetVersion().revision, 80);
    EXPECT_EQ(s.GetOption(), nullptr);
    EXPECT_FALSE(s.GetFST().IsValid());

    // A row with nothing but its Type still gives a valid controller. Its texts are empty, not the
    // "Null" and "Invalid" of a default object, and its capabilities are the defaults.
    Row empty("Controller", {});
    const NyxController c =
        HardwareList::ControllerFromRow(empty.Count(), empty.Values(), empty.Names(), version);
    EXPECT_TRUE(c.IsValid());
    EXPECT_EQ(c.GetModel(), "");
    EXPECT_EQ(c.GetDescription(), "");
    EXPECT_EQ(c.GetCapabilities().MaxImageSize, 4096);
    EXPECT_TRUE(c.GetImageTable().empty());
}

TEST(HardwareListQuery, Text) {
    // The number is written in decimal: 0x7A01 is 31233. Type is selected ahead of the star
    // because the row handler expects it as the first column, so it appears twice in each result.
    EXPECT_EQ(HardwareList::LookupQuery(0x7A01), "SELECT Type, * FROM hwlist WHERE Magic = 31233");
    EXPECT_EQ(HardwareList::LookupQuery(0), "SELECT Type, * FROM hwlist WHERE Magic = 0");
    EXPECT_EQ(HardwareList::LookupQuery(0xFFFF), "SELECT Type, * FROM hwlist WHERE Magic = 65535");
}

TEST(HardwareListQuery, CatalogueControllers) {
    struct Case {
        int magic;
        const char* model;
        int nSynth;
        bool fast;
        int maxImageSize;
        bool simultaneous;
        double rateHz;
        bool remoteUpgrade;
    };
    // The current (unidentified) firmware version has major -1, so NyxP's "2" reads false.
    const Case cases[] = {
        {0x7A01, "NyxP", 1, true, 1048576, true, 1e6, false},
        {0x7A02, "NyxC", 1, false, 4096, false, 250e3, false},
        {0x7A03, "NyxX", 2, true, 8388608, true, 2e6, true},
        {0x7C01, "NyxS", 1, false, 4096, false, 100e3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        // A new system for each case, so neither a version nor a board carries over from the one
        // before.
        NyxSystem system;
        // A failed lookup ends the test, as the checks below would compare defaults.
        ASSERT_TRUE(HardwareList::Query(system, c.magic));
        const NyxController& ctrl = system.GetController();
        EXPECT_TRUE(ctrl.IsValid());
        EXPECT_EQ(ctrl.GetModel(), c.model);
        EXPECT_FALSE(ctrl.GetDescription().empty());
        const NyxController::Capabilities caps = ctrl.GetCapabilities();
        EXPECT_EQ(caps.nSynth, c.nSynth);
        EXPECT_EQ(caps.FastTransfer, c.fast);
        EXPECT_EQ(caps.MaxImageSize, c.maxImageSize);
        EXPECT_EQ(caps.SimultaneousPlayback, c.simultaneous);
        EXPECT_EQ(static_cast<double>(caps.MaxImageRate), c.rateHz);
        EXPECT_EQ(caps.RemoteUpgrade, c.remoteUpgrade);
        // Of the boards in this table, 0x7C01 alone also fills the synthesiser; for the others
        // that half must stay untouched.
        EXPECT_EQ(system.GetSynthesiser().IsValid(), c.magic == 0x7C01);
    }
}

TEST(HardwareListQuery, CatalogueSynthesisers) {
    // Rates are in Hz. In each case syncClock is a quarter of sysClock, for example 1000 / 4 =
    // 250.
    struct Case {
        int magic;
        const char* model;
        double rateHz, lower, upper;
        int freqBits, phsBits, lutDepth, lutSyncDig;
        double sysClock, syncClock;
        int channels;
        bool remoteUpgrade, channelComp;
    };
    // With the unidentified version (major -1, revision 0): "1" reads false, ChannelComp 0 true.
    const Case cases[] = {
        {0x7B04, "Nyx4", 1e6, 20, 200, 16, 12, 12, 12, 500, 125, 4, true, false},
        {0x7B05, "Nyx4b", 1.5e6, 40, 400, 32, 14, 12, 12, 1000, 250, 4, true, false},
        {0x7B06, "Nyx4c", 500e3, 5, 125.5, 16, 12, 10, 8, 300.5, 75.125, 2, false, true},
        {0x7B07, "Nyx1", 250e3, 50, 150, 16, 12, 12, 12, 500, 125, 1, false, false},
        {0x7C01, "NyxS", 100e3, 60, 120, 16, 12, 12, 12, 500, 125, 4, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        NyxSystem system;
        ASSERT_TRUE(HardwareList::Query(system, c.magic));
        const NyxSynthesiser& synth = system.GetSynthesiser();
        EXPECT_TRUE(synth.IsValid());
        EXPECT_EQ(synth.GetModel(), c.model);
        const NyxSynthesiser::Capabilities caps = synth.GetCapabilities();
        EXPECT_EQ(static_cast<double>(caps.MaxImageRate), c.rateHz);
        EXPECT_EQ(static_cast<double>(caps.LowerFreq), c.lower);
        EXPECT_EQ(static_cast<double>(caps.UpperFreq), c.upper);
        EXPECT_EQ(caps.FreqBits, c.freqBits);
        EXPECT_EQ(caps.PhsBits, c.phsBits);
        EXPECT_EQ(caps.LUTDepth, c.lutDepth);
        EXPECT_EQ(caps.LUTSyncDigBits, c.lutSyncDig);
        // Exact comparison is fine, since these values have exact binary forms.
        EXPECT_EQ(static_cast<double>(caps.SysClock), c.sysClock);
        EXPECT_EQ(static_cast<double>(caps.SyncClock), c.syncClock);
        EXPECT_EQ(caps.Channels, c.channels);
        EXPECT_EQ(caps.RemoteUpgrade, c.remoteUpgrade);
        EXPECT_EQ(caps.ChannelComp, c.channelComp);
        // The mirror of the controller test: 0x7C01 describes both halves, the other magics just
        // the synthesiser.
        EXPECT_EQ(system.GetController().IsValid(), c.magic == 0x7C01);
    }
}

TEST(HardwareListQuery, UsesTheVersionTheSystemHolds) {
    NyxSystem system;
    // The versions must be in place before the lookup. Each half is given its own, so a lookup
    // that took the wrong one would fail below: the controller needs major 2, the synthesiser
    // revision 73.
    system.SetController(NyxController("", "", {}, Version(2, 0), {}));
    system.SetSynthesiser(NyxSynthesiser("", "", {}, Version(1, 73), {}, nullptr));
    ASSERT_TRUE(HardwareList::Query(system, 0x7A01));
    EXPECT_TRUE(system.GetController().GetCapabilities().RemoteUpgrade) << "'2' with major 2";
    // The lookup replaces the description but carries the version over.
    EXPECT_EQ(system.GetController().GetVersion().major, 2);
    // A second lookup on the same system fills the other half.
    ASSERT_TRUE(HardwareList::Query(system, 0x7B04));
    EXPECT_TRUE(system.GetSynthesiser().GetCapabilities().ChannelComp) << "73 with revision 73";
    EXPECT_EQ(system.GetSynthesiser().GetVersion().revision, 73);
}

TEST(HardwareListQuery, RowsThatDescribeNoBoard) {
    for (const int magic : {0x7D01 /* an amplifier row */, 0x1234 /* no row */, 0xFFFF}) {
        NyxSystem system;
        // True means that the lookup ran, not that it found a board, so callers have to check
        // IsValid() afterwards.
        EXPECT_TRUE(HardwareList::Query(system, magic)) << magic;
        EXPECT_FALSE(system.GetController().IsValid());
        EXPECT_FALSE(system.GetSynthesiser().IsValid());
    }
}

TEST(HardwareListQuery, RowHandlerRefusesForeignRows) {
    sqlite3* db = OpenHardwareDatabase();
    // Stops before a null handle is used below.
    ASSERT_NE(db, nullptr);
    NyxSystem system;
    struct Case {
        const char* sql;
        int rc;
    };
    // The handler wants a first column named Type and at least one more after it. When it refuses
    // a row it returns non-zero, and sqlite3_exec reports that as SQLITE_ABORT.
    const Case cases[] = {
        {"SELECT Type, * FROM hwlist WHERE Magic = 31233", SQLITE_OK},
        {"SELECT Magic, * FROM hwlist WHERE Magic = 31233", SQLITE_ABORT},
        {"SELECT Type FROM hwlist WHERE Magic = 31233", SQLITE_ABORT},
    };
    // The system goes in as the callback's user pointer, and all three queries share it.
    for (const Case& c : cases)
        EXPECT_EQ(sqlite3_exec(db, c.sql, &HardwareList::RowCallback, &system, nullptr), c.rc)
            << c.sql;
    // The test holds the connection it opened and closes it itself.
    sqlite3_close(db);
    // The refused rows came after the accepted one and must not have changed what it stored.
    EXPECT_EQ(system.GetController().GetModel(), "NyxP");
}

}  // namespace
