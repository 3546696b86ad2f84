// Every test needs its own network layout: main() re-runs the process under scripts/netns-run
// with a host namespace and one unit namespace. Without root or `ip netns` the tests skip.

#include <gtest/gtest.h>

#include "e2e/common/Netns.h"

int main(int argc, char** argv) {
    Nyx::Testing::EnterNetns(argc, argv, NYX_NETNS_RUN, 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
