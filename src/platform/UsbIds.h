// USB vendor and product ids that select which devices a USB backend looks at.
#pragma once

#include <cstdint>
#include <vector>

#include "nyx/platform/UsbIds.h"

namespace Nyx {

/// True when (vendor, product) is one of `ids`.
inline bool UsbIdListed(const std::vector<UsbId>& ids, uint16_t vendor, uint16_t product) {
    for (const UsbId& id : ids)
        if (id.vendor == vendor && id.product == product) return true;
    return false;
}

}  // namespace Nyx
