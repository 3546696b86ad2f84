#pragma once
// Frame codec of the simulated unit. Written apart from the kit's own codec on purpose: a wire
// test must never confirm the kit with the kit's code.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace Nyx::Sim {

using Bytes = std::vector<uint8_t>;

// CRC-16/UMTS: polynomial 0x8005, initial 0, neither input nor output reflected, no final XOR.
uint16_t Crc16Umts(const uint8_t* data, std::size_t size);
inline uint16_t Crc16Umts(const Bytes& b) {
    return Crc16Umts(b.data(), b.size());
}

// Reply HDR flag bits.
namespace Flag {
constexpr uint8_t Interlock = 0x80;
constexpr uint8_t Ack = 0x40;
constexpr uint8_t Refused = 0x20;
constexpr uint8_t Error = 0x10;
}  // namespace Flag

constexpr uint8_t ControllerId = 4;
constexpr uint8_t SynthesiserId = 1;
// Largest payload a host write carries; a longer LEN marks a frame we cannot be in step with.
constexpr std::size_t MaxRequestPayload = 64;

// Function code a request header stands for. CONTEXT only extends the code where the nibble is 0
// or 1 on the synthesiser and 0 on the controller; for other codes it carries address bits.
int FunctionCode(uint8_t id, uint8_t hdr, uint8_t context);

// One request as it reached the unit.
struct Request {
    Bytes raw;  // the whole frame, CRC included
    uint8_t id = 0;
    uint8_t hdr = 0;
    uint8_t context = 0;
    uint16_t len = 0;
    uint16_t addr = 0;
    int fc = -1;
    bool read = false;
    Bytes payload;     // empty for a read
    uint64_t seq = 0;  // position in the unit's request log, from 0
    std::chrono::steady_clock::time_point time{};
};

// Cuts requests out of a byte stream. Bytes that cannot start a request (anything but ID 1 or
// 4, e.g. the zero padding some links add) are skipped; a frame with a bad CRC or an impossible
// write length is dropped one byte at a time so that the next good frame is found again.
class RequestFramer {
  public:
    // Appends bytes and returns every request completed by them, in order.
    std::vector<Request> Push(const uint8_t* data, std::size_t size);
    std::size_t SkippedBytes() const { return skipped_; }
    std::size_t BadFrames() const { return badFrames_; }

  private:
    std::deque<uint8_t> buf_;
    std::size_t skipped_ = 0;
    std::size_t badFrames_ = 0;
};

// Builds a link frame: start/ID, HDR, CONTEXT, LEN, ADDR (little-endian), payload, CRC low byte
// first. LEN is written as given so that a test can build inconsistent frames on purpose.
Bytes EncodeFrame(uint8_t start, uint8_t hdr, uint8_t context, uint16_t len, uint16_t addr,
                  const Bytes& payload);
inline Bytes EncodeFrame(uint8_t start, uint8_t hdr, uint8_t context, uint16_t addr,
                         const Bytes& payload) {
    return EncodeFrame(start, hdr, context, static_cast<uint16_t>(payload.size()), addr, payload);
}

// Host-side request frame, for tests that play the host by hand.
Bytes EncodeRequest(int fc, bool read, uint16_t addr, uint16_t len, const Bytes& payload = {});

// Interrupt report: a reply frame, acknowledged, whose ADDR is the interrupt type. The host
// reads LEN 0-1 as "no value", 2-3 as one word, 4 as two words and 5 or more as bytes.
Bytes InterruptFrame(uint16_t type, const Bytes& payload = {}, uint8_t start = 0x02);
Bytes InterruptFrame(uint16_t type, uint16_t word0);
Bytes InterruptFrame(uint16_t type, uint16_t word0, uint16_t word1);

// Little-endian helpers.
Bytes Le16(uint16_t v);
Bytes Le32(uint32_t v);
uint32_t ReadLe(const Bytes& b, std::size_t offset, std::size_t width);

}  // namespace Nyx::Sim
