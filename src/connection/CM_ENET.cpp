#include "nyx/connection/CM_ENET.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "connection/DiscoveryAnswer.h"
#include "connection/TFTPClient.h"
#include "messages/privateutil.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/messages/Message.h"
#include "nyx/messages/MessageEventTrigger.h"
#include "nyx/types/LibraryInfo.h"
#include "platform/PlatformRegistry.h"
#include "platform/Socket.h"

namespace Nyx {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kDiscoveryPort = 28242;
constexpr uint16_t kAnnouncePort = 28243;
constexpr uint16_t kMessagePort = 28244;
constexpr uint16_t kInterruptPort = 28245;
constexpr int kTftpPort = 69;
constexpr uint32_t kAnyAddress = 0;
// The unit's TFTP server takes whole blocks of this size.
constexpr int kTftpBlock = 512;

constexpr char kDiscoveryText[] = "Discovery: Who is out there?\n";
// Room for any answer a unit sends in one Ethernet frame.
constexpr std::size_t kAnswerBufferSize = 1560;
// The unit's replies are at most a header, 64 payload bytes and a CRC.
constexpr std::size_t kReceiveChunk = 76;
constexpr std::size_t kInterruptChunk = 64;

constexpr auto kConnectWait = 4s;
constexpr auto kInterruptConnectionWait = 4s;
// How long a worker waits on its socket before it looks at the connected flag again.
constexpr auto kSocketSlice = 100ms;
constexpr auto kSendPollSlice = 10ms;

std::array<uint8_t, 16> UuidBytes(const boost::uuids::uuid& id) {
    std::array<uint8_t, 16> bytes{};
    std::copy(id.begin(), id.end(), bytes.begin());
    return bytes;
}

}  // namespace

struct CM_ENET::Impl {
    explicit Impl(CM_ENET& o)
        : portMask("[no name]", std::time(nullptr)),
          owner(o),
          lister(PlatformRegistry::NetworkInterfaceLister()),
          sockets(PlatformRegistry::Sockets()) {}

    std::vector<NyxSystem> Discover();
    // Reads the answers that arrive on one interface's socket within the discovery time-out;
    // false when the socket failed.
    bool ReadAnswers(ISocket& socket);
    void LinkLost();

    const std::string ident = "CM_ETH";
    TrackedList<std::string> portMask;
    // The units that answered the last discovery, in order of arrival. Used on the caller's
    // thread only (Discover, Connect).
    std::list<InterfaceConnectionDetail> interfaces;
    std::atomic<int> discoverTimeout{1000};

    std::unique_ptr<ISocket> msgSocket;
    // The unit's connection back to the host; null when it never came or was dropped.
    std::unique_ptr<ISocket> interruptSocket;

    Ipv4Endpoint unitAddress;
    std::thread interruptThread;
    std::string port;
    // The port string of the unit reached ("serial:address"), set with the link.
    std::string reachedUnit;
    CM_ENET& owner;
    std::shared_ptr<INetworkInterfaceLister> lister;
    std::shared_ptr<ISocketFactory> sockets;
    std::atomic<int> tftpPort{kTftpPort};

    // Set when the unit has closed the message connection; nothing more will come on it.
    std::atomic<bool> linkLost{false};
    // The unit's interrupt connection was accepted and has not closed.
    std::atomic<bool> interruptPath{false};
    bool receiveFailing = false;  // receiver thread only
};

CM_ENET::CM_ENET() : p_(std::make_unique<Impl>(*this)) {
    NYX_LOG(trace) << "CM_ENET::CM_ENET()";
    CM_Common::SetTimeouts(500, 10000, 30000, 1000);
}

CM_ENET::~CM_ENET() {
    NYX_LOG(trace) << "CM_ENET::~CM_ENET()";
    // While this is still a whole CM_ENET: no thread of the connection may outlive it.
    Retire();
}

