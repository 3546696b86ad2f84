// The controller's own image-table requests that name an entry: find it by its image's UUID,
// erase it by its index.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace Nyx {

class IConnectionManager;

namespace ImageTableRequests {

/// The controller's index of its entry for the image with this UUID (the first, should it hold
/// several). Nothing when it holds none, or when its answer was not a good 2-byte reply: an
/// index is only ever taken from a reply that can be trusted.
std::optional<uint16_t> Find(IConnectionManager* connection, const std::array<uint8_t, 16>& uuid);

/// Erases the controller's entry at that index; true when the controller carried it out.
bool Erase(IConnectionManager* connection, uint16_t index);

}  // namespace ImageTableRequests

}  // namespace Nyx
