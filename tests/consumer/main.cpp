// Uses the installed kit the way an application would: its version, a request framed for the
// wire (reading controller register 0, the magic number), and USB ids of its own for the bridges.
#include <cstdio>

#include "nyx/messages/DeviceReport.h"
#include "nyx/messages/HostReport.h"
#include "nyx/platform/UsbIds.h"
#include "nyx/types/LibraryInfo.h"

// Built at a chosen level (scripts/check-install), the program checks that it got it: the kit's
// flags must not lower a program's own -std.
#ifdef NYX_CONSUMER_LEVEL
static_assert(__cplusplus >= NYX_CONSUMER_LEVEL, "the kit's flags lowered the language level");
#endif

int main() {
    std::printf("Nyx SDK %s\n", Nyx::GetLibraryVersionString().c_str());

    Nyx::HostReport request(0x11, 0x80, 0);
    const auto& frame = request.GetFrameBytes();
    std::printf("request frame:");
    for (auto b : frame) std::printf(" %02x", b);
    std::printf("\n");

    // A reply fed back byte by byte is not complete until its CRC arrives.
    Nyx::DeviceReport reply;
    reply.ParseByte(0x02);
    if (frame.empty() || reply.Done()) return 1;

    // A bridge programmed with its own product id, next to the factory ones.
    auto ids = Nyx::DefaultFtdiUsbIds();
    ids.push_back({0x0403, 0x7A01});
    Nyx::SetFtdiUsbIds(ids);
    if (Nyx::GetFtdiUsbIds() != ids) return 1;
    return Nyx::IsLibraryVersionAtLeast(1, 8, 0) ? 0 : 1;
}
