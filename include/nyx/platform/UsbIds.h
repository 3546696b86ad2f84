// The USB vendor and product ids by which the kit recognises the bridges of its units. A program
// whose units enumerate with other ids (a bridge with its own EEPROM settings, say) sets them
// here before its first scan; setting them before it creates the ConnectionList is simplest.
#pragma once

#include <cstdint>
#include <vector>

#include "nyx/Export.h"

namespace Nyx {

/// One USB device id: vendor and product.
struct UsbId {
    /// USB vendor id.
    uint16_t vendor = 0;
    /// USB product id.
    uint16_t product = 0;
    /// Equality by value of both fields.
    bool operator==(const UsbId& o) const { return vendor == o.vendor && product == o.product; }
    bool operator!=(const UsbId& o) const { return !(*this == o); }
};

/// The FTDI bridges' factory ids: vendor 0x0403 with products 0x6001, 0x6010, 0x6011, 0x6014
/// and 0x6015.
NYX_API std::vector<UsbId> DefaultFtdiUsbIds();
/// The Cypress bridge's id as it enumerates with its stock firmware: 0x04B4/0x00F1.
NYX_API std::vector<UsbId> DefaultCypressUsbIds();

/// The ids the FTDI module (CM_USBLITE) looks for. They are read whenever a scan lists the
/// devices and whenever a device is opened, never when the ConnectionList is created: a change
/// holds from the next scan on, whether it is made before the ConnectionList exists or between
/// scans (not between a scan and the opening of a unit it found, which may then not be found
/// again). An empty list finds no device. Thread-safe.
NYX_API std::vector<UsbId> GetFtdiUsbIds();
/// Replaces the ids the FTDI module looks for (see above).
NYX_API void SetFtdiUsbIds(std::vector<UsbId> ids);

/// The ids the Cypress module (CM_USBSS) looks for; as for the FTDI ids.
NYX_API std::vector<UsbId> GetCypressUsbIds();
/// Replaces the ids the Cypress module looks for.
NYX_API void SetCypressUsbIds(std::vector<UsbId> ids);

}  // namespace Nyx
