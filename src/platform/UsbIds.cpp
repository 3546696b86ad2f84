/*
 * Forwards the public get, set and default calls for the FTDI and Cypress id lists to
 * PlatformRegistry, keeping no state here.
 */
#include "nyx/platform/UsbIds.h"

#include <utility>

#include "platform/PlatformRegistry.h"

namespace Nyx {

std::vector<UsbId> DefaultFtdiUsbIds() {
    return PlatformRegistry::DefaultFtdiIds();
}

std::vector<UsbId> DefaultCypressUsbIds() {
    return PlatformRegistry::DefaultCypressIds();
}

std::vector<UsbId> GetFtdiUsbIds() {
    return PlatformRegistry::FtdiIds();
}

// Taken by value and moved on, so a caller passing an lvalue keeps its own list.
void SetFtdiUsbIds(std::vector<UsbId> ids) {
    PlatformRegistry::SetFtdiIds(std::move(ids));
}

std::vector<UsbId> GetCypressUsbIds() {
    return PlatformRegistry::CypressIds();
}

void SetCypressUsbIds(std::vector<UsbId> ids) {
    PlatformRegistry::SetCypressIds(std::move(ids));
}

}  // namespace Nyx
