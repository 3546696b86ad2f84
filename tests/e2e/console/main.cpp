// Every test needs its own network layout: main() re-runs the process (with its arguments, so
// one ctest entry stays one test) under scripts/netns-run, which makes a host namespace and one
// unit namespace, runs us in the host namespace and always removes them again. Without root or
// `ip netns` the tests run as skips.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ConsoleWorld.h"

namespace {

bool Listing(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::string& skip = Nyx::ConsoleTesting::NetnsSkipReason();
    const char* mode = std::getenv("NYX_NETNS_MODE");
    const std::string runner = NYX_NETNS_RUN;
    if (mode != nullptr && std::strcmp(mode, "netns") == 0) {
        // Inside the layout.
    } else if (Listing(argc, argv)) {
        // Listing needs no network.
    } else if (::geteuid() != 0) {
        skip = "needs root for network namespaces";
    } else if (std::system(("bash '" + runner + "' --check").c_str()) != 0) {
        skip = "network namespaces (ip netns, veth, bridge) are not available here";
    } else {
        char self[4096] = {};
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return 1;
        std::vector<std::string> args = {"bash", runner, "--units", "1", "--", self};
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        std::vector<char*> cargs;
        for (auto& a : args) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        ::execv("/bin/bash", cargs.data());
        skip = std::string("cannot run the namespace runner: ") + std::strerror(errno);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
