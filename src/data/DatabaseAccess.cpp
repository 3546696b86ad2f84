/*
 * Opens the hardware database through a replaceable opener and runs parameterised SQLite queries
 * that deliver each row as text. Handles and statements are owned by smart pointers, so they are
 * released on every path. Failures are reported as null or false.
 */
#include "data/DatabaseAccess.h"

#include <sqlite3.h>

#include <atomic>
#include <charconv>

#include "nyx/types/HardwareDatabase.h"

namespace Nyx {
namespace detail {

namespace {
// Null stands for the built-in database.
std::atomic<DatabaseOpener> g_opener{nullptr};
}  // namespace

DatabaseOpener SetDatabaseOpener(DatabaseOpener opener) {
    return g_opener.exchange(opener);
}

void DatabaseCloser::operator()(sqlite3* db) const {
    sqlite3_close(db);
}

DatabaseHandle OpenDatabase() {
    // Read once, so the test and the call use the same pointer even if another thread replaces the
    // opener in between.
    const DatabaseOpener opener = g_opener.load();
    return DatabaseHandle(opener != nullptr ? opener() : OpenHardwareDatabase());
}

bool QueryText(sqlite3* db, const std::string& sql, const std::vector<std::string>& params,
               const std::function<void(const TextRow&)>& on_row) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        // After a failed prepare the statement is null, and finalizing null does nothing.
        sqlite3_finalize(raw);
        return false;
    }
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    // SQLite numbers parameters from 1, so params[0] is bound to ?1.
    for (std::size_t i = 0; i < params.size(); ++i) {
        // Values from callers are bound, never spliced into the statement text.
        if (sqlite3_bind_text(stmt.get(), static_cast<int>(i + 1), params[i].data(),
                              static_cast<int>(params[i].size()), SQLITE_TRANSIENT) != SQLITE_OK) {
            return false;
        }
    }
    for (;;) {
        const int rc = sqlite3_step(stmt.get());
        // A query without rows also succeeds; on_row is simply not called.
        if (rc == SQLITE_DONE) return true;
        // Rows before the failure have already been handed to on_row, so the caller must discard
        // them.
        if (rc != SQLITE_ROW) return false;
        const int columns = sqlite3_column_count(stmt.get());
        TextRow row(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c) {
            // The type is checked before the text is fetched, because fetching may convert the
            // column. The byte count is read after the text so that it describes the converted
            // form.
            if (sqlite3_column_type(stmt.get(), c) == SQLITE_NULL) continue;
            const unsigned char* text = sqlite3_column_text(stmt.get(), c);
            const int bytes = sqlite3_column_bytes(stmt.get(), c);
            row[c].has_value = true;
            if (text != nullptr)
                row[c].text.assign(reinterpret_cast<const char*>(text),
                                   static_cast<std::size_t>(bytes));
        }
        on_row(row);
    }
}

bool ParseDouble(const std::string& text, double& value) {
    const char* first = text.data();
    const char* last = first + text.size();
    double parsed = 0.0;
    const auto result = std::from_chars(first, last, parsed);
    // Text such as "1.5x" stops before the end and is refused, as is a leading space or plus sign,
    // which from_chars does not accept.
    if (result.ec != std::errc() || result.ptr != last || text.empty()) return false;
    value = parsed;
    return true;
}

}  // namespace detail
}  // namespace Nyx