const std::string& CM_ENET::Ident() const {
    return p_->ident;
}

void CM_ENET::SetTimeouts(int sendMs, int receiveMs, int freeMs, int discoverMs) {
    CM_Common::SetTimeouts(sendMs, receiveMs, freeMs, discoverMs);
    p_->discoverTimeout = std::max(discoverMs, 0);
}

void CM_ENET::SetTransferPort(int port) {
    p_->tftpPort = port;
}

std::string CM_ENET::SocketErrorText(int code) {
    if (code == LastError) code = errno;
    char buffer[256] = {};
    // GNU strerror_r: the text may or may not be in our buffer, and each call has its own.
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    if (text == nullptr || *text == '\0' || std::strncmp(text, "Unknown error", 13) == 0)
        return std::to_string(code);
    std::string s(text);
    if (s.size() > 255) s.resize(255);
    return s;
}

std::vector<NyxSystem> CM_ENET::Discover(const TrackedList<std::string>& portMask) {
    FinishClosing();
    // Discovery connects to every unit it finds, which would end the connection in use.
    if (IsOpen()) {
        NYX_LOG(error) << "announce: discovery refused while connected to Nyx System " << p_->port;
        return {};
    }
    p_->portMask = portMask;
    return p_->Discover();
}

std::vector<NyxSystem> CM_ENET::Impl::Discover() {
    std::vector<NetworkInterface> usable;
    if (!lister->List(usable)) {
        NYX_LOG(error) << "announce: get interface list error: " << errno;
        return {};
    }

    interfaces.clear();
    for (const NetworkInterface& ni : usable) {
        const std::string address = Ipv4ToText(ni.address);
        if (!portMask.empty() && std::none_of(portMask.begin(), portMask.end(),
                                              [&](const std::string& m) { return m == address; })) {
            continue;
        }

        int openError = 0;
        std::unique_ptr<ISocket> s = sockets->Open(SocketKind::Datagram, openError);
        if (!s) {
            NYX_LOG(error) << "announce socket error: " << SocketErrorText(openError);
            interfaces.clear();
            return {};
        }
        if (!s->SetNonBlocking()) {
            NYX_LOG(error) << "announce: ioctlsocket (FIONBIO) " << SocketErrorText(s->LastError());
            interfaces.clear();
            return {};
        }
        if (!s->SetReuseAddress()) {
            NYX_LOG(error) << "announce: setsockopt (SO_REUSEADDR) "
                           << SocketErrorText(s->LastError());
            interfaces.clear();
            return {};
        }
        if (!s->SetBroadcast()) {
            NYX_LOG(error) << "announce: setsockopt (SO_BROADCAST) "
                           << SocketErrorText(s->LastError());
            interfaces.clear();
            return {};
        }
        if (!s->Bind({ni.address, kAnnouncePort})) {
            NYX_LOG(warning) << "announce: bind to " << address << " port " << kAnnouncePort
                             << " failed: " << SocketErrorText(s->LastError());
            continue;
        }

        NYX_LOG(info) << "Sending Discovery packet: " << Ipv4ToText(ni.broadcast) << " port "
                      << kAnnouncePort;
        const std::size_t length = sizeof kDiscoveryText - 1;  // no NUL on the wire
        const long sent = s->SendTo(kDiscoveryText, length, {ni.broadcast, kDiscoveryPort});
        if (sent != static_cast<long>(length)) {
            NYX_LOG(warning) << "announce: sendto error " << SocketErrorText(s->LastError());
            continue;
        }
        if (!ReadAnswers(*s)) {
            interfaces.clear();
            return {};
        }
    }

    if (interfaces.empty()) NYX_LOG(info) << "announce: No valid responses received";

    // Each unit is connected to in turn and identified; the module is left closed.
    std::vector<NyxSystem> found;
    const std::list<InterfaceConnectionDetail> answered = interfaces;
    for (const InterfaceConnectionDetail& d : answered) {
        owner.ProbeUnit(DiscoveryPortString(d), found);
    }
    return found;
}

