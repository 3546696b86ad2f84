#pragma once
// Buffers for the memory-transfer calls of the block links' suites: a recognisable pattern, and
// the same bytes as the simulated unit holds them.

#include <boost/container/deque.hpp>
#include <cstddef>
#include <cstdint>

#include "unitsim/Codec.h"

namespace Nyx::Testing {

using TransferBuffer = boost::container::deque<uint8_t>;

inline TransferBuffer Pattern(std::size_t n, uint8_t seed = 1) {
    TransferBuffer b;
    for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(seed + i * 7));
    return b;
}

inline Sim::Bytes BytesOf(const TransferBuffer& b) {
    return Sim::Bytes(b.begin(), b.end());
}

}  // namespace Nyx::Testing
