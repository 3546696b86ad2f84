/*
 * Handles one TFTP transfer from the parsed request to the last acknowledgement. The caller parses
 * the first datagram, then a TftpSession talks to that client from a socket of its own and either
 * receives or sends a file, one block at a time. Both directions keep their latest packet and
 * repeat it when Await times out, until the retries are used up. Await also filters out other
 * senders and ends early when the stop flag is set.
 */
#include "TftpServer.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <thread>

namespace Nyx::Sim {

namespace {

constexpr uint16_t kRrq = 1, kWrq = 2, kData = 3, kAck = 4, kError = 5;
// A data block shorter than this, an empty one included, ends the transfer.
constexpr std::size_t kBlock = 512;
constexpr int kSliceMs = 50;

// Reads a big-endian word and gives 0 past the end. 0 is no TFTP opcode, so a packet too short to
// hold one matches none of the cases; block numbers need a separate size check, since 0 is a valid
// one.
uint16_t Word(const Bytes& p, std::size_t at) {
    return at + 1 < p.size() ? static_cast<uint16_t>((p[at] << 8) | p[at + 1]) : 0;
}

void PutWord(Bytes& p, uint16_t w) {
    p.push_back(static_cast<uint8_t>(w >> 8));
    p.push_back(static_cast<uint8_t>(w & 0xFF));
}

Bytes Ack(uint16_t block) {
    Bytes p;
    PutWord(p, kAck);
    PutWord(p, block);
    return p;
}

Bytes Data(uint16_t block, const uint8_t* bytes, std::size_t n) {
    Bytes p;
    PutWord(p, kData);
    PutWord(p, block);
    p.insert(p.end(), bytes, bytes + n);
    return p;
}

}  // namespace

// Expects opcode, file name, zero, mode, zero. The ten bytes 00 01 "a" 00 "octet" 00 give a read
// of file "a" in octet mode. An empty name or a missing zero is refused, and bytes after the mode
// are ignored. On false the request may be partly filled.
bool ParseTftpRequest(const uint8_t* data, std::size_t size, TftpRequest& request) {
    if (size < 4) return false;
    const uint16_t op = static_cast<uint16_t>((data[0] << 8) | data[1]);
    if (op != kRrq && op != kWrq) return false;
    const char* begin = reinterpret_cast<const char*>(data) + 2;
    const char* end = reinterpret_cast<const char*>(data) + size;
    const char* nul = std::find(begin, end, '\0');
    if (nul == end || nul == begin) return false;
    request.file.assign(begin, nul);
    const char* modeBegin = nul + 1;
    const char* modeEnd = std::find(modeBegin, end, '\0');
    if (modeEnd == end) return false;
    request.mode.assign(modeBegin, modeEnd);
    // Mode names are compared without regard to case, so "OCTET" is served too; request.mode keeps
    // the spelling the host sent.
    std::string lower = request.mode;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    request.octet = lower == "octet";
    request.write = op == kWrq;
    return true;
}

TftpSession::TftpSession(uint32_t unitAddress, const sockaddr_in& client, Limits limits,
                         const std::atomic<bool>& stop)
    : client_(client), limits_(limits), stop_(stop) {
    socket_.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = unitAddress;
    // Port 0 gives the transfer a fresh port, which tells its packets apart from new requests on
    // the well-known port.
    local.sin_port = 0;
    if (socket_.Valid() &&
        ::bind(socket_.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        socket_.Reset();
}

bool TftpSession::SendPacket(const Bytes& packet) {
    if (!socket_.Valid()) return false;
    return ::sendto(socket_.Get(), packet.data(), packet.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&client_),
                    sizeof client_) == static_cast<ssize_t>(packet.size());
}

// Sent once, without waiting for a reply, as TFTP errors are not acknowledged.
void TftpSession::SendError(uint16_t code, const std::string& text) {
    Bytes p;
    PutWord(p, kError);
    PutWord(p, code);
    p.insert(p.end(), text.begin(), text.end());
    p.push_back(0);
    SendPacket(p);
}

TftpSession::Got TftpSession::Await(Bytes& packet) {
    // Fixed once, so packets from strangers cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + limits_.timeout;
    // The previous call shrank the buffer to its packet's length, so it has to grow again before
    // recvfrom writes into it.
    packet.resize(1024);
    while (!stop_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Got::TimedOut;
        pollfd p{socket_.Get(), POLLIN, 0};
        // Waits at most 50 ms at a time, so a stop is noticed well before a long timeout runs out.
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), kSliceMs)));
        if (r < 0 && errno != EINTR) return Got::Failed;
        if (r <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(socket_.Get(), packet.data(), 1024, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        // Packets of other transfers are none of this one's business.
        if (from.sin_addr.s_addr != client_.sin_addr.s_addr || from.sin_port != client_.sin_port)
            continue;
        packet.resize(static_cast<std::size_t>(n));
        return Got::Packet;
    }
    // Stopped: reported as a failure so that the caller gives up and does not resend.
    return Got::Failed;
}

