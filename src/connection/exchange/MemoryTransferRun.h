// One memory transfer of a kit operation, followed to its end without depending on handlers.
#pragma once

#include <boost/container/deque.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "nyx/connection/IConnectionManager.h"

namespace Nyx {

/// Starts the transfer of `buffer` (`start` calls `MemoryDownload` or `MemoryUpload` on it) and
/// waits up to `bound` for the connection's record of its end. The outcome is what the transfer
/// itself did: the handlers of the connection's end events, however slow, neither delay nor
/// fail it. A transfer still running at the bound is released (it stops at its next step) and
/// counts as it ended: failed with what it moved, unless its last step completed first.
/// Nothing when the connection refused to start it. When this returns the connection no longer
/// touches the buffer.
std::optional<TransferEnd> RunMemoryTransfer(IConnectionManager* connection,
                                             const boost::container::deque<uint8_t>& buffer,
                                             const std::function<bool()>& start,
                                             std::chrono::milliseconds bound);

}  // namespace Nyx
