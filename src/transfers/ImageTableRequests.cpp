/*
 * Wraps two image-table writes told apart by context: the lookup sends the UUID as payload and
 * returns a word, the erase reports success.
 */
#include "transfers/ImageTableRequests.h"

#include <vector>

#include "connection/exchange/Exchange.h"
#include "connection/exchange/Request.h"

namespace Nyx::ImageTableRequests {

std::optional<uint16_t> Find(IConnectionManager* connection, const std::array<uint8_t, 16>& uuid) {
    return FetchWord(connection,
                     WriteRequest(FunctionCode::ImageTable, 0,
                                  std::vector<uint8_t>(uuid.begin(), uuid.end()),
                                  ImageTableContext::Find));
}

// The request's index field alone names the entry, so the payload stays empty.
bool Erase(IConnectionManager* connection, uint16_t index) {
    return Exchanged(connection,
                     WriteRequest(FunctionCode::ImageTable, index, {}, ImageTableContext::Erase));
}

}  // namespace Nyx::ImageTableRequests
