#include "messages/Crc16.h"

#include <array>

namespace Nyx {

namespace {

constexpr uint16_t kPoly = 0x8005;

// kTables[k][x]: the CRC contribution of byte x followed by k zero bytes. Row 0 is the classic
// byte-wise table; the others let eight bytes be folded in with independent look-ups.
using Tables = std::array<std::array<uint16_t, 256>, 8>;

constexpr Tables MakeTables() {
    Tables t{};
    for (unsigned x = 0; x < 256; ++x) {
        uint16_t crc = static_cast<uint16_t>(x << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ kPoly : (crc << 1));
        }
        t[0][x] = crc;
    }
    for (std::size_t k = 1; k < 8; ++k) {
        for (unsigned x = 0; x < 256; ++x) {
            const uint16_t prev = t[k - 1][x];
            t[k][x] = static_cast<uint16_t>((prev << 8) ^ t[0][prev >> 8]);
        }
    }
    return t;
}

constexpr Tables kTables = MakeTables();

inline uint16_t Step(uint16_t crc, uint8_t b) {
    return static_cast<uint16_t>((crc << 8) ^ kTables[0][((crc >> 8) ^ b) & 0xFF]);
}

}  // namespace

Crc16::Crc16(std::queue<uint8_t>& bytes) {
    Compute(bytes);
}

void Crc16::Compute(std::queue<uint8_t>& bytes) {
    uint16_t crc = 0;
    while (!bytes.empty()) {
        crc = Step(crc, bytes.front());
        bytes.pop();
    }
    value_ = crc;
}

void Crc16::Compute(const uint8_t* data, std::size_t size) {
    value_ = Of(data, size);
}

uint16_t Crc16::Update(uint16_t crc, uint8_t byte) {
    return Step(crc, byte);
}

uint16_t Crc16::OfBytewise(const uint8_t* data, std::size_t size) {
    uint16_t crc = 0;
    for (std::size_t i = 0; i < size; ++i) crc = Step(crc, data[i]);
    return crc;
}

uint16_t Crc16::Of(const uint8_t* data, std::size_t size) {
    uint16_t crc = 0;
    std::size_t i = 0;
    // The running CRC only touches the first two bytes of each block; the other six contribute
    // through their own tables, so the eight look-ups do not depend on one another.
    for (; size - i >= 8; i += 8) {
        const uint8_t* p = data + i;
        crc =
            static_cast<uint16_t>(kTables[7][p[0] ^ (crc >> 8)] ^ kTables[6][p[1] ^ (crc & 0xFF)] ^
                                  kTables[5][p[2]] ^ kTables[4][p[3]] ^ kTables[3][p[4]] ^
                                  kTables[2][p[5]] ^ kTables[1][p[6]] ^ kTables[0][p[7]]);
    }
    for (; i < size; ++i) crc = Step(crc, data[i]);
    return crc;
}

}  // namespace Nyx
