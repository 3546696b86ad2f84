/*
 * Runs the unit's network side on three threads, one each for discovery, the message sessions and
 * TFTP. Each thread enters the configured namespace, opens its socket, reports through Ready and
 * then polls in short slices so that it sees the stop flag; the constructor waits for the three
 * reports. An accepted connection becomes a StreamServer, which the interrupt calls then work on,
 * while a TFTP request is run to its end by a TftpSession. Counters, the current server and the
 * replaceable settings are guarded by mu_, and cv_ wakes the waiters when a count grows.
 */
#include "unitsim/ethernet/EthernetFront.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "StreamServer.h"
#include "TftpServer.h"
#include "unitsim/Memory.h"

namespace Nyx::Sim {

using namespace std::chrono_literals;

namespace {

// Every loop looks at the stop flag at least this often.
constexpr int kSliceMs = 50;
// Bounds the constructor's wait for its three threads to report.
constexpr auto kStartWait = 5s;
// Runs on the session thread, so a host that does not answer delays the next accept by up to this
// long.
constexpr auto kConnectBackWait = 1s;
constexpr char kDiscoveryText[] = "Discovery: Who is out there?";

// The address is taken in network order and the port in host order, so callers pass a peer's
// s_addr as it came but wrap INADDR_ANY in htonl. Port 0 lets the kernel pick one.
sockaddr_in Ipv4(uint32_t networkOrderAddress, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = networkOrderAddress;
    a.sin_port = htons(port);
    return a;
}

std::string Text(uint32_t networkOrderAddress) {
    in_addr a{};
    a.s_addr = networkOrderAddress;
    char s[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, s, sizeof s);
    return s;
}

// Lets a front bind its TCP port again while connections of an earlier one still linger in
// TIME_WAIT.
bool Reuse(int fd) {
    const int one = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
}

// Gives 1 when there is something to pick up, a hang-up or socket error included, 0 when the time
// ran out and a negative value when poll failed. The loops treat the last two alike: they go round
// and look at the stop flag.
int PollIn(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, ms);
    return r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) ? 1 : r;
}

// Reads errno, so call it before anything else can overwrite it. In the loops' socket checks the
// || chain stops at the first failing step, so the text belongs to that step.
std::string SysError(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Opens a TCP connection from the unit's address to the host within the wait.
Fd ConnectBack(uint32_t from, uint32_t to, uint16_t port, std::chrono::milliseconds wait) {
    // Non-blocking, so that connect returns at once and the poll below sets the limit on the wait
    // instead of the kernel's much longer one.
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.Valid()) return {};
    if (from != htonl(INADDR_ANY)) {
        // Leave from the unit's own address: the host takes interrupts from nobody else.
        const sockaddr_in src = Ipv4(from, 0);
        if (::bind(s.Get(), reinterpret_cast<const sockaddr*>(&src), sizeof src) != 0) return {};
    }
    const sockaddr_in dst = Ipv4(to, port);
    if (::connect(s.Get(), reinterpret_cast<const sockaddr*>(&dst), sizeof dst) != 0) {
        // EINPROGRESS is the normal result for a non-blocking connect; other errors end the
        // attempt here.
        if (errno != EINPROGRESS) return {};
        pollfd p{s.Get(), POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return {};
        // Writable only means that the attempt is over. SO_ERROR tells whether it succeeded: 0 for
        // a connection, otherwise the reason, such as a refused port.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return {};
    }
    // The socket is still non-blocking when the caller gets it.
    return s;
}

// The answer's source address is what the host records as the unit's address. Sent from a
// socket bound to the any-address it would be chosen by routing, which where host and unit share
// a namespace is the host's own address; so it is set to the unit's.
void SendAnswer(int fd, const std::string& answer, const sockaddr_in& to, uint32_t from) {
    // The casts only satisfy msghdr's non-const pointers; sendmsg reads the data and the address
    // without changing them.
    iovec iov{const_cast<char*>(answer.data()), answer.size()};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_in*>(&to);
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Aligned as a cmsghdr because the header is written in place. CMSG_SPACE counts the padding
    // after the payload, while CMSG_LEN below leaves it out; the buffer needs the first and
    // cmsg_len the second.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    if (from != htonl(INADDR_ANY)) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        // On sending, ipi_spec_dst is the source address to use. The interface index stays 0,
        // which leaves the choice of interface to routing.
        info.ipi_spec_dst.s_addr = from;
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    ::sendmsg(fd, &msg, MSG_NOSIGNAL);
}

}  // namespace

