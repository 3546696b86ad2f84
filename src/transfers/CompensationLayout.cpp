/*
 * Encodes the cells of one request, clamping the request's range to both the layout and the table,
 * so the last request may be short.
 */
#include "transfers/CompensationLayout.h"

#include <algorithm>

#include "nyx/data/CompensationTable.h"

namespace Nyx {

std::vector<uint8_t> CompensationLayout::RequestBytes(const NyxSystem& system,
                                                      const CompensationTable& table,
                                                      std::size_t r) const {
    std::vector<uint8_t> out;
    const std::size_t first = FirstCell(r);
    // With 20 global cells, request 2 covers cells 16 to 19; request 3 would start at 24 and is
    // empty.
    const std::size_t last = std::min(first + CellsPerRequest(), std::min(cells, table.Size()));
    out.reserve((last > first ? last - first : 0) * kCellBytes);
    for (std::size_t i = first; i < last; ++i) table.AppendDeviceEncoding(system, i, out);
    return out;
}

}  // namespace Nyx
