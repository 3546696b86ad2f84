#include "nyx/types/TrackedIdentity.h"

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <ctime>

namespace Nyx {
namespace detail {
namespace {

// A generator of its own for every draw: generators hold an open random source and are not
// thread-safe, while identities are created on any thread.
boost::uuids::uuid DrawUuid() {
    boost::uuids::random_generator gen;
    return gen();
}

}  // namespace

TrackedIdentity::TrackedIdentity() : uuid(DrawUuid()) {}

void TrackedIdentity::Touch() {
    modified = true;
    modified_time = std::time(nullptr);
}

void TrackedIdentity::RefreshUuid() {
    if (modified) {
        // Draw first: if the random source fails the flag stays set and the next call tries again.
        uuid = DrawUuid();
        modified = false;
    }
}

std::array<std::uint8_t, 16> TrackedIdentity::UuidBytes() const {
    std::array<std::uint8_t, 16> bytes{};
    std::copy(uuid.begin(), uuid.end(), bytes.begin());
    return bytes;
}

std::string TrackedIdentity::ModifiedTimeText() const {
    std::tm local{};
    if (localtime_r(&modified_time, &local) == nullptr) {
        return std::string();
    }
    char text[80];
    // strftime leaves the buffer undefined when the text does not fit; give nothing then.
    const std::size_t length = std::strftime(text, sizeof text, "%c %Z", &local);
    return std::string(text, length);
}

}  // namespace detail
}  // namespace Nyx