// Returns early, with no threads running, on a bad address or a namespace that cannot be opened;
// ok_ is then still false and error_ says why. The destructor copes with that state because the
// sink id is 0 and the threads are not joinable.
EthernetFront::EthernetFront(Unit& unit, EthernetConfig config)
    : unit_(unit), config_(std::move(config)), connectBack_(config_.connectBack) {
    in_addr a{};
    if (::inet_pton(AF_INET, config_.address.c_str(), &a) != 1) {
        error_ = "bad unit address " + config_.address;
        return;
    }
    ownAddress_ = a.s_addr;
    if (!config_.netns.empty()) {
        netns_.Reset(::open(config_.netns.c_str(), O_RDONLY | O_CLOEXEC));
        if (!netns_.Valid()) {
            error_ = SysError(("open " + config_.netns).c_str());
            return;
        }
    }
    // Reports the unit raises on its own travel on the session's interrupt connection.
    interruptSink_ = unit_.AddInterruptSink([this](const Bytes& frame) { SendInterruptFrame(frame); });
    // Started last, since the threads read ownAddress_ and netns_ without a lock.
    discovery_ = std::thread([this] { DiscoveryLoop(); });
    session_ = std::thread([this] { SessionLoop(); });
    tftpThread_ = std::thread([this] { TftpLoop(); });

    std::unique_lock<std::mutex> lk(mu_);
    // The wait releases mu_, which Ready needs in order to count. A thread that fails counts too,
    // so a port that cannot be bound is reported as soon as the three are in, not after the full
    // five seconds.
    if (!cv_.wait_for(lk, kStartWait, [this] { return readyCount_ == 3; })) {
        readyOk_ = false;
        readyError_ = "the front's threads did not start";
    }
    // Copied once, here, so Ok() and Error() can read without the lock: a thread reporting after
    // the timeout changes only the ready fields.
    ok_ = readyOk_;
    error_ = readyError_;
}

// The order matters. The sink captures this, so it is removed before the teardown starts. The
// threads are joined before the server goes, because the session thread could otherwise install a
// new one after the reset.
EthernetFront::~EthernetFront() {
    if (interruptSink_ != 0) unit_.RemoveInterruptSink(interruptSink_);
    stop_ = true;
    for (std::thread* t : {&discovery_, &session_, &tftpThread_}) {
        if (t->joinable()) t->join();
    }
    std::lock_guard<std::mutex> lk(mu_);
    server_.reset();
}

bool EthernetFront::EnterNamespace() {
    // Network namespaces are per thread: what this thread creates from now on lives in the
    // unit's namespace, the host's sockets elsewhere in the process are untouched.
    return !netns_.Valid() || ::setns(netns_.Get(), CLONE_NEWNET) == 0;
}

// Keeps the first failure only: if two sockets fail to bind, Error() shows the one reported first,
// though both are counted.
void EthernetFront::Ready(bool ok, const std::string& error) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        ++readyCount_;
        if (!ok && readyOk_) {
            readyOk_ = false;
            readyError_ = error;
        }
    }
    cv_.notify_all();
}

void EthernetFront::OnEvent(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lk(mu_);
    sink_ = std::move(sink);
}

// Calls a copy of the sink with mu_ released. The mutex is not recursive, so a sink that asks the
// front for Sessions(), say, would otherwise deadlock.
void EthernetFront::Emit(const std::string& line) {
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard<std::mutex> lk(mu_);
        sink = sink_;
    }
    if (sink) sink(line);
}

