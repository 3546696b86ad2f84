// The shared connection contract over the in-process link, the two USB transports on their fake
// buses and RS-422 on a pseudo-terminal. (The Ethernet world runs it from tests/e2e/ethernet,
// inside its network namespaces.)

#include "ConnectionContract.h"
#include "Worlds.h"

namespace Nyx::Testing {
namespace {

using namespace TransportWorlds;

using Worlds = ::testing::Types<LinkWorld, FtdiWorld, CypressWorld, SerialWorld>;

class WorldNames {
  public:
    template <class T>
    static std::string GetName(int) {
        if (std::is_same<T, LinkWorld>()) return "Link";
        if (std::is_same<T, FtdiWorld>()) return "Ftdi";
        if (std::is_same<T, CypressWorld>()) return "Cypress";
        return "Serial";
    }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Transports, ConnectionContract, Worlds, WorldNames);

}  // namespace Nyx::Testing
