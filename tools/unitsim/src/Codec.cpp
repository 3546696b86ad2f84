/*
 * Translates between the link's byte stream and requests, and builds the frames sent over it. A
 * request frame is start byte, header, context, 16-bit length, 16-bit address, payload and a
 * 16-bit CRC, with words low byte first. RequestFramer::Push keeps an incomplete frame in buf_ for
 * the next call, so input may arrive cut at arbitrary points. FunctionCode and EncodeRequest are
 * two directions of one mapping and have to be changed together.
 */
#include "unitsim/Codec.h"

#include <algorithm>

namespace Nyx::Sim {

// Bitwise CRC, high bit first, starting from 0 with polynomial 0x8005. The single byte 0x01 enters
// as 0x0100, reaches 0x8000 after seven shifts and becomes 0x8005 on the eighth. Empty input gives
// 0.
uint16_t Crc16Umts(const uint8_t* data, std::size_t size) {
    uint16_t crc = 0;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x8005)
                                 : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

// Folds start byte, low header nibble and context into one number. Code 48 is 0x30: EncodeRequest
// sends it as the controller's id, nibble 0 and context 1, which comes back here as 48. For a
// synthesiser nibble above 1 the context does not affect the code.
int FunctionCode(uint8_t id, uint8_t hdr, uint8_t context) {
    const int nibble = hdr & 0x0F;
    if (id == ControllerId) return (nibble == 0 && context == 1) ? 48 : 16 + nibble;
    if (context == 1 && nibble <= 1) return 32 + nibble;
    return nibble;
}

std::vector<Request> RequestFramer::Push(const uint8_t* data, std::size_t size) {
    buf_.insert(buf_.end(), data, data + size);
    std::vector<Request> out;
    for (;;) {
        while (!buf_.empty() && buf_.front() != ControllerId && buf_.front() != SynthesiserId) {
            buf_.pop_front();
            ++skipped_;
        }
        if (buf_.size() < 7) break;
        const uint8_t hdr = buf_[1];
        const bool read = (hdr & 0x80) != 0;
        const uint16_t len = static_cast<uint16_t>(buf_[3] | (buf_[4] << 8));
        // Checked before waiting for the payload, since a corrupt length could otherwise hold the
        // stream up for as many as 65535 bytes.
        if (!read && len > MaxRequestPayload) {
            buf_.pop_front();
            ++badFrames_;
            continue;
        }
        // A read states the length it wants but carries no payload: with length 64 a read frame
        // has 9 bytes and a write frame 73.
        const std::size_t total = 7 + (read ? 0 : len) + 2;
        if (buf_.size() < total) break;
        Bytes frame(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(total));
        const uint16_t crc = static_cast<uint16_t>(frame[total - 2] | (frame[total - 1] << 8));
        if (Crc16Umts(frame.data(), total - 2) != crc) {
            // Drops one byte, not the whole frame, so that a good frame beginning inside the bad
            // stretch is still found.
            buf_.pop_front();
            ++badFrames_;
            continue;
        }
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(total));
        Request r;
        r.id = frame[0];
        r.hdr = hdr;
        r.context = frame[2];
        r.len = len;
        r.addr = static_cast<uint16_t>(frame[5] | (frame[6] << 8));
        r.fc = FunctionCode(r.id, r.hdr, r.context);
        r.read = read;
        if (!read) r.payload.assign(frame.begin() + 7, frame.end() - 2);
        r.raw = std::move(frame);
        out.push_back(std::move(r));
    }
    return out;
}

Bytes EncodeFrame(uint8_t start, uint8_t hdr, uint8_t context, uint16_t len, uint16_t addr,
                  const Bytes& payload) {
    Bytes f;
    f.reserve(9 + payload.size());
    f.push_back(start);
    f.push_back(hdr);
    f.push_back(context);
    f.push_back(static_cast<uint8_t>(len & 0xFF));
    f.push_back(static_cast<uint8_t>(len >> 8));
    f.push_back(static_cast<uint8_t>(addr & 0xFF));
    f.push_back(static_cast<uint8_t>(addr >> 8));
    f.insert(f.end(), payload.begin(), payload.end());
    const uint16_t crc = Crc16Umts(f);
    f.push_back(static_cast<uint8_t>(crc & 0xFF));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    return f;
}

// The length is sent as given and not compared with the payload, because a read names a length
// without sending data.
Bytes EncodeRequest(int fc, bool read, uint16_t addr, uint16_t len, const Bytes& payload) {
    const uint8_t id = (fc & 0x10) ? ControllerId : SynthesiserId;
    const uint8_t hdr = static_cast<uint8_t>((fc & 0x0F) | (read ? 0x80 : 0));
    const uint8_t context = (fc & 0x20) ? 1 : 0;
    return EncodeFrame(id, hdr, context, len, addr, payload);
}

Bytes InterruptFrame(uint16_t type, const Bytes& payload, uint8_t start) {
    return EncodeFrame(start, Flag::Ack, 0, type, payload);
}

Bytes InterruptFrame(uint16_t type, uint16_t word0) {
    // Leaves start out, so the declaration's default applies.
    return InterruptFrame(type, Le16(word0));
}

Bytes InterruptFrame(uint16_t type, uint16_t word0, uint16_t word1) {
    Bytes p = Le16(word0);
    const Bytes w1 = Le16(word1);
    p.insert(p.end(), w1.begin(), w1.end());
    return InterruptFrame(type, p);
}

Bytes Le16(uint16_t v) {
    return {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)};
}

Bytes Le32(uint32_t v) {
    return {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>((v >> 8) & 0xFF),
            static_cast<uint8_t>((v >> 16) & 0xFF), static_cast<uint8_t>(v >> 24)};
}

// Stops at the width, at four bytes or at the end of the buffer, whichever comes first; missing
// bytes count as zero. Bytes 34 12 read with width 4 give 0x1234.
uint32_t ReadLe(const Bytes& b, std::size_t offset, std::size_t width) {
    uint32_t v = 0;
    for (std::size_t i = 0; i < width && i < 4 && offset + i < b.size(); ++i) {
        v |= static_cast<uint32_t>(b[offset + i]) << (8 * i);
    }
    return v;
}

}  // namespace Nyx::Sim
