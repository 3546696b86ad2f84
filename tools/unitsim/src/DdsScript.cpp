/*
 * Splits a DDS script into register writes: a register number, then as many data bytes as
 * Dds::Width gives.
 */
#include "unitsim/DdsScript.h"

namespace Nyx::Sim {

int Dds::Width(uint8_t reg) {
    static constexpr int widths[] = {1, 3, 2, 3, 4, 2, 3, 2, 4, 4};
    if (reg < 10) return widths[reg];
    if (reg <= CW15) return 4;
    if (reg == REG64) return 0;
    return -1;
}

std::optional<std::vector<DdsWrite>> DecodeDdsScript(const Bytes& body) {
    std::vector<DdsWrite> out;
    std::size_t i = 0;
    while (i < body.size()) {
        const uint8_t reg = body[i++];
        const int width = Dds::Width(reg);
        // An unknown register or cut-off data rejects the whole script, as the next register's
        // position is then unknown. Register 1 needs three bytes after it; an empty script decodes
        // to no writes.
        if (width < 0 || body.size() - i < static_cast<std::size_t>(width)) return std::nullopt;
        DdsWrite w;
        w.reg = reg;
        w.data.assign(body.begin() + static_cast<std::ptrdiff_t>(i),
                      body.begin() + static_cast<std::ptrdiff_t>(i + static_cast<std::size_t>(width)));
        i += static_cast<std::size_t>(width);
        out.push_back(std::move(w));
    }
    return out;
}

}  // namespace Nyx::Sim
