#include "nyx/connection/CM_RS422.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <map>
#include <thread>
#include <utility>

#include "connection/PortTable.h"
#include "connection/SerialTransfer.h"
#include "connection/exchange/Exchange.h"
#include "connection/exchange/Request.h"
#include "messages/privateutil.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/messages/Message.h"
#include "nyx/messages/MessageEventTrigger.h"
#include "platform/PlatformRegistry.h"
#include "platform/SerialPort.h"

namespace Nyx {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Neither side holds the port lock across its attempts, so writes and reads alternate.
constexpr auto kPortLockTry = 10ms;
// One read step: short, so that a waiting sender gets the port soon.
constexpr auto kReadStep = 5ms;
// One write attempt waits this long at most for the line to take bytes.
constexpr auto kWriteStep = 10ms;
constexpr auto kYieldToWriter = 1ms;
constexpr auto kTransferTurn = 100ms;
constexpr int kReadFailuresBeforeLinkFailed = 10;

// The port lock: a timed mutex. Built on a condition variable rather than std::timed_mutex, whose
// steady-clock timed wait is invisible to the thread sanitizer of this toolchain (every
// hand-over would be reported as a race).
class PortMutex {
  public:
    void lock() {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [this] { return !held_; });
        held_ = true;
    }
    bool try_lock_for(std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lk(m_);
        if (!cv_.wait_for(lk, wait, [this] { return !held_; })) return false;
        held_ = true;
        return true;
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> lk(m_);
            held_ = false;
        }
        cv_.notify_one();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
};

}  // namespace

struct CM_RS422::Impl {
    explicit Impl(CM_RS422& o)
        : portMask("[no name]", std::time(nullptr)),
          owner(o),
          lister(PlatformRegistry::SerialPortLister()) {}

    std::vector<NyxSystem> DiscoveryPass();
    // The device path a port string names; empty when it names none.
    std::string Resolve(const std::string& name);
    void MarkLinkFailed();

    const std::string ident = "CM_SERIAL";
    TrackedList<std::string> portMask;
    // The device path each probed port string opens.
    PortTable<std::string> portTable;

    // Set by OpenLink before the threads start and reset by CloseLink after they are joined.
    std::unique_ptr<ISerialPort> port;
    std::string devicePath;
    PortMutex portLock;
    std::atomic<int> writersWaiting{0};

    std::atomic<bool> linkFailed{false};
    int readFailures = 0;  // receiver thread only

    std::thread interruptThread;

    CM_RS422& owner;
    std::shared_ptr<ISerialPortLister> lister;
};

CM_RS422::CM_RS422() : p_(std::make_unique<Impl>(*this)) {
    NYX_LOG(trace) << "CM_RS422::CM_RS422()";
    CM_Common::SetTimeouts(1000, 5000, 30000, 0);
}

CM_RS422::~CM_RS422() {
    // While this is still a whole CM_RS422: no thread of the connection may outlive it.
    Retire();
}

const std::string& CM_RS422::Ident() const {
    return p_->ident;
}

void CM_RS422::SetTimeouts(int sendMs, int receiveMs, int freeMs, int discoverMs) {
    CM_Common::SetTimeouts(sendMs, receiveMs, freeMs, discoverMs);
}

bool CM_RS422::IsLinkFailed() const {
    return p_->linkFailed;
}

void CM_RS422::LockPort() {
    p_->portLock.lock();
}

void CM_RS422::UnlockPort() {
    p_->portLock.unlock();
}

std::vector<NyxSystem> CM_RS422::Discover(const TrackedList<std::string>& portMask) {
    FinishClosing();
    p_->portMask = portMask;
    p_->portTable.Restart();
    return p_->DiscoveryPass();
}

std::vector<NyxSystem> CM_RS422::Impl::DiscoveryPass() {
    // Every port is opened in turn, which would end the connection in use.
    if (owner.IsOpen()) return {};
    std::vector<std::string> ports;
    if (!lister->List(ports)) {
        NYX_LOG(warning) << "RS-422: the serial ports cannot be listed";
        return {};
    }

    std::vector<NyxSystem> found;
    for (const std::string& name : ports) {
        if (!portMask.empty() && std::none_of(portMask.begin(), portMask.end(),
                                              [&](const std::string& m) { return m == name; })) {
            continue;
        }
        portTable.WithPlaceholder(name, [&] {
            owner.ProbeUnit(portTable.Placeholder, found, [&]() -> std::optional<std::string> {
                const std::optional<std::string> unitName = RequestUnitName(owner, true);
                if (!unitName) return std::nullopt;
                return *unitName + ":" + name;
            });
        });
    }
    return found;
}