std::string EthernetFront::Answer() const {
    std::lock_guard<std::mutex> lk(mu_);
    if (answer_) return *answer_;
    // Six pairs of digits, five colons and the terminating zero: 12 + 5 + 1 = 18.
    char mac[18];
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", config_.mac[0], config_.mac[1],
                  config_.mac[2], config_.mac[3], config_.mac[4], config_.mac[5]);
    return "SNO: " + config_.serial + "\r\nMAC: " + mac + "\r\nReqIP: " + config_.reqIp + "\r\n";
}

void EthernetFront::SetAnswer(std::optional<std::string> answer) {
    std::lock_guard<std::mutex> lk(mu_);
    answer_ = std::move(answer);
}

void EthernetFront::SetConnectBack(bool connect) {
    std::lock_guard<std::mutex> lk(mu_);
    connectBack_ = connect;
}

std::size_t EthernetFront::DiscoveryRequests() const {
    std::lock_guard<std::mutex> lk(mu_);
    return discoveryRequests_;
}

std::size_t EthernetFront::Sessions() const {
    std::lock_guard<std::mutex> lk(mu_);
    return sessions_;
}

// The count covers the front's whole life and does not fall when a session ends. To wait for one
// more session, take Sessions() first and pass that value plus one.
bool EthernetFront::WaitForSessions(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return sessions_ >= n; });
}

bool EthernetFront::Serving() const {
    std::lock_guard<std::mutex> lk(mu_);
    return server_ && server_->Running();
}

// The flag is set for each session by StartSession and cleared by DropInterruptLink; the Running
// check keeps the flag of an ended session from counting.
bool EthernetFront::InterruptConnected() const {
    std::lock_guard<std::mutex> lk(mu_);
    return server_ && server_->Running() && interruptConnected_;
}

// Returns true at once when there is no session to wait for.
bool EthernetFront::WaitUntilClosed(std::chrono::milliseconds timeout) const {
    std::lock_guard<std::mutex> lk(mu_);
    return !server_ || server_->WaitClosed(timeout);
}

bool EthernetFront::SendInterrupt(uint16_t type, const Bytes& payload) {
    return SendInterruptFrame(InterruptFrame(type, payload));
}

// Shared by the tests' calls and the unit's own reports. Without a session the result is false and
// the frame is dropped, not kept for the next one. The lock keeps StartSession from replacing the
// server during the post.
bool EthernetFront::SendInterruptFrame(Bytes frame) {
    std::lock_guard<std::mutex> lk(mu_);
    return server_ && server_->PostInterrupt(std::move(frame));
}

void EthernetFront::DropInterruptLink() {
    std::lock_guard<std::mutex> lk(mu_);
    if (server_) server_->DropInterrupts();
    interruptConnected_ = false;
}

// Leaves the server object in place, so Serving and WaitUntilClosed can still ask it; the next
// session or the destructor removes it.
void EthernetFront::Close() {
    std::lock_guard<std::mutex> lk(mu_);
    if (server_) server_->Close();
}

std::optional<Bytes> EthernetFront::File(const std::string& name) const {
    return FetchFile(unit_, name);
}

void EthernetFront::SetFile(const std::string& name, Bytes bytes) {
    StoreFile(unit_, name, bytes);
}

std::vector<TftpTransfer> EthernetFront::Transfers() const {
    std::lock_guard<std::mutex> lk(mu_);
    return transfers_;
}

// Counts failed transfers as well: a refused mode, a missing file or a broken-off transfer each
// leave a record. A request that cannot be parsed leaves none.
bool EthernetFront::WaitForTransfers(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return transfers_.size() >= n; });
}

void EthernetFront::AddTransfer(TftpTransfer t) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        transfers_.push_back(std::move(t));
    }
    cv_.notify_all();
}

