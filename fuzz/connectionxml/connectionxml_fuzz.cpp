// "connection.xml" from anywhere: reading it never overflows the stack or allocates what the
// file does not justify, and what was read survives being written and read again.
#include <unistd.h>

#include <boost/log/core.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "connection/ConnectionListSettingsStore.h"

namespace {

const bool kLogOff = (boost::log::core::get()->set_logging_enabled(false), true);

// The settings are replaced with a synced write: in memory (/dev/shm) that costs nothing,
// which keeps the run count of a bounded run useful.
std::string TempPath(const char* suffix) {
    const char* dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/nyx-fuzz-" + std::to_string(::getpid()) +
           suffix;
}

bool Same(const Nyx::ConnectionListSettings& a, const Nyx::ConnectionListSettings& b) {
    return a.send_timeout == b.send_timeout && a.recv_timeout == b.recv_timeout &&
           a.free_timeout == b.free_timeout && a.discover_timeout == b.discover_timeout &&
           a.scan == b.scan;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = TempPath("-in.xml");
    static const std::string rewritten = TempPath("-out.xml");
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    } else {
        return 0;
    }
    Nyx::ConnectionListSettingsStore first;
    first.Load(path);
    std::remove(rewritten.c_str());
    first.Save(rewritten);
    Nyx::ConnectionListSettingsStore second;
    second.Load(rewritten);
    if (second.entries.size() != first.entries.size()) std::abort();
    for (const auto& [name, settings] : first.entries) {
        const auto it = second.entries.find(name);
        if (it == second.entries.end() || !Same(it->second, settings)) std::abort();
    }
    return 0;
}
