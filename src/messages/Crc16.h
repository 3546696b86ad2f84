// CRC-16 of the link frames: polynomial 0x8005, initial 0, not reflected, no final XOR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <queue>

namespace Nyx {

class Crc16 {
  public:
    Crc16() = default;
    /// Computes at once, consuming the queue.
    explicit Crc16(std::queue<uint8_t>& bytes);

    /// Consumes the queue front to back and stores the CRC of its bytes.
    void Compute(std::queue<uint8_t>& bytes);
    /// Stores the CRC of a buffer.
    void Compute(const uint8_t* data, std::size_t size);
    uint16_t GetValue() const { return value_; }

    /// CRC of a buffer, eight bytes per step where the buffer allows.
    static uint16_t Of(const uint8_t* data, std::size_t size);
    /// CRC of a buffer one byte per step; the reference the faster path is checked against.
    static uint16_t OfBytewise(const uint8_t* data, std::size_t size);
    /// A running CRC carried on by one byte, for bytes that arrive one at a time.
    static uint16_t Update(uint16_t crc, uint8_t byte);

  private:
    uint16_t value_ = 0;
};

}  // namespace Nyx