void CM_RS422::Connect(const std::string& port) {
    if (IsOpen()) return;
    if (p_->portTable.ClaimFirstDiscovery()) p_->DiscoveryPass();
    CM_Common::Connect(port);
}

std::string CM_RS422::Impl::Resolve(const std::string& name) {
    const std::size_t colon = name.find(':');
    if (auto path = portTable.Find(name.substr(0, colon))) return *path;
    // A unit's port string carries its device path after the name; a bare device path names
    // the port itself. Anything else (a name without a path) names no port.
    if (colon != std::string::npos) return name.substr(colon + 1);
    return name.rfind('/', 0) == 0 ? name : std::string();
}

bool CM_RS422::OpenLink(const std::string& port) {
    const std::string path = p_->Resolve(port);
    if (path.empty()) return false;
    std::unique_ptr<ISerialPort> serial = OpenSerialPort(path);
    if (!serial) return false;
    p_->port = std::move(serial);
    p_->devicePath = path;
    p_->linkFailed = false;
    p_->readFailures = 0;
    return true;
}

void CM_RS422::CloseLink() {
    p_->port.reset();
    p_->devicePath.clear();
}

CM_Common::WriteResult CM_RS422::WriteLink(int, const std::vector<uint8_t>& frame,
                                           std::chrono::milliseconds timeout) {
    // A port that can no longer be read can answer nothing: fail at once, where the caller sees
    // it, instead of waiting for a reply that cannot come.
    if (p_->linkFailed) return WriteResult::Failed;
    const auto start = Clock::now();
    std::size_t written = 0;
    for (;;) {
        if (Clock::now() - start > timeout) return WriteResult::TimedOut;
        std::unique_lock<PortMutex> lk(p_->portLock, std::defer_lock);
        ++p_->writersWaiting;
        const bool locked = lk.try_lock_for(kPortLockTry);
        --p_->writersWaiting;
        if (!locked) continue;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(timeout - (Clock::now() - start));
        const long n = p_->port->Write(frame.data() + written, frame.size() - written,
                                       std::clamp(left, 0ms, kWriteStep));
        lk.unlock();
        // A line that takes nothing in time is stalled, not broken: the send time-out decides.
        if (n < 0) return WriteResult::Failed;
        written += static_cast<std::size_t>(n);
        if (written >= frame.size()) return WriteResult::Written;
    }
}

int CM_RS422::ReadLink(uint8_t* buffer, std::size_t capacity, std::chrono::milliseconds wait) {
    if (p_->linkFailed) {
        // Nothing more is read; pace the receiver until Disconnect instead of spinning.
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(wait, kTransferTurn));
        return 0;
    }
    // The mutex does not queue its waiters: a reader that takes the port again straight after
    // each step would keep a waiting writer out until its send time-out.
    if (p_->writersWaiting > 0) {
        std::this_thread::sleep_for(kYieldToWriter);
        return 0;
    }
    std::unique_lock<PortMutex> lk(p_->portLock, std::defer_lock);
    if (!lk.try_lock_for(kPortLockTry)) return 0;
    const long n =
        p_->port->Read(buffer, capacity, std::min(wait, std::chrono::milliseconds(kReadStep)));
    lk.unlock();
    if (n >= 0) {
        p_->readFailures = 0;
        return static_cast<int>(n);
    }
    if (p_->readFailures++ == 0) NYX_LOG(warning) << "RS-422: read error on " << p_->devicePath;
    if (p_->readFailures >= kReadFailuresBeforeLinkFailed) p_->MarkLinkFailed();
    return -1;
}

void CM_RS422::Impl::MarkLinkFailed() {
    linkFailed = true;
    NYX_LOG(error) << "RS-422: reading " << devicePath << " failed " << readFailures
                   << " times in a row; the link is marked failed";
    owner.FailWaitingMessages();
}

void CM_RS422::StartLinkThreads() {
    p_->interruptThread = std::thread([this] { InterruptWorker(); });
}

void CM_RS422::StopLinkThreads() {
    if (p_->interruptThread.joinable()) p_->interruptThread.join();
}

int CM_RS422::TransferBlockSize() const {
    return SerialTransfer::BlockSize;
}

bool CM_RS422::CheckTransfer(MemoryTransfer& transfer) {
    return SerialTransfer::CheckBlockTransfer(*this, transfer);
}

bool CM_RS422::MoveMemory(MemoryTransfer& transfer, int& moved) {
    return SerialTransfer::MoveBlocks(*this, transfer, moved, [this] { return TransferGoesOn(); });
}

void CM_RS422::InterruptWorker() {
    // The serial line has no path for unit interrupts.
}

}  // namespace Nyx