bool TftpSession::Receive(Bytes& data, const std::function<void(const Bytes&)>& whole) {
    data.clear();
    if (!socket_.Valid()) return false;
    // ACK 0 accepts the write request and asks for block 1; it is repeated like a later ACK if no
    // data follows.
    Bytes last = Ack(0);
    if (!SendPacket(last)) return false;
    uint16_t expected = 1;
    int retries = 0;
    Bytes packet;
    for (;;) {
        const Got g = Await(packet);
        if (g == Got::Failed) return false;
        if (g == Got::TimedOut) {
            // With 3 retries the packet is repeated after the first three timeouts and the fourth
            // ends the transfer. A new block resets the count.
            if (++retries > limits_.retries) return false;
            SendPacket(last);
            continue;
        }
        const uint16_t op = Word(packet, 0);
        if (op == kError) return false;
        if (op != kData || packet.size() < 4) continue;
        const uint16_t block = Word(packet, 2);
        // The cast matters after the number wraps: expected - 1 is an int, so for expected 0 it
        // would be -1 and never match block 65535.
        if (block == static_cast<uint16_t>(expected - 1)) {
            // Our ACK went missing: say it again.
            SendPacket(last);
            continue;
        }
        if (block != expected) continue;
        const std::size_t n = packet.size() - 4;
        if (n > kBlock) {
            SendError(4, "Illegal TFTP operation");
            return false;
        }
        // Checked before the block is stored, so data never exceeds the limit; a file of exactly
        // that size still fits.
        if (data.size() + n > limits_.maxFileSize) {
            SendError(3, "Disk full or allocation exceeded");
            return false;
        }
        data.insert(data.end(), packet.begin() + 4, packet.end());
        // Counts new blocks only, since repeated ones have left the loop above.
        if (limits_.onBlock) limits_.onBlock();
        if (limits_.blockDelay.count() > 0) std::this_thread::sleep_for(limits_.blockDelay);
        // Handed over before the final ACK goes out, so the host cannot see success before the
        // file is stored. An empty file arrives as a single empty block and is handed over too.
        if (n < kBlock && whole) whole(data);
        last = Ack(block);
        SendPacket(last);
        retries = 0;
        if (n < kBlock) return true;
        // Wraps from 65535 to 0, which carries transfers past 65535 blocks as long as the host
        // wraps the same way.
        ++expected;
    }
}

bool TftpSession::Send(const Bytes& data) {
    if (!socket_.Valid()) return false;
    // A file of whole blocks ends with an empty one.
    const std::size_t blocks = data.size() / kBlock + 1;
    Bytes packet;
    for (std::size_t i = 0; i < blocks; ++i) {
        const auto block = static_cast<uint16_t>(i + 1);
        const std::size_t offset = i * kBlock;
        // 1000 bytes go out as 512 and 488; 1024 bytes as 512, 512 and 0, the last with offset
        // 1024 and nothing left.
        const std::size_t n = std::min(kBlock, data.size() - offset);
        const Bytes out = Data(block, data.data() + offset, n);
        if (!SendPacket(out)) return false;
        int retries = 0;
        for (;;) {
            const Got g = Await(packet);
            if (g == Got::Failed) return false;
            if (g == Got::TimedOut) {
                if (++retries > limits_.retries) return false;
                SendPacket(out);
                continue;
            }
            const uint16_t op = Word(packet, 0);
            if (op == kError) return false;
            // An ACK for an earlier block is ignored, not answered with a resend; otherwise one
            // duplicated ACK would double each block that follows.
            if (op == kAck && packet.size() >= 4 && Word(packet, 2) == block) break;
        }
    }
    return true;
}

}  // namespace Nyx::Sim