bool CM_ENET::Impl::ReadAnswers(ISocket& socket) {
    // Answers are taken as they arrive, which costs the same discovery time-out as waiting first
    // and then draining the queue, but never lets a full receive buffer drop one.
    const auto deadline = Clock::now() + std::chrono::milliseconds(discoverTimeout.load());
    std::vector<uint8_t> recvBuf(kAnswerBufferSize);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return true;
        const int ready = socket.WaitReadable(left);
        if (ready < 0) {
            NYX_LOG(error) << "announce: recvfrom error " << SocketErrorText(socket.LastError());
            return false;
        }
        if (ready == 0) continue;

        std::fill(recvBuf.begin(), recvBuf.end(), 0);
        Ipv4Endpoint from;
        const long n = socket.ReceiveFrom(recvBuf.data(), recvBuf.size(), from);
        if (n < 0) {
            if (WouldBlock(socket.LastError())) continue;
            NYX_LOG(error) << "announce: recvfrom error " << SocketErrorText(socket.LastError());
            return false;
        }
        // An empty datagram ends the reading, as the end of the queue would.
        if (n == 0) return true;

        InterfaceConnectionDetail detail;
        ParseDiscoveryAnswer(recvBuf.data(), static_cast<std::size_t>(n), detail);
        detail.ip = Ipv4ToText(from.address);
        // A unit that answers more than once (or on more than one interface) is still one
        // unit: it would otherwise be connected to, identified and listed once per answer.
        const bool known = std::any_of(interfaces.begin(), interfaces.end(), [&](const auto& d) {
            return d.sno == detail.sno && d.ip == detail.ip;
        });
        if (known) {
            NYX_LOG(debug) << "Repeated response from " << detail.sno << " at " << detail.ip;
            continue;
        }
        NYX_LOG(info) << "Response received from " << detail.sno << " at " << detail.ip;
        interfaces.push_back(std::move(detail));
    }
}

void CM_ENET::Connect(const std::string& port) {
    if (IsOpen()) return;
    // Without a discovery there is no address to go to; it connects to and leaves each unit.
    if (p_->interfaces.empty()) p_->Discover();
    CM_Common::Connect(port);
    if (IsOpen()) NYX_LOG(info) << "Nyx System " << port << " connected.";
}

