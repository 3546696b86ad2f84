// The identity that the tracked collections carry beside their elements: a name, a random UUID
// standing for one state of the contents, a modified flag and a modified time.
#pragma once

#include <array>
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <ctime>
#include <string>

#include "nyx/Export.h"

namespace Nyx {
namespace detail {

/// Shared by TrackedDeque<T> and TrackedList<T>; not meant for use on its own. Not thread-safe.
struct NYX_API TrackedIdentity {
    /// Draws a fresh random (version 4) UUID; throws boost::uuids::entropy_error when the
    /// operating system's random source fails.
    TrackedIdentity();

    /// Marks the contents changed and stamps the modified time with now: the stored UUID is
    /// stale from now on.
    void Touch();
    /// Replaces a stale UUID by a fresh one and clears the flag; a clean identity is kept. When
    /// the random source fails it throws and the flag stays set.
    void RefreshUuid();
    /// The stored UUID's 16 bytes, as it is (not refreshed).
    std::array<std::uint8_t, 16> UuidBytes() const;
    /// The modified time as local time, "%c %Z"; empty when it cannot be converted.
    std::string ModifiedTimeText() const;

    /// Whether the contents changed since the UUID was drawn.
    bool modified = false;
    /// The collection's name.
    std::string name;
    /// The UUID of the contents as they were when it was drawn.
    boost::uuids::uuid uuid{};
    /// When the contents last changed.
    std::time_t modified_time = 0;
};

}  // namespace detail
}  // namespace Nyx
