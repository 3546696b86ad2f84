// Replies in step on every transport that needs no root: the reply table (RepliesTable.h) on
// the in-process link, FTDI, Cypress USB and RS-422.

#include "RepliesTable.h"
#include "Worlds.h"

namespace Nyx::Testing::Replies {
namespace {

using namespace TransportWorlds;

INSTANTIATE_TEST_SUITE_P(Faults, InStep,
                         ::testing::Combine(::testing::Values(TransportOf<LinkWorld>("Link"),
                                                              TransportOf<FtdiWorld>("Ftdi"),
                                                              TransportOf<CypressWorld>("Cypress"),
                                                              TransportOf<SerialWorld>("Serial")),
                                            ::testing::ValuesIn(kCases)),
                         RowName);

}  // namespace
}  // namespace Nyx::Testing::Replies