bool CM_ENET::OpenLink(const std::string& port) {
    // The serial number picks the unit. When two answers carry it, the address after the ":"
    // tells them apart; otherwise the last one wins.
    const std::size_t colon = port.find(':');
    const std::string sno = port.substr(0, colon);
    const std::string ip = colon == std::string::npos ? std::string() : port.substr(colon + 1);
    const InterfaceConnectionDetail* unit = nullptr;
    for (const auto& d : p_->interfaces) {
        if (d.sno != sno) continue;
        if (unit == nullptr || unit->ip != ip) unit = &d;
    }
    // The Windows any-address would reach nothing; here it would reach this very host.
    if (unit == nullptr) {
        NYX_LOG(error) << "Client: connect() failed! No unit with serial number \"" << sno
                       << "\" answered the discovery";
        return false;
    }
    uint32_t unitIp = 0;
    if (!TextToIpv4(unit->ip, unitIp)) {
        NYX_LOG(error) << "Client: connect() failed! Bad unit address \"" << unit->ip << "\"";
        return false;
    }
    const Ipv4Endpoint server{unitIp, kMessagePort};

    int openError = 0;
    std::unique_ptr<ISocket> msg = p_->sockets->Open(SocketKind::Stream, openError);
    if (!msg) {
        NYX_LOG(error) << "client socket error: " << SocketErrorText(openError);
        return false;
    }
    std::unique_ptr<ISocket> listener = p_->sockets->Open(SocketKind::Stream, openError);
    if (!listener) {
        NYX_LOG(error) << "client socket error: " << SocketErrorText(openError);
        return false;
    }

    if (!listener->SetReuseAddress()) {
        NYX_LOG(error) << "setsockopt (SO_REUSEADDR): " << SocketErrorText(listener->LastError());
        return false;
    }
    // Any local address: the unit connects back to whichever of ours it was reached through.
    if (!listener->Bind({kAnyAddress, kInterruptPort})) {
        NYX_LOG(error) << "interrupt socket failed to bind: "
                       << SocketErrorText(listener->LastError());
        return false;
    }
    if (!msg->SetNonBlocking()) {
        NYX_LOG(error) << "ioctlsocket (FIONBIO) failed with error: " << msg->LastError();
        return false;
    }
    if (!listener->SetNonBlocking()) {
        NYX_LOG(error) << "ioctlsocket (FIONBIO) failed with error: " << listener->LastError();
        return false;
    }
    // Frames are small and each one waits for its reply: Nagle would only delay them.
    msg->SetNoDelay();
    if (!listener->Listen()) {
        NYX_LOG(error) << "interrupt socket failed to listen: " << listener->LastError();
        return false;
    }

    switch (
        msg->Connect(server, std::chrono::duration_cast<std::chrono::milliseconds>(kConnectWait))) {
        case ConnectResult::Connected:
            break;
        case ConnectResult::TimedOut:
            NYX_LOG(error) << "Client: connect() timed out! " << SocketErrorText(msg->LastError());
            return false;
        case ConnectResult::Failed:
            NYX_LOG(error) << "Client: connect() failed! " << SocketErrorText(msg->LastError());
            return false;
    }

    // The unit now opens its interrupt connection back to us. Only the unit itself may: anyone
    // else on the network could otherwise feed this host interrupt reports.
    std::unique_ptr<ISocket> interrupts;
    const auto deadline = Clock::now() + kInterruptConnectionWait;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const int ready = left.count() > 0 ? listener->WaitReadable(left) : 0;
        if (ready <= 0) {
            NYX_LOG(warning) << "Client: accept() timed out! Continuing without interrupts "
                             << SocketErrorText(ready < 0 ? listener->LastError() : ETIMEDOUT);
            break;
        }
        Ipv4Endpoint peer;
        std::unique_ptr<ISocket> accepted = listener->Accept(peer);
        if (!accepted) {
            const int error = listener->LastError();
            if (WouldBlock(error) || error == ECONNABORTED) continue;
            NYX_LOG(warning) << "Client: accept() failed! Continuing without interrupts "
                             << SocketErrorText(error);
            break;
        }
        if (peer.address != server.address) {
            NYX_LOG(warning) << "Client: interrupt connection from " << Ipv4ToText(peer.address)
                             << " refused: it is not the unit";
            continue;
        }
        interrupts = std::move(accepted);
        break;
    }
    listener->Close();

    p_->msgSocket = std::move(msg);
    p_->interruptPath = interrupts != nullptr;
    p_->interruptSocket = std::move(interrupts);
    p_->linkLost = false;
    p_->receiveFailing = false;
    p_->port = port;
    p_->reachedUnit = DiscoveryPortString(*unit);
    p_->unitAddress = server;
    return true;
}

std::string CM_ENET::OpenedUnit(const std::string&) const {
    return p_->reachedUnit;
}

bool CM_ENET::SameUnit(const std::string& port, const std::string& open) const {
    const std::size_t colon = port.find(':');
    const std::size_t openColon = open.find(':');
    if (port.substr(0, colon) != open.substr(0, openColon)) return false;
    return colon == std::string::npos || openColon == std::string::npos ||
           port.substr(colon + 1) == open.substr(openColon + 1);
}

