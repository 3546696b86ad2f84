#include "connection/TFTPClient.h"
#include "types/BufferClear.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/PlatformRegistry.h"

namespace Nyx {

namespace {

constexpr int kAllocationExceeded = 3;
constexpr int kUnknownTransferId = 5;

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

}  // namespace

const char* ETFTPSocketCreate::what() const noexcept {
    return "Unable to create a socket";
}

TFTPClient::TFTPClient(Ipv4Endpoint server, int port)
    : server_{server.address, static_cast<uint16_t>(port)} {
    // Unbound: the system picks our port (our transfer id) at the first send.
    int error = 0;
    socket_ = PlatformRegistry::Sockets()->Open(SocketKind::Datagram, error);
    if (!socket_) throw ETFTPSocketCreate();
}

TFTPClient::TFTPClient(const sockaddr_in& server, int port)
    : TFTPClient(Ipv4Endpoint{ntohl(server.sin_addr.s_addr), 0}, port) {}

TFTPClient::~TFTPClient() = default;

void TFTPClient::SetTimeout(int timeoutMs, int resends) {
    timeoutMs_ = std::max(timeoutMs, 1);
    resends_ = std::max(resends, 0);
}

int TFTPClient::SendPacket(const TFTPPacket& packet) {
    return static_cast<int>(
        socket_->SendTo(packet.Data(), static_cast<std::size_t>(packet.GetSize()), server_));
}

int TFTPClient::SendText(const char* text) {
    if (text == nullptr) return -1;
    return static_cast<int>(socket_->SendTo(text, std::strlen(text), server_));
}

int TFTPClient::ReceivePacket(TFTPPacket& packet, int timeoutMs) {
    packet.Clear();
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const int ready = socket_->WaitReadable(std::chrono::milliseconds(RemainingMs(deadline)));
    if (ready < 0) return WaitFailed;
    if (ready == 0) return TimedOut;

    Ipv4Endpoint from;
    // Never blocks even though the wait said readable: a datagram dropped for a bad checksum
    // would otherwise leave us blocked past the deadline.
    const long n = socket_->ReceiveFrom(packet.Data(), TFTPPacket::Capacity, from);
    if (n < 0) return WouldBlock(socket_->LastError()) ? EmptyDatagram : ReceiveFailed;
    if (n == 0) return EmptyDatagram;
    packet.SetSize(static_cast<int>(n));

    // Anything not from the server's host, or not from the port it has started answering from,
    // belongs to some other transfer; it is told so and must not disturb this one.
    const bool fromServerHost = from.address == server_.address;
    if (!fromServerHost || (transferIdFixed_ && from.port != server_.port)) {
        // Never answer an ERROR with an ERROR: two confused peers would bounce them for ever.
        if (!packet.IsERROR()) Refuse(from);
        packet.Clear();
        return Refused;
    }
    if (!transferIdFixed_) {
        server_.port = from.port;
        transferIdFixed_ = true;
    }
    return PacketReceived;
}

void TFTPClient::Refuse(Ipv4Endpoint to) {
    TFTPPacket error;
    error.CreateERROR(kUnknownTransferId, "Unknown transfer ID");
    socket_->SendTo(error.Data(), static_cast<std::size_t>(error.GetSize()), to);
}

void TFTPClient::ErrorReceived(const TFTPPacket& packet) {
    lastErrorCode_ = packet.GetWord(2);
    std::string text;
    for (int i = TFTPPacket::HeaderSize; i < packet.GetSize() && packet.GetByte(i) != 0; ++i) {
        text.push_back(static_cast<char>(packet.GetByte(i)));
    }
    lastErrorText_ = std::move(text);
}

TFTPClient::Wait TFTPClient::WaitForAck(uint16_t block, Clock::time_point deadline) {
    for (;;) {
        const int left = RemainingMs(deadline);
        if (left == 0) return Wait::TimedOut;
        switch (ReceivePacket(received_, left)) {
            case TimedOut:
                return Wait::TimedOut;
            case WaitFailed:
            case ReceiveFailed:
                return Wait::Failed;
            case EmptyDatagram:
            case Refused:
                continue;
            default:
                break;
        }
        if (received_.IsERROR()) {
            ErrorReceived(received_);
            return Wait::Failed;
        }
        if (!received_.IsACK() || received_.GetSize() < TFTPPacket::HeaderSize) return Wait::Failed;
        // Only the acknowledgement of the block just sent moves the transfer on. An older one is a
        // duplicate or a late answer to a block sent again; sending the next block on it would skip
        // a block the server never confirmed.
        if (received_.GetBlockNumber() == block) return Wait::Arrived;
    }
}

TFTPClient::Wait TFTPClient::WaitForPacket(uint16_t block, Clock::time_point deadline) {
    for (;;) {
        const int left = RemainingMs(deadline);
        if (left == 0) return Wait::TimedOut;
        switch (ReceivePacket(received_, left)) {
            case TimedOut:
                return Wait::TimedOut;
            case WaitFailed:
            case ReceiveFailed:
                return Wait::Failed;
            case EmptyDatagram:
            case Refused:
                continue;
            default:
                break;
        }
        if (received_.IsERROR()) {
            ErrorReceived(received_);
            return Wait::Failed;
        }
        // Only DATA carries the file: an ACK with the expected number is not an empty last block.
        // Duplicates of earlier blocks are passed over without a second ACK.
        if (!received_.IsDATA() || received_.GetSize() < TFTPPacket::HeaderSize ||
            received_.GetBlockNumber() != block) {
            continue;
        }
        if (received_.GetSize() > TFTPPacket::HeaderSize + TFTPPacket::BlockSize)
            return Wait::Failed;
        return Wait::Arrived;
    }
}

bool TFTPClient::AwaitResending(const TFTPPacket& last,
                                Wait (TFTPClient::*awaitFn)(uint16_t, Clock::time_point),
                                uint16_t block) {
    for (int attempt = 0;; ++attempt) {
        const Wait w =
            (this->*awaitFn)(block, Clock::now() + std::chrono::milliseconds(timeoutMs_));
        if (w == Wait::Arrived) return true;
        if (w == Wait::Failed || attempt == resends_) return false;
        if (SendPacket(last) != last.GetSize()) return false;
    }
}

bool TFTPClient::SendAndAwait(const TFTPPacket& out,
                              Wait (TFTPClient::*awaitFn)(uint16_t, Clock::time_point),
                              uint16_t block) {
    return SendPacket(out) == out.GetSize() && AwaitResending(out, awaitFn, block);
}

bool TFTPClient::Stopping() {
    if (!stop_ || !stop_()) return false;
    TFTPPacket error;
    if (error.CreateERROR(0, "Transfer stopped")) SendPacket(error);
    return true;
}

bool TFTPClient::Put(const boost::container::deque<uint8_t>& data, const char* fileName) {
    // The transport pads every download to whole blocks; the empty block that ends such a file is
    // added here, so a partial block would be a caller's mistake.
    if (fileName == nullptr || data.empty() || data.size() % TFTPPacket::BlockSize != 0)
        return false;

    TFTPPacket packet_wrq;
    if (!packet_wrq.CreateWRQ(fileName)) return false;
    if (!SendAndAwait(packet_wrq, &TFTPClient::WaitForAck, 0)) return false;

    const size_t blocks = data.size() / TFTPPacket::BlockSize;
    std::array<uint8_t, TFTPPacket::BlockSize> memblock{};
    auto data_it = data.begin();
    TFTPPacket packet_data;
    // Block numbers travel as 16 bits and roll over to 0, as servers expect.
    for (size_t n = 1; n <= blocks + 1; ++n) {
        if (Stopping()) return false;
        int count = 0;
        if (n <= blocks) {
            std::copy_n(data_it, TFTPPacket::BlockSize, memblock.begin());
            data_it += TFTPPacket::BlockSize;
            count = TFTPPacket::BlockSize;
        }
        const auto block = static_cast<uint16_t>(n);
        if (!packet_data.CreateDATA(block, memblock.data(), count)) return false;
        if (!SendAndAwait(packet_data, &TFTPClient::WaitForAck, block)) return false;
    }
    return true;
}

bool TFTPClient::Get(const char* fileName, boost::container::deque<uint8_t>& buffer,
                     std::size_t maxBytes) {
    // Boost's deque offsets a null block pointer when an empty one is cleared or given an empty
    // range, so both are left alone.
    ClearBuffer(buffer);
    const std::size_t blockSize = TFTPPacket::BlockSize;
    const std::size_t limit =
        maxBytes / blockSize * blockSize + (maxBytes % blockSize != 0 ? blockSize : 0);
    if (fileName == nullptr) return false;

    TFTPPacket packet_rrq;
    TFTPPacket packet_ack;
    if (!packet_rrq.CreateRRQ(fileName)) return false;
    // Until the first block arrives the request is what a time-out sends again; after that, the
    // last acknowledgement.
    const TFTPPacket* last = &packet_rrq;
    if (SendPacket(packet_rrq) != packet_rrq.GetSize()) return false;
    uint16_t expected = 1;
    for (;;) {
        if (Stopping()) return false;
        if (!AwaitResending(*last, &TFTPClient::WaitForPacket, expected)) return false;
        const int count = received_.GetSize() - TFTPPacket::HeaderSize;
        if (static_cast<std::size_t>(count) > limit - buffer.size()) {
            TFTPPacket refusal;
            refusal.CreateERROR(kAllocationExceeded, "File longer than requested");
            SendPacket(refusal);
            return false;
        }
        // Acknowledge before copying: the server prepares the next block while we append this one.
        packet_ack.CreateACK(expected);
        const int sent = SendPacket(packet_ack);
        const uint8_t* bytes = received_.Data(TFTPPacket::HeaderSize);
        if (count > 0) buffer.insert(buffer.end(), bytes, bytes + count);
        // After the last block the file is complete whatever becomes of its ACK: a server that
        // misses it only sends that block again to nobody.
        if (count < TFTPPacket::BlockSize) return true;
        if (sent != packet_ack.GetSize()) return false;
        last = &packet_ack;
        ++expected;
    }
}

}  // namespace Nyx
