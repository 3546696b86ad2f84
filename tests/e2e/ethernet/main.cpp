// Every test of this suite needs its own network layout: main() re-runs the process under
// scripts/netns-run with a host namespace and two unit namespaces. A test process that cannot
// have them (not root, no `ip netns`) runs its tests as skips.

#include <gtest/gtest.h>

#include "e2e/common/Netns.h"

int main(int argc, char** argv) {
    Nyx::Testing::EnterNetns(argc, argv, NYX_NETNS_RUN, 2);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