void CM_ENET::Disconnect() {
    if (IsOpen()) {
        NYX_LOG(info) << "Disconnecting from Nyx System " << p_->port << " ...";
        NYX_LOG(info) << "Disabling interrupts.";
        NYX_LOG(info) << "Waiting for pending messages in the send queue";
        NYX_LOG(info) << "Waiting for all messages to complete processing";
    }
    // Also when closed: a closing that a handler started may still be under way, and this
    // waits for it (the destructor relies on that).
    CM_Common::Disconnect();
}

void CM_ENET::StartLinkThreads() {
    p_->interruptThread = std::thread([this] { InterruptWorker(); });
}

void CM_ENET::StopLinkThreads() {
    // The common threads and the memory-transfer thread have been joined when this runs.
    NYX_LOG(info) << "Stopping threads";
    NYX_LOG(debug) << "sender thread joined";
    NYX_LOG(debug) << "receiver thread joined";
    NYX_LOG(debug) << "parser thread joined";
    NYX_LOG(debug) << "memory transfer thread joined";
    if (p_->interruptThread.joinable()) p_->interruptThread.join();
    NYX_LOG(debug) << "interrupt thread joined";
}

bool CM_ENET::HasInterruptPath() const {
    return IsOpen() && p_->interruptPath;
}

void CM_ENET::CloseLink() {
    p_->interruptPath = false;
    NYX_LOG(info) << "Closing sockets";
    if (p_->msgSocket && p_->msgSocket->Close() != 0)
        NYX_LOG(warning) << "Client: Cannot close \"SendingSocket\" socket.  Err: "
                         << SocketErrorText(p_->msgSocket->LastError());
    if (p_->interruptSocket && p_->interruptSocket->Close() != 0)
        NYX_LOG(warning) << "Client: Cannot close \"InterruptSocket\" socket.  Err: "
                         << SocketErrorText(p_->interruptSocket->LastError());
    p_->msgSocket.reset();
    p_->interruptSocket.reset();
    NYX_LOG(info) << "Disconnected.";
}

CM_Common::WriteResult CM_ENET::WriteLink(int, const std::vector<uint8_t>& frame,
                                          std::chrono::milliseconds timeout) {
    std::size_t sent = 0;
    return WriteLinkJoined(frame, timeout, sent);
}

CM_Common::WriteResult CM_ENET::WriteLinkJoined(const std::vector<uint8_t>& frame,
                                                std::chrono::milliseconds timeout,
                                                std::size_t& sent) {
    sent = 0;
    // A link the unit has closed takes nothing more; the status alone tells the caller.
    if (p_->linkLost) return WriteResult::FailedQuietly;
    ISocket& socket = *p_->msgSocket;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Every frame in one call: TCP_NODELAY then puts them on the wire together.
        const long n = socket.Send(frame.data() + sent, frame.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            if (sent == frame.size()) return WriteResult::Written;
            continue;
        }
        if (n < 0 && socket.LastError() == EINTR) continue;
        if (n < 0 && WouldBlock(socket.LastError())) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return WriteResult::TimedOut;
            socket.WaitWritable(std::min<std::chrono::milliseconds>(left, kSendPollSlice));
            continue;
        }
        return WriteResult::FailedQuietly;
    }
}

int CM_ENET::ReadLink(uint8_t* buffer, std::size_t capacity, std::chrono::milliseconds wait) {
    const auto slice = std::min<std::chrono::milliseconds>(wait, kSocketSlice);
    if (p_->linkLost) {
        // Nothing more can arrive; pace the receiver until Disconnect instead of spinning.
        std::this_thread::sleep_for(slice);
        return 0;
    }
    ISocket& socket = *p_->msgSocket;
    const int ready = socket.WaitReadable(slice);
    if (ready <= 0) return 0;
    const long n = socket.Receive(buffer, std::min(capacity, kReceiveChunk));
    if (n > 0) {
        p_->receiveFailing = false;
        return static_cast<int>(n);
    }
    if (n == 0) {
        p_->LinkLost();
        return 0;
    }
    const int error = socket.LastError();
    if (WouldBlock(error)) return 0;
    if (!p_->receiveFailing)
        NYX_LOG(error) << "Receive Error (recv): " << SocketErrorText(error) << " (" << error
                       << ")";
    p_->receiveFailing = true;
    return -1;
}

