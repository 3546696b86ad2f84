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

// Shared by TrackedDeque<T> and TrackedList<T>; not meant for use on its own.
struct NYX_API TrackedIdentity {
    // Draws a fresh random (version 4) UUID; throws boost::uuids::entropy_error when the
    // operating system's random source fails.
    TrackedIdentity();

    // Marks the contents changed: the stored UUID is stale from now on.
    void Touch();
    // Replaces a stale UUID by a fresh one and clears the flag; a clean identity is kept.
    void RefreshUuid();
    std::array<std::uint8_t, 16> UuidBytes() const;
    std::string ModifiedTimeText() const;

    bool modified = false;
    std::string name;
    boost::uuids::uuid uuid{};
    std::time_t modified_time = 0;
};

}  // namespace detail
}  // namespace Nyx