void EthernetFront::DiscoveryLoop() {
    if (!EnterNamespace()) return Ready(false, SysError("setns"));
    // Bound to the any-address: broadcasts reach only sockets that are not tied to one address.
    udp_.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in local = Ipv4(htonl(INADDR_ANY), config_.discoveryPort);
    if (!udp_.Valid() || !Reuse(udp_.Get()) ||
        ::bind(udp_.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        return Ready(false, SysError("discovery socket"));
    }
    Ready(true, {});

    std::vector<uint8_t> buf(2048);
    while (!stop_) {
        if (PollIn(udp_.Get(), kSliceMs) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // MSG_DONTWAIT because Linux may report a datagram as readable and then discard it, for a
        // bad checksum for example. A blocking read would then hang and miss the stop flag.
        const ssize_t n = ::recvfrom(udp_.Get(), buf.data(), buf.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        if (ownAddress_ != htonl(INADDR_ANY) && from.sin_addr.s_addr == ownAddress_) continue;
        const std::string text(reinterpret_cast<const char*>(buf.data()),
                               static_cast<std::size_t>(n));
        // Compares the 28 characters without the terminating zero. Text after them is accepted,
        // while a shorter datagram does not match.
        if (text.compare(0, sizeof kDiscoveryText - 1, kDiscoveryText) != 0) continue;
        // Fetched before the lock below, because Answer() takes mu_ itself.
        const std::string answer = Answer();
        {
            std::lock_guard<std::mutex> lk(mu_);
            ++discoveryRequests_;
        }
        cv_.notify_all();
        // A silenced unit has still counted the request and woken the waiters, so a test can see
        // that the broadcast arrived.
        if (answer.empty()) continue;
        // A configured count of 0 or less still sends one answer; silence is set through
        // SetAnswer.
        for (int i = 0; i < std::max(config_.answerRepeats, 1); ++i)
            SendAnswer(udp_.Get(), answer, from, ownAddress_);
        Emit("discovery from " + Text(from.sin_addr.s_addr) + ":" +
             std::to_string(ntohs(from.sin_port)) + " answered");
    }
}

void EthernetFront::SessionLoop() {
    if (!EnterNamespace()) return Ready(false, SysError("setns"));
    tcp_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in local = Ipv4(ownAddress_, config_.messagePort);
    if (!tcp_.Valid() || !Reuse(tcp_.Get()) ||
        ::bind(tcp_.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(tcp_.Get(), 4) != 0) {
        return Ready(false, SysError("message socket"));
    }
    Ready(true, {});

    while (!stop_) {
        if (PollIn(tcp_.Get(), kSliceMs) <= 0) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        Fd s(::accept4(tcp_.Get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
        if (!s.Valid()) continue;
        // Sends small frames at once instead of letting Nagle's algorithm hold them back. A
        // failure costs only latency, so the result is not checked.
        const int one = 1;
        ::setsockopt(s.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Runs on this thread: the next connection waits in the listen backlog until this session
        // is set up.
        StartSession(std::move(s), peer.sin_addr.s_addr);
    }
}

// Works in two locked steps with the connect back between them. In between there is no server, so
// Serving() is false and interrupts are refused.
void EthernetFront::StartSession(Fd message, uint32_t hostAddress) {
    bool connectBack;
    {
        // A new connection replaces the session before it, as a unit reconnected to would.
        std::lock_guard<std::mutex> lk(mu_);
        // The old server is destroyed before the new one is made, so two never serve the unit side
        // by side.
        server_.reset();
        connectBack = connectBack_;
    }
    // Done without mu_, since it may take a full second and the front's other calls need the lock.
    Fd interrupts;
    if (connectBack)
        interrupts =
            ConnectBack(ownAddress_, hostAddress, config_.interruptPort,
                        std::chrono::duration_cast<std::chrono::milliseconds>(kConnectBackWait));
    // Read now, because the descriptor is moved into the server below.
    const bool haveInterrupts = interrupts.Valid();
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Made even without an interrupt connection; the host can still send requests. Server,
        // flag and count change under one lock, so a caller woken by WaitForSessions finds the new
        // server in place.
        server_ = std::make_unique<StreamServer>(unit_, std::move(message), std::move(interrupts));
        interruptConnected_ = haveInterrupts;
        ++sessions_;
    }
    cv_.notify_all();
    Emit("session from " + Text(hostAddress) +
         (haveInterrupts ? ", interrupt connection open" : ", no interrupt connection"));
}

void EthernetFront::TftpLoop() {
    if (!EnterNamespace()) return Ready(false, SysError("setns"));
    tftp_.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in local = Ipv4(ownAddress_, config_.tftpPort);
    if (!tftp_.Valid() || !Reuse(tftp_.Get()) ||
        ::bind(tftp_.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        return Ready(false, SysError("TFTP socket"));
    }
    Ready(true, {});

    std::vector<uint8_t> buf(1024);
    while (!stop_) {
        if (PollIn(tftp_.Get(), kSliceMs) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(tftp_.Get(), buf.data(), buf.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        // Transfers run one after another on this thread; a request that arrives meanwhile waits
        // in the socket's buffer.
        ServeTftp(buf.data(), static_cast<std::size_t>(n), &from);
    }
}

void EthernetFront::ServeTftp(const uint8_t* request, std::size_t size, const void* fromPtr) {
    const sockaddr_in& from = *static_cast<const sockaddr_in*>(fromPtr);
    // The limits are copied here, so a change made by a setter during the transfer applies from
    // the next one.
    TftpSession::Limits limits;
    limits.timeout = config_.tftpTimeout;
    limits.retries = config_.tftpRetries;
    limits.maxFileSize = maxFileSize_.load();
    limits.blockDelay = tftpBlockDelay_.load();
    limits.onBlock = [this] { ++tftpBlocks_; };
    // Made before the request is parsed, so that a malformed one can be answered too. It holds a
    // reference to stop_, which lets the destructor break off a running transfer.
    TftpSession session(ownAddress_, from, limits, stop_);

    TftpRequest req;
    if (!ParseTftpRequest(request, size, req)) {
        session.SendError(4, "Illegal TFTP operation");
        return;
    }
    TftpTransfer t;
    t.file = req.file;
    t.write = req.write;
    t.mode = req.mode;
    if (!req.octet) {
        session.SendError(0, "Only octet mode is served");
        AddTransfer(std::move(t));
        return;
    }
    if (req.write) {
        Bytes data;
        // The callback runs before the last block is acknowledged. A host that has seen the final
        // ACK therefore finds the file stored and the transfer recorded. t.complete is not set yet
        // at that point, hence the filled-in copy.
        t.complete = session.Receive(data, [&](const Bytes& file) {
            // Only a whole file replaces what the unit holds under that name.
            ReceiveFile(unit_, t.file, file, TransferPath::Tftp);
            TftpTransfer done = t;
            done.bytes = file.size();
            done.complete = true;
            AddTransfer(std::move(done));
        });
        // After a failure this is the part that had arrived.
        t.bytes = data.size();
        // A completed write was recorded in the callback; adding it here as well would count it
        // twice.
        if (!t.complete) AddTransfer(t);
    } else {
        Region where;
        std::optional<Bytes> file = FetchFile(unit_, req.file, &where);
        if (!file) {
            session.SendError(1, "File not found");
            AddTransfer(std::move(t));
            return;
        }
        t.complete = session.Send(*file);
        t.bytes = file->size();
        // The unit is told only of reads whose last block the host acknowledged.
        if (t.complete)
            NoteTransferEnd(unit_, TransferEnd{TransferPath::Tftp, true, where.address, t.bytes,
                                               t.file});
        AddTransfer(t);
    }
    Emit(std::string("tftp ") + (t.write ? "WRQ " : "RRQ ") + t.file + " " +
         std::to_string(t.bytes) + " bytes" + (t.complete ? "" : " (failed)"));
}

}  // namespace Nyx::Sim
