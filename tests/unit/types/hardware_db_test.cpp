/*
 * Checks the hardware database that is compiled into the program as a SQLite image and read
 * through a custom in-memory VFS. The first tests open it with OpenHardwareDatabase and query it
 * through sqlite3_exec, comparing schema, crystal data and board rows with the expected catalogue,
 * then confirm that writes are refused. The MemVfsFile fixture goes below SQLite and calls the VFS
 * methods directly, to reach offsets and open flags that ordinary queries do not. VFS registration
 * is shared by the whole process, so the tests count on it happening once and staying in place
 * after a connection closes.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "nyx/types/HardwareDatabase.h"
#include "types/MemVfs.h"

namespace {

using Row = std::vector<std::string>;
// Stands for SQL NULL in the collected rows, so that a missing value cannot be mistaken for an
// empty text or a zero.
const char* const kNull = "<null>";

// Lets unique_ptr close the connection, also when an ASSERT leaves the test early. unique_ptr does
// not call the deleter for a null pointer.
struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

// ASSERT macros return from a void function and cannot be used here, so a failed open is recorded
// and null is returned. Callers stop on it with their own ASSERT_TRUE.
Db Open() {
    Db db(Nyx::OpenHardwareDatabase());
    EXPECT_NE(db, nullptr);
    return db;
}

// Runs a query the way the kit's board lookup does, through sqlite3_exec and a row callback.
int Exec(sqlite3* db, const std::string& sql, std::vector<Row>* rows = nullptr) {
    // The lambda captures nothing and so converts to the plain C callback that sqlite3_exec takes;
    // the row vector travels through the void pointer instead.
    auto callback = [](void* out, int n, char** values, char**) -> int {
        auto* r = static_cast<std::vector<Row>*>(out);
        Row row;
        for (int i = 0; i < n; ++i) row.emplace_back(values[i] != nullptr ? values[i] : kNull);
        // The vector may be null when a caller wants just the result code.
        if (r != nullptr) r->push_back(row);
        // Any other value would make sqlite3_exec stop with SQLITE_ABORT.
        return 0;
    };
    // SQLite allocates the message, so it must go back through sqlite3_free, which accepts the
    // null left by a successful query.
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), callback, rows, &error);
    sqlite3_free(error);
    return rc;
}

// Prepares the query without stepping it: the names come from the compiled statement, so an empty
// table works too. If preparing fails, stmt stays null, SQLite reports zero columns for it and the
// result is empty.
std::vector<std::string> ColumnNames(sqlite3* db, const char* table) {
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = std::string("SELECT * FROM ") + table;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    std::vector<std::string> names;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i)
        names.emplace_back(sqlite3_column_name(stmt, i));
    sqlite3_finalize(stmt);
    return names;
}

std::string Scalar(sqlite3* db, const std::string& sql) {
    std::vector<Row> rows;
    EXPECT_EQ(Exec(db, sql, &rows), SQLITE_OK) << sql;
    // A result of any other shape becomes a marker text that matches no expected value, so the
    // comparison in the caller fails visibly.
    return rows.size() == 1 && rows[0].size() == 1 ? rows[0][0] : "<no single value>";
}

// The count is kept per process, so it is 1 here whether or not an earlier test has already opened
// the database. Registering again reports success (0) and leaves the count alone, while each open
// still gives a separate connection.
TEST(HardwareDatabase, OpensRepeatedlyAndRegistersOnce) {
    Db first = Open();
    Db second = Open();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(Nyx::MemVfsRegistrationCount(), 1);
    EXPECT_EQ(Nyx::MemVfsRegister(), 0);
    EXPECT_EQ(Nyx::MemVfsRegistrationCount(), 1);
    EXPECT_EQ(Scalar(first.get(), "SELECT count(*) FROM hwlist"),
              Scalar(second.get(), "SELECT count(*) FROM hwlist"));
    // Not the default VFS: files elsewhere in the program keep opening normally.
    EXPECT_STRNE(sqlite3_vfs_find(nullptr)->zName, Nyx::kMemVfsName);
}

// The order matters as much as the names, because rows of SELECT * are read by position, as the
// Col enum below does.
TEST(HardwareDatabase, TablesHaveTheirColumnsInOrder) {
    Db db = Open();
    ASSERT_TRUE(db);
    EXPECT_EQ(ColumnNames(db.get(), "hwlist"),
              (std::vector<std::string>{"Magic",           "ModelNum",       "OptionId",
                                        "Description",     "Type",           "nSynth",
                                        "FastTransfer",    "MaxImageSize",   "SimultaneousPlayback",
                                        "MaxImageRate",    "LowerFreq",      "UpperFreq",
                                        "FreqBits",        "AmplBits",       "PhsBits",
                                        "LUTDepth",        "LUTAmplBits",    "LUTPhaseBits",
                                        "LUTSyncAnlgBits", "LUTSyncDigBits", "SysClock",
                                        "Channels",        "RemoteUpgrade",  "ChannelComp"}));
    EXPECT_EQ(ColumnNames(db.get(), "xtalparam"),
              (std::vector<std::string>{"Type", "Name", "Wavelength", "RefractiveIndex",
                                        "AcousticVelocity"}));
    EXPECT_EQ(ColumnNames(db.get(), "aodevice"),
              (std::vector<std::string>{"Model", "Crystal", "CentreFrequency", "GeomConstant",
                                        "SweepBW", "Wavelength"}));
    // SQLite creates this table along with the first AUTOINCREMENT table, so the query succeeds
    // only if the schema has one. It is expected to hold no rows.
    EXPECT_EQ(Scalar(db.get(), "SELECT count(*) FROM sqlite_sequence"), "0");
    EXPECT_EQ(Scalar(db.get(), "SELECT count(*) FROM aodevice"), "21");
}

// The row counts of the seven types add up to 69. Comparing that sum with the size of the whole
// table also catches a row whose type is not listed here.
TEST(HardwareDatabase, CrystalTableHoldsEveryMaterial) {
    Db db = Open();
    ASSERT_TRUE(db);
    struct Case {
        const char* type;
        const char* name;
        int rows;
    } const cases[] = {{"PbMoO4", "Lead Molybdate", 10},
                       {"TeO2", "Tellurium Dioxide", 13},
                       {"TeO2(S)", "Tellurium Dioxide (Shear Mode)", 13},
                       {"a-Quartz", "Alpha Quartz", 9},
                       {"FusedSilica", "Fused Silica", 7},
                       {"FusedSilica(S)", "Fused Silica (Shear Mode)", 7},
                       {"Ge", "Germanium", 10}};
    int total = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        std::vector<Row> rows;
        ASSERT_EQ(
            Exec(db.get(), std::string("SELECT Name FROM xtalparam WHERE Type = '") + c.type + "'",
                 &rows),
            SQLITE_OK);
        ASSERT_EQ(static_cast<int>(rows.size()), c.rows);
        for (const auto& r : rows) EXPECT_EQ(r[0], c.name);
        total += c.rows;
    }
    EXPECT_EQ(Scalar(db.get(), "SELECT count(*) FROM xtalparam"), std::to_string(total));
    // sqlite3_exec hands values over as text, so the numbers are compared in the form SQLite
    // prints them.
    EXPECT_EQ(
        Scalar(db.get(),
               "SELECT RefractiveIndex FROM xtalparam WHERE Type = 'TeO2' AND Wavelength = 0.633"),
        "2.259");
    EXPECT_EQ(
        Scalar(db.get(), "SELECT AcousticVelocity FROM xtalparam WHERE Type = 'TeO2(S)' LIMIT 1"),
        "0.62");
}

// Columns of "SELECT Type, * ...": 0 Type, then the table's columns from 1 (Magic) on.
enum Col {
    kType = 0,
    kMagic,
    kModelNum,
    kOptionId,
    kDescription,
    // The table's own Type column, which appears a second time because the query names Type before
    // the star.
    kTypeAgain,
    kNSynth,
    kFastTransfer,
    kMaxImageSize,
    kSimultaneous,
    kMaxImageRate,
    kLowerFreq,
    kUpperFreq,
    kFreqBits,
    kAmplBits,
    kPhsBits,
    kLUTDepth,
    kLUTAmplBits,
    kLUTPhaseBits,
    kLUTSyncAnlgBits,
    kLUTSyncDigBits,
    kSysClock,
    kChannels,
    kRemoteUpgrade,
    kChannelComp,
    // 25: the 24 columns of hwlist plus the leading Type.
    kColumnCount
};

// Magic 0x7C01 belongs to two rows, a controller and a synthesiser, so a board is identified by
// magic and type together. Values are compared as stored text, which is why remoteUpgrade can be
// "2", "1", "TRUE" or "FALSE", and NULL is expected where a column does not apply.
TEST(HardwareDatabase, EveryCatalogueBoardReadsBackByMagic) {
    struct Case {
        std::uint16_t magic;
        const char* type;
        const char* model;
        const char* description;
        const char* maxImageRate;
        const char* upperFreq;
        const char* sysClock;
        const char* remoteUpgrade;
        const char* channelComp;
    } const cases[] = {
        {0x7A01, "Controller", "NyxP", "Image controller with image table, USB and Ethernet",
         "1000000", kNull, kNull, "2", kNull},
        {0x7A02, "Controller", "NyxC", "Compact controller, single image", "250000", kNull, kNull,
         "FALSE", kNull},
        {0x7A03, "Controller", "NyxX", "Dual-synthesiser image controller", "2000000", kNull, kNull,
         "TRUE", kNull},
        {0x7B04, "Synthesiser", "Nyx4", "Four-channel synthesiser, 20 to 200 MHz", "1000000", "200",
         "500", "TRUE", "73"},
        {0x7B05, "Synthesiser", "Nyx4b", "Four-channel synthesiser, 40 to 400 MHz", "1500000",
         "400", "1000", "TRUE", "68"},
        {0x7B06, "Synthesiser", "Nyx4c", "Two-channel synthesiser, 5 to 125.5 MHz", "500000",
         "125.5", "300.5", "1", "0"},
        {0x7B07, "Synthesiser", "Nyx1", "Single-channel synthesiser, 50 to 150 MHz", "250000",
         "150", "500", "FALSE", kNull},
        {0x7C01, "Controller", "NyxS", "Stand-alone unit, controller board", "100000", kNull, kNull,
         "FALSE", kNull},
        {0x7C01, "Synthesiser", "NyxS", "Stand-alone unit, synthesiser board", "100000", "120",
         "500", "FALSE", "80"},
        {0x7D01, "Amplifier", "NyxAmp", "Four-channel RF amplifier", kNull, kNull, kNull, kNull,
         kNull},
    };
    Db db = Open();
    ASSERT_TRUE(db);
    int found = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        std::vector<Row> rows;
        ASSERT_EQ(
            Exec(db.get(), "SELECT Type, * FROM hwlist WHERE Magic = " + std::to_string(c.magic),
                 &rows),
            SQLITE_OK);
        const Row* match = nullptr;
        // Picks the row of the wanted type; for 0x7C01 the query returns both boards.
        for (const auto& r : rows) {
            if (r.at(kType) == c.type) match = &r;
        }
        ASSERT_NE(match, nullptr);
        const Row& r = *match;
        // Checked before the unchecked indexing below, which would otherwise run past a shorter
        // row.
        ASSERT_EQ(r.size(), static_cast<std::size_t>(kColumnCount));
        EXPECT_EQ(r[kTypeAgain], c.type);
        EXPECT_EQ(r[kMagic], std::to_string(c.magic));
        EXPECT_EQ(r[kModelNum], c.model);
        EXPECT_EQ(r[kDescription], c.description);
        EXPECT_EQ(r[kMaxImageRate], c.maxImageRate);
        EXPECT_EQ(r[kUpperFreq], c.upperFreq);
        EXPECT_EQ(r[kSysClock], c.sysClock);
        EXPECT_EQ(r[kRemoteUpgrade], c.remoteUpgrade);
        EXPECT_EQ(r[kChannelComp], c.channelComp);
        // Reached only if no ASSERT above ended the test, so the count covers rows that were
        // really compared.
        ++found;
    }
    // Every board row with a magic number is covered above; the option row has none.
    EXPECT_EQ(Scalar(db.get(), "SELECT count(*) FROM hwlist WHERE Magic IS NOT NULL"),
              std::to_string(found));
    // The option row has a NULL magic, and SQL's = is never true for NULL, so it can only be found
    // with IS NULL.
    EXPECT_EQ(
        Scalar(db.get(), "SELECT ModelNum FROM hwlist WHERE Magic IS NULL AND Type = 'Option'"),
        "FX2");
}

TEST(HardwareDatabase, UnknownMagicGivesNoRows) {
    Db db = Open();
    ASSERT_TRUE(db);
    // 0 is included because the option row's NULL magic must not match it; 0x7A00 lies just below
    // the first controller.
    for (int magic : {0, 0x7A00, 0xFFFF}) {
        // Counts callback calls, since a query without matches still returns SQLITE_OK and differs
        // only in never calling back.
        int calls = 0;
        auto count = [](void* n, int, char**, char**) -> int {
            ++*static_cast<int*>(n);
            return 0;
        };
        const std::string sql = "SELECT Type, * FROM hwlist WHERE Magic = " + std::to_string(magic);
        EXPECT_EQ(sqlite3_exec(db.get(), sql.c_str(), count, &calls, nullptr), SQLITE_OK);
        EXPECT_EQ(calls, 0) << magic;
    }
}

TEST(HardwareDatabase, WritesFailAndLeaveTheImageUnchanged) {
    // A full copy taken before the writes, to be compared byte by byte afterwards.
    const std::vector<unsigned char> before(
        Nyx::detail::kHardwareDbImage,
        Nyx::detail::kHardwareDbImage + Nyx::detail::kHardwareDbImageSize);
    Db db = Open();
    ASSERT_TRUE(db);
    // The statements cover row changes as well as schema changes. The last entry holds two
    // statements; sqlite3_exec stops at the first error, so the case passes whichever of them is
    // refused.
    const char* const writes[] = {
        "INSERT INTO hwlist (Magic, Type) VALUES (1, 'Controller')",
        "UPDATE hwlist SET ModelNum = 'x'",
        "DELETE FROM aodevice",
        "CREATE TABLE extra (a INTEGER)",
        "DROP TABLE xtalparam",
        "PRAGMA journal_mode = WAL; INSERT INTO hwlist (Magic, Type) VALUES (2, 'Controller')",
    };
    for (const char* sql : writes) {
        EXPECT_NE(Exec(db.get(), sql), SQLITE_OK) << sql;
    }
    EXPECT_EQ(std::memcmp(before.data(), Nyx::detail::kHardwareDbImage, before.size()), 0);
    // A second connection reads the image afresh, so the counts do not come from pages cached by
    // the first. 11 is the ten boards with a magic number plus the option row.
    Db again = Open();
    ASSERT_TRUE(again);
    EXPECT_EQ(Scalar(again.get(), "SELECT count(*) FROM hwlist"), "11");
    EXPECT_EQ(Scalar(again.get(), "SELECT count(*) FROM aodevice"), "21");
}

// The VFS itself, driven the way SQLite drives it.
class MemVfsFile : public ::testing::Test {
  protected:
    // The warm-up connection closes when SetUp returns, but the VFS stays registered, so the
    // pointer found here remains usable.
    void SetUp() override {
        Db warmup = Open();  // registers the VFS and records the image
        vfs_ = sqlite3_vfs_find(Nyx::kMemVfsName);
        ASSERT_NE(vfs_, nullptr);
        // szOsFile tells SQLite how many bytes to allocate for a file object; it must at least
        // hold the base structure that carries pMethods.
        ASSERT_GE(vfs_->szOsFile, static_cast<int>(sizeof(sqlite3_file)));
        // Zeroed so that pMethods starts out null, which TearDown takes to mean that nothing was
        // opened.
        storage_.assign(static_cast<std::size_t>(vfs_->szOsFile), 0);
    }
    // Follows SQLite's own rule: a file is closed if xOpen installed its methods, whatever xOpen
    // returned.
    void TearDown() override {
        if (file()->pMethods != nullptr) file()->pMethods->xClose(file());
    }
    sqlite3_file* file() { return reinterpret_cast<sqlite3_file*>(storage_.data()); }
    // Opens into the fixture's one buffer, so a test must close a file before opening the next.
    // The null last argument means the resulting flags are not wanted.
    int OpenFile(int flags) {
        return vfs_->xOpen(vfs_, Nyx::kHardwareDbName, file(), flags, nullptr);
    }

    // Owned by the registration inside SQLite, so the fixture does not free it.
    sqlite3_vfs* vfs_ = nullptr;
    std::vector<unsigned char> storage_;  // malloc alignment suits the file object
};

// SQLite requires a read that runs past the end to fill the missing part with zeros and report
// SQLITE_IOERR_SHORT_READ. The cases place the range inside, across and outside the image.
TEST_F(MemVfsFile, ReadsInsideTheImageAndShortReadsWithZerosBeyondIt) {
    ASSERT_EQ(OpenFile(SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READONLY), SQLITE_OK);
    sqlite3_int64 size = 0;
    ASSERT_EQ(file()->pMethods->xFileSize(file(), &size), SQLITE_OK);
    EXPECT_EQ(size, static_cast<sqlite3_int64>(Nyx::detail::kHardwareDbImageSize));

    // The signature is 15 characters plus a terminating zero, so 16 bytes match the whole string
    // literal.
    char header[16];
    ASSERT_EQ(file()->pMethods->xRead(file(), header, 16, 0), SQLITE_OK);
    EXPECT_EQ(std::memcmp(header, "SQLite format 3", 16), 0);

    // The far offset lies 4 below the largest 64-bit value, so offset + 16 would overflow; a
    // bounds check must not depend on that sum. A negative offset has to be caught before it is
    // used to index the image.
    struct Case {
        const char* what;
        int amount;
        sqlite3_int64 offset;
        int rc;
    } const cases[] = {
        {"last byte", 1, size - 1, SQLITE_OK},
        {"straddles the end", 100, size - 50, SQLITE_IOERR_SHORT_READ},
        {"starts at the end", 16, size, SQLITE_IOERR_SHORT_READ},
        {"far beyond", 16, std::numeric_limits<sqlite3_int64>::max() - 4, SQLITE_IOERR_SHORT_READ},
        {"negative offset", 16, -8, SQLITE_IOERR_SHORT_READ},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Filled with 0xAA so that bytes the read leaves untouched cannot pass for zeros.
        std::vector<unsigned char> buffer(static_cast<std::size_t>(c.amount), 0xAA);
        EXPECT_EQ(file()->pMethods->xRead(file(), buffer.data(), c.amount, c.offset), c.rc);
        if (c.rc != SQLITE_OK) {
            EXPECT_EQ(buffer, std::vector<unsigned char>(buffer.size(), 0));
        }
    }
}

TEST_F(MemVfsFile, RefusesWritingAndOtherFiles) {
    EXPECT_EQ(OpenFile(SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE), SQLITE_ERROR);
    ASSERT_NE(file()->pMethods, nullptr);  // installed either way, so SQLite can close it
    file()->pMethods->xClose(file());

    // A journal opens successfully but behaves as an empty file that cannot be written: size 0,
    // reads short, writes read-only.
    ASSERT_EQ(OpenFile(SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_READONLY), SQLITE_OK);
    sqlite3_int64 size = -1;
    EXPECT_EQ(file()->pMethods->xFileSize(file(), &size), SQLITE_OK);
    EXPECT_EQ(size, 0);
    std::vector<unsigned char> buffer(32, 0xAA);
    EXPECT_EQ(file()->pMethods->xRead(file(), buffer.data(), 32, 0), SQLITE_IOERR_SHORT_READ);
    EXPECT_EQ(buffer, std::vector<unsigned char>(32, 0));
    EXPECT_EQ(file()->pMethods->xWrite(file(), buffer.data(), 32, 0), SQLITE_READONLY);
    EXPECT_EQ(file()->pMethods->xTruncate(file(), 0), SQLITE_READONLY);

    // Starts at 1, so the check fails if xAccess returns without setting it. SQLite asks this to
    // find a journal left to roll back; the answer 0 tells it there is none.
    int exists = 1;
    EXPECT_EQ(vfs_->xAccess(vfs_, "nyxhw-db-journal", SQLITE_ACCESS_EXISTS, &exists), SQLITE_OK);
    EXPECT_EQ(exists, 0);
}

TEST_F(MemVfsFile, CurrentTimeIsReal) {
    double julianDay = 0.0;
    ASSERT_EQ(vfs_->xCurrentTime(vfs_, &julianDay), SQLITE_OK);
    // Julian days begin at noon, so midnight falls on .5.
    EXPECT_GT(julianDay, 2459945.5);  // after 2023-01-01

    char path[8];
    // The name does not fit into 8 bytes. It is cut to 7 characters plus the terminating zero, and
    // the call still reports success.
    EXPECT_EQ(vfs_->xFullPathname(vfs_, "a-rather-long-name", sizeof path, path), SQLITE_OK);
    EXPECT_STREQ(path, "a-rathe");
}

}  // namespace
