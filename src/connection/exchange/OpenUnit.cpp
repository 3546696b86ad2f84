#include "connection/exchange/OpenUnit.h"

#include "messages/privateutil.h"
#include "nyx/connection/NyxSystem.h"

namespace Nyx {

bool RefusedForAnotherUnit(const NyxSystem& system, const char* operation) {
    const IConnectionManager* connection = system.GetConnection();
    // Asked in this order, a connection that closes meanwhile is not taken for another unit's.
    if (connection == nullptr || connection->IsOpenTo(system.GetPort()) || !connection->IsOpen())
        return false;
    NYX_LOG(error) << operation << " refused: the connection " << connection->Ident()
                   << " is open to another unit than Nyx System " << system.GetPort()
                   << " (disconnect that unit first)";
    return true;
}

}  // namespace Nyx
