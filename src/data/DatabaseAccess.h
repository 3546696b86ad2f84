// How the crystal and device lookups reach the hardware database. Tests put another opener in
// place to see what the lookups do when the database cannot be opened or queried.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;

namespace Nyx {
namespace detail {

using DatabaseOpener = sqlite3* (*)();

/// Replaces the opener the lookups use (null restores the built-in database); returns the
/// previous one.
DatabaseOpener SetDatabaseOpener(DatabaseOpener opener);

/// Closes the connection when it goes out of scope.
struct DatabaseCloser {
    void operator()(sqlite3* db) const;
};
using DatabaseHandle = std::unique_ptr<sqlite3, DatabaseCloser>;

/// A connection through the current opener; null when it cannot be opened.
DatabaseHandle OpenDatabase();

/// One row, every column as text; a NULL column is an empty optional-like (has_value false).
struct TextColumn {
    bool has_value = false;
    std::string text;
};
using TextRow = std::vector<TextColumn>;

/// Runs sql with each of params bound as text (?1, ?2, ...) and hands every row to on_row.
/// False when the statement cannot be prepared or stepping fails.
bool QueryText(sqlite3* db, const std::string& sql, const std::vector<std::string>& params,
               const std::function<void(const TextRow&)>& on_row);

/// Decimal text to double in the C locale; false (and value untouched) unless the whole text
/// converts.
bool ParseDouble(const std::string& text, double& value);

}  // namespace detail
}  // namespace Nyx
