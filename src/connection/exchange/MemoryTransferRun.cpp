#include "connection/exchange/MemoryTransferRun.h"

#include "messages/privateutil.h"

namespace Nyx {

std::optional<TransferEnd> RunMemoryTransfer(IConnectionManager* connection,
                                             const boost::container::deque<uint8_t>& buffer,
                                             const std::function<bool()>& start,
                                             std::chrono::milliseconds bound) {
    if (connection == nullptr || !start()) return std::nullopt;
    std::optional<TransferEnd> end = connection->AwaitTransferEnd(buffer, bound);
    if (!end) {
        connection->ReleaseMemoryBuffer(buffer);
        // Released, its end is recorded: collected so that the record does not linger. A
        // transfer that ended whole meanwhile, as the bound ran out, counts as it ended.
        const std::optional<TransferEnd> late =
            connection->AwaitTransferEnd(buffer, std::chrono::milliseconds(0));
        end = late.value_or(TransferEnd{false, 0});
    }
    if (end->ok) {
        NYX_LOG(debug) << "Memory Transfer Complete " << end->moved << " bytes transferred";
    } else {
        NYX_LOG(error) << "Memory Transfer Error";
    }
    return end;
}

}  // namespace Nyx
