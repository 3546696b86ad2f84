// The discovery answer is whatever any host on the network sends to our announce port.
#include <cstddef>
#include <cstdint>

#include "connection/DiscoveryAnswer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Never more than one receive buffer's worth arrives in one answer.
    if (size > 1560) return 0;
    Nyx::InterfaceConnectionDetail detail;
    Nyx::ParseDiscoveryAnswer(data, size, detail);
    // The fields are cut from the answer and can never be longer than it.
    if (detail.sno.size() > size || detail.reqIp.size() > size) __builtin_trap();
    detail.ip = "10.77.0.2";
    const std::string port = Nyx::DiscoveryPortString(detail);
    if (port.size() != detail.sno.size() + 1 + detail.ip.size()) __builtin_trap();
    return 0;
}
