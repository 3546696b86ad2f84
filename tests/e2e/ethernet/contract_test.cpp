// The shared connection contract (tests/integration/contract) over Ethernet, against a unit in
// its own network namespace.

#include <chrono>
#include <memory>
#include <thread>

#include "UnitWorld.h"
#include "contract/ConnectionContract.h"

namespace Nyx::Testing {
namespace {

using namespace std::chrono_literals;

class WorldName {
  public:
    template <class T>
    static std::string GetName(int) {
        return "Ethernet";
    }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Transports, ConnectionContract, ::testing::Types<UnitWorld>,
                               WorldName);

}  // namespace Nyx::Testing
