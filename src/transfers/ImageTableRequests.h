// The controller's own image-table requests: the whole table read, and those that name an
// entry: find it by its image's UUID, erase it by its index.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "nyx/data/ImageTable.h"

namespace Nyx {

class IConnectionManager;
class NyxSystem;

namespace ImageTableRequests {

/// The controller's table as `ImageTableReader::Read` gives it, and whether it was read whole:
/// every entry the controller counts, each in a good reply of a whole record (for a controller
/// without FastTransfer, both registers in good replies). Each fault that leaves the table not
/// whole says so in one log line; an entry that gave no good reply is left out.
struct TableRead {
    ImageTable table;
    bool whole = false;
};
TableRead ReadTable(NyxSystem& system);

/// The controller's index of its entry for the image with this UUID (the first, should it hold
/// several). Nothing when it holds none, or when its answer was not a good 2-byte reply: an
/// index is only ever taken from a reply that can be trusted.
std::optional<uint16_t> Find(IConnectionManager* connection, const std::array<uint8_t, 16>& uuid);

/// Erases the controller's entry at that index; true when the controller carried it out.
bool Erase(IConnectionManager* connection, uint16_t index);

}  // namespace ImageTableRequests

}  // namespace Nyx