void CM_ENET::Impl::LinkLost() {
    linkLost = true;
    NYX_LOG(error) << "Receive Error (recv): Nyx System " << port
                   << " closed the connection; link lost";
    owner.PeerClosedLink();
}

int CM_ENET::TransferBlockSize() const {
    return kTftpBlock;
}

int CM_ENET::MemoryTransferUnit() const {
    return 1;
}

bool CM_ENET::CheckTransfer(MemoryTransfer& transfer) {
    // The file is as long as the unit has it: the length asked does not reach the unit.
    if (!transfer.download) transfer.length = std::max(transfer.length, 0);
    return true;
}

bool CM_ENET::MoveMemory(MemoryTransfer& transfer, int& moved) {
    moved = 0;
    const std::string name = UuidToHexString(UuidBytes(transfer.id));
    bool ok = false;
    try {
        TFTPClient client(p_->unitAddress, p_->tftpPort);
        client.SetStop([this] { return !TransferGoesOn(); });
        ok = transfer.download ? client.Put(*transfer.data, name.c_str())
                               : client.Get(name.c_str(), *transfer.data,
                                            static_cast<std::size_t>(transfer.length));
        if (!ok) {
            NYX_LOG(error) << (transfer.download ? "Memory download of " : "Memory upload of ")
                           << name << " failed"
                           << (client.LastErrorCode() >= 0 ? ": " + client.LastErrorText()
                                                           : std::string());
        }
    } catch (const ETFTPSocketCreate& e) {
        LogNoThrow(
            [&] { NYX_LOG(error) << "Memory transfer of " << name << " failed: " << e.what(); });
        RaiseTransferEvent(MessageEvent::TransferSocketError, -1);
        return false;
    }
    // A failed download cannot say which blocks the unit kept, so it reports none; an upload
    // reports what arrived.
    if (ok || !transfer.download) moved = static_cast<int>(transfer.data->size());
    return ok;
}

void CM_ENET::InterruptWorker() {
    std::vector<uint8_t> interruptData(kInterruptChunk);
    bool waitFailing = false;
    bool receiveFailing = false;
    // Only this thread uses the interrupt socket until it is joined.
    while (IsOpen()) {
        if (!p_->interruptSocket) {
            std::this_thread::sleep_for(kSocketSlice);
            continue;
        }
        ISocket& socket = *p_->interruptSocket;
        const int ready = socket.WaitReadable(kSocketSlice);
        if (ready < 0) {
            if (!waitFailing)
                NYX_LOG(error) << "Interrupt Select Error (recv): "
                               << SocketErrorText(socket.LastError());
            waitFailing = true;
            std::this_thread::sleep_for(kSocketSlice);
            continue;
        }
        if (ready == 0) continue;
        const long n = socket.Receive(interruptData.data(), interruptData.size());
        if (n > 0) {
            waitFailing = receiveFailing = false;
            QueueInterruptReport(
                std::vector<uint8_t>(interruptData.begin(), interruptData.begin() + n));
            continue;
        }
        if (n == 0) {
            NYX_LOG(warning) << "Interrupt connection closed by Nyx System " << p_->port
                             << "; continuing without interrupts";
            p_->interruptPath = false;
            p_->interruptSocket->Close();
            p_->interruptSocket.reset();
            continue;
        }
        const int error = socket.LastError();
        if (WouldBlock(error)) continue;
        if (!receiveFailing)
            NYX_LOG(error) << "Interrupt Receive Error (recv): " << SocketErrorText(error) << " ("
                           << error << ")";
        receiveFailing = true;
        std::this_thread::sleep_for(kSocketSlice);
    }
}

}  // namespace Nyx
