#include "connection/exchange/MemoryTransferRun.h"

namespace Nyx {

std::optional<TransferEnd> RunMemoryTransfer(IConnectionManager* connection,
                                             const boost::container::deque<uint8_t>& buffer,
                                             const std::function<bool()>& start,
                                             std::chrono::milliseconds bound) {
    if (connection == nullptr || !start()) return std::nullopt;
    if (std::optional<TransferEnd> end = connection->AwaitTransferEnd(buffer, bound)) return end;
    connection->ReleaseMemoryBuffer(buffer);
    // Released, its end is recorded: collected so that the record does not linger.
    const std::optional<TransferEnd> late =
        connection->AwaitTransferEnd(buffer, std::chrono::milliseconds(0));
    return TransferEnd{false, late ? late->moved : 0};
}

}  // namespace Nyx
