// The reply table (tests/integration/contract/RepliesTable.h) over Ethernet, against a unit in
// its own network namespace; the transport joins writes, as the in-process link does.

#include "UnitWorld.h"
#include "contract/RepliesTable.h"

namespace Nyx::Testing::Replies {
namespace {

INSTANTIATE_TEST_SUITE_P(Faults, InStep,
                         ::testing::Combine(::testing::Values(TransportOf<UnitWorld>("Ethernet")),
                                            ::testing::ValuesIn(kCases)),
                         RowName);

}  // namespace
}  // namespace Nyx::Testing::Replies
