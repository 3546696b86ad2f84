#pragma once
// The DDS scripts the synthesiser stores as type-3 files and carries out when function code 14
// runs one: a register number, then as many data bytes as that register is wide. The unit
// decodes a script with its own width table, so that a test learns which DDS registers a stored
// script sets without the kit's encoder.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "unitsim/Codec.h"

namespace Nyx::Sim {

namespace Dds {
constexpr uint8_t CSR = 0, FR1 = 1, FR2 = 2, CFR = 3, CFTW0 = 4, CPOW0 = 5, ACR = 6, LSRR = 7,
                  RDW = 8, FDW = 9, CW1 = 10, CW15 = 24, REG64 = 64;
// Data bytes of a write of the register; -1 for a number the DDS does not have.
int Width(uint8_t reg);
}  // namespace Dds

// One register write of a script.
struct DdsWrite {
    uint8_t reg = 0;
    Bytes data;
    bool operator==(const DdsWrite& o) const { return reg == o.reg && data == o.data; }
};

inline std::ostream& operator<<(std::ostream& os, const DdsWrite& w) {
    os << "{reg " << static_cast<int>(w.reg) << ":";
    for (auto b : w.data) os << " " << static_cast<int>(b);
    return os << "}";
}

// A script the unit ran, in the order they ran.
struct ScriptRun {
    int slot = -1;
    std::string name;  // as the table holds it: 8 bytes, NUL-padded
    std::vector<DdsWrite> writes;
    bool decoded = true;  // false: the body did not read as a script, and no write was made
};

// The writes of a script body (the file without its magic number); nothing when a register
// number is unknown or the body ends inside a write.
std::optional<std::vector<DdsWrite>> DecodeDdsScript(const Bytes& body);

}  // namespace Nyx::Sim
