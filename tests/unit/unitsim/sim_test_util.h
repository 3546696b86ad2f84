#pragma once
// Test-side view of reply frames, written against the frame layout directly.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "unitsim/Codec.h"
#include "unitsim/Unit.h"

namespace simtest {

using Nyx::Sim::Bytes;

struct Reply {
    uint8_t start = 0, hdr = 0, context = 0;
    uint16_t len = 0, addr = 0;
    Bytes payload;
    bool crcOk = false;
    std::size_t size = 0;  // bytes the frame took
};

// Parses one reply frame at the front of b; size 0 when b holds no complete frame.
inline Reply ParseReply(const Bytes& b, std::size_t at = 0) {
    Reply r;
    if (b.size() < at + 9) return r;
    r.start = b[at];
    r.hdr = b[at + 1];
    r.context = b[at + 2];
    r.len = static_cast<uint16_t>(b[at + 3] | (b[at + 4] << 8));
    r.addr = static_cast<uint16_t>(b[at + 5] | (b[at + 6] << 8));
    if (b.size() < at + 9u + r.len) return r;
    r.payload.assign(b.begin() + at + 7, b.begin() + at + 7 + r.len);
    const std::size_t crcAt = at + 7 + r.len;
    const uint16_t crc = static_cast<uint16_t>(b[crcAt] | (b[crcAt + 1] << 8));
    r.crcOk = Nyx::Sim::Crc16Umts(b.data() + at, 7 + r.len) == crc;
    r.size = 9 + r.len;
    return r;
}

// One read() with a bounded wait; empty on time-out, {} with eof set on end of stream.
struct ReadResult {
    Bytes bytes;
    bool eof = false;
};
inline ReadResult ReadOnce(int fd, std::chrono::milliseconds timeout) {
    ReadResult res;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return res;
    uint8_t buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
        res.eof = true;
        return res;
    }
    res.bytes.assign(buf, buf + n);
    return res;
}

// Reads until `want` bytes arrived, the stream ended or the time-out passed.
inline Bytes ReadBytes(int fd, std::size_t want, std::chrono::milliseconds timeout) {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (out.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        ReadResult r = ReadOnce(fd, left);
        if (r.eof) break;
        out.insert(out.end(), r.bytes.begin(), r.bytes.end());
    }
    return out;
}

// Splits a byte run into reply frames.
inline std::vector<Reply> ParseAll(const Bytes& b) {
    std::vector<Reply> out;
    std::size_t at = 0;
    while (at < b.size()) {
        Reply r = ParseReply(b, at);
        if (r.size == 0) break;
        at += r.size;
        out.push_back(r);
    }
    return out;
}

// A request as the unit's framer cuts it from the host's frame.
inline Nyx::Sim::Request Req(int fc, bool read, uint16_t addr, uint16_t len, Bytes payload = {}) {
    Nyx::Sim::RequestFramer framer;
    if (!read) len = static_cast<uint16_t>(payload.size());
    const Bytes f = Nyx::Sim::EncodeRequest(fc, read, addr, len, payload);
    return framer.Push(f.data(), f.size()).at(0);
}

// The payload of the one reply the unit gives to a request handled in-process.
inline Bytes Ask(Nyx::Sim::Unit& unit, int fc, bool read, uint16_t addr, uint16_t len,
                 Bytes payload = {}) {
    Bytes all;
    for (const auto& c : unit.Handle(Req(fc, read, addr, len, std::move(payload))).chunks)
        all.insert(all.end(), c.bytes.begin(), c.bytes.end());
    return ParseReply(all).payload;
}

// The HDR of that reply (0 when there is none).
inline uint8_t AskHdr(Nyx::Sim::Unit& unit, int fc, bool read, uint16_t addr, uint16_t len,
                      Bytes payload = {}) {
    Bytes all;
    for (const auto& c : unit.Handle(Req(fc, read, addr, len, std::move(payload))).chunks)
        all.insert(all.end(), c.bytes.begin(), c.bytes.end());
    return ParseReply(all).hdr;
}

}  // namespace simtest
