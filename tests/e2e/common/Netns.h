#pragma once
// What the suites that reach simulated units over Ethernet share: running the test program inside
// a network layout of its own made by scripts/netns-run, reading that layout, and a simulated unit
// that serves from one of its unit namespaces. The kit's broadcasts then reach these units and
// nothing else. Without root or `ip netns` every test skips.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "unitsim/Unit.h"
#include "unitsim/ethernet/EthernetFront.h"

namespace Nyx::Testing {

// Set when the tests cannot have their namespaces; empty when they can.
inline std::string& NetnsSkipReason() {
    static std::string reason;
    return reason;
}

inline std::vector<std::string> Words(const char* text) {
    std::vector<std::string> out;
    std::istringstream in(text ? text : "");
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Re-runs the process (with its arguments, so one ctest entry stays one test) under `runner`
// with `units` unit namespaces; netns-run runs us in the host namespace and always removes the
// layout again. Returns when the tests are to run in this process: inside a layout, only
// listing them, or with NetnsSkipReason() set. Call it first thing in main().
inline void EnterNetns(int argc, char** argv, const std::string& runner, int units) {
    std::string& skip = NetnsSkipReason();
    const char* mode = std::getenv("NYX_NETNS_MODE");
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
    if (mode != nullptr && (std::strcmp(mode, "netns") == 0 || std::strcmp(mode, "single") == 0)) {
        // Inside a layout; "single" is the shared namespace of netns-run --single, where the
        // tests that need more than one unit skip.
        return;
    }
    if (listing) return;  // listing needs no network
    if (::geteuid() != 0) {
        skip = "needs root for network namespaces";
        return;
    }
    if (std::system(("bash '" + runner + "' --check").c_str()) != 0) {
        skip = "network namespaces (ip netns, veth, bridge) are not available here";
        return;
    }
    // The path itself: /proc/self/exe would name whichever program execs it next.
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::fprintf(stderr, "cannot find the test program: %s\n", std::strerror(errno));
        std::exit(1);
    }
    std::vector<std::string> args = {"bash", runner, "--units", std::to_string(units), "--", self};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    ::execv("/bin/bash", cargs.data());
    skip = std::string("cannot run the namespace runner: ") + std::strerror(errno);
}

// The layout netns-run made: per unit its namespace's name (empty where host and unit share
// one namespace) and its address.
struct NetnsLayout {
    std::vector<std::string> namespaces;
    std::vector<std::string> addresses;

    // False when the environment describes no usable layout.
    bool Read() {
        addresses = Words(std::getenv("NYX_NETNS_UNIT_ADDRS"));
        const char* mode = std::getenv("NYX_NETNS_MODE");
        if (mode != nullptr && std::string(mode) == "single")
            namespaces.assign(addresses.size(), std::string());
        else
            namespaces = Words(std::getenv("NYX_NETNS_UNITS"));
        return !namespaces.empty() && namespaces.size() == addresses.size();
    }
};

// One simulated unit with its Ethernet front, serving from a unit namespace (or from the
// caller's, when `netns` is empty).
struct SimUnit {
    SimUnit(const std::string& netns, const std::string& address, const std::string& serial,
            Sim::EthernetConfig config)
        : unit(std::make_unique<Sim::Unit>()) {
        if (!netns.empty()) config.netns = "/var/run/netns/" + netns;
        config.address = address;
        config.serial = serial;
        front = std::make_unique<Sim::EthernetFront>(*unit, config);
    }
    std::unique_ptr<Sim::Unit> unit;
    std::unique_ptr<Sim::EthernetFront> front;  // destroyed first: it borrows the unit
    ~SimUnit() { front.reset(); }
};

}  // namespace Nyx::Testing
