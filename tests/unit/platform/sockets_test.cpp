// The Ethernet transport and its TFTP client take every socket from the platform registry:
// a recording factory installed there sees all they do, and nothing reaches a network.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/TFTPClient.h"
#include "nyx/connection/CM_ENET.h"
#include "nyx/connection/NyxSystem.h"
#include "platform/LinuxSocket.h"
#include "platform/PlatformRegistry.h"

using Nyx::Ipv4Endpoint;
using Nyx::ISocket;
using Nyx::PlatformRegistry;

namespace {

// What the sockets were asked to do, one line per call, in order.
struct Journal {
    // Guards lines while calls are noted; the tests read lines without it, once the call under
    // test has returned.
    std::mutex mutex;
    std::vector<std::string> lines;
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> lk(mutex);
        lines.push_back(line);
    }
};

std::string Text(Ipv4Endpoint e) {
    return Nyx::Ipv4ToText(e.address) + ":" + std::to_string(e.port);
}

// A socket that agrees to everything and never receives anything.
class SilentSocket : public ISocket {
  public:
    // Keeps a reference to the factory's journal, so the factory must outlive its sockets; the
    // tests hold it through a shared pointer.
    explicit SilentSocket(Journal& j) : j_(j) {}
    // Goes with the -1 of the receive calls: together they read as "nothing there yet", not as a
    // broken socket.
    int LastError() const override { return EAGAIN; }
    bool SetNonBlocking() override { return Note("non-blocking"); }
    bool SetReuseAddress() override { return Note("reuse-address"); }
    bool SetBroadcast() override { return Note("broadcast"); }
    bool SetNoDelay() override { return Note("no-delay"); }
    bool Bind(Ipv4Endpoint local) override { return Note("bind " + Text(local)); }
    bool Listen() override { return Note("listen"); }
    // The attempt is noted, then refused, so no stream connection ever comes about through this
    // socket.
    Nyx::ConnectResult Connect(Ipv4Endpoint peer, std::chrono::milliseconds) override {
        Note("connect " + Text(peer));
        return Nyx::ConnectResult::Failed;
    }
    std::unique_ptr<ISocket> Accept(Ipv4Endpoint&) override { return nullptr; }
    int WaitReadable(std::chrono::milliseconds wait) override { return Idle(wait); }
    int WaitWritable(std::chrono::milliseconds wait) override { return Idle(wait); }
    long Send(const void*, std::size_t length) override { return static_cast<long>(length); }
    long SendTo(const void* data, std::size_t length, Ipv4Endpoint to) override {
        // The data carries no terminator, so the length has to bound the copy. The text is quoted
        // to show exactly where it begins and ends.
        Note("send to " + Text(to) + " \"" + std::string(static_cast<const char*>(data), length) +
             "\"");
        return static_cast<long>(length);
    }
    long Receive(void*, std::size_t) override { return -1; }
    long ReceiveFrom(void*, std::size_t, Ipv4Endpoint&) override { return -1; }
    int Close() override { return 0; }

  private:
    bool Note(const std::string& line) {
        j_.Add(line);
        return true;
    }
    // Sleeps for the wait asked for but at most 5 ms, then reports nothing ready: a wait of 500 ms
    // returns after about 5. A caller that loops on it neither spins nor holds the test up for
    // long.
    static int Idle(std::chrono::milliseconds wait) {
        std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(5)));
        return 0;
    }
    Journal& j_;
};

class RecordingFactory : public Nyx::ISocketFactory {
  public:
    explicit RecordingFactory(bool fail) : fail_(fail) {}
    std::unique_ptr<ISocket> Open(Nyx::SocketKind kind, int& error) override {
        // Noted before the failure is decided, so refused attempts can be counted as well.
        journal.Add(kind == Nyx::SocketKind::Stream ? "open stream" : "open datagram");
        if (fail_) {
            // EMFILE is the error of a process that has run out of file descriptors.
            error = EMFILE;
            return nullptr;
        }
        return std::make_unique<SilentSocket>(journal);
    }
    Journal journal;

  private:
    bool fail_;
};

class Sockets : public ::testing::Test {
  protected:
    void SetUp() override {
        PlatformRegistry::SetNetworkInterfaceLister(
            std::make_shared<Nyx::FixedNetworkInterfaceLister>(
                std::vector<Nyx::NetworkInterface>{{"veth0", 0x0A4D0001, 0xFFFFFF00, 0x0A4D00FF}}));
    }
    // The registry and the test share the factory, which lets the test read the journal after the
    // transport has used it.
    std::shared_ptr<RecordingFactory> Install(bool fail) {
        auto f = std::make_shared<RecordingFactory>(fail);
        PlatformRegistry::SetSockets(f);
        return f;
    }
    // As a member it is constructed before SetUp runs and destroyed after the test, so its
    // lifetime spans the changes made to the registry.
    PlatformRegistry::Scope scope_;
};

TEST_F(Sockets, TheDefaultFactoryIsLinuxAndAnInstalledOneIsUsed) {
    PlatformRegistry::RestoreDefaults();
    // The cast gives null for a factory of another type, so this checks the kind of the default
    // and not just that there is one.
    EXPECT_NE(dynamic_cast<Nyx::LinuxSocketFactory*>(PlatformRegistry::Sockets().get()), nullptr);
    auto f = Install(false);
    EXPECT_EQ(PlatformRegistry::Sockets(), f);
}

TEST_F(Sockets, DiscoveryBroadcastsFromEachInterfaceThroughTheFactory) {
    auto f = Install(false);
    Nyx::CM_ENET enet;
    enet.SetTimeouts(500, 1000, 1000, 20);
    EXPECT_TRUE(enet.Discover(Nyx::TrackedList<std::string>()).empty());
    // The whole list is compared, so an extra, lost or reordered call fails. The order matters on
    // a real socket: address reuse has to be set before bind, and broadcast before sending to
    // 10.77.0.255. The source is the interface's own address, the target its broadcast address.
    EXPECT_EQ(f->journal.lines,
              (std::vector<std::string>{"open datagram", "non-blocking", "reuse-address",
                                        "broadcast", "bind 10.77.0.1:28243",
                                        "send to 10.77.0.255:28242 \"Discovery: Who is out "
                                        "there?\n\""}));
}

TEST_F(Sockets, NoSocketToBeHadEndsDiscoveryAndTransfersCleanly) {
    auto f = Install(true);
    Nyx::CM_ENET enet;
    enet.SetTimeouts(500, 1000, 1000, 20);
    EXPECT_TRUE(enet.Discover(Nyx::TrackedList<std::string>()).empty());
    EXPECT_THROW(Nyx::TFTPClient(Ipv4Endpoint{0x7F000001, 0}, 69), Nyx::ETFTPSocketCreate);
    // One attempt comes from the discovery and one from the client's constructor: neither tries
    // again, and no further socket call follows.
    EXPECT_EQ(f->journal.lines, (std::vector<std::string>{"open datagram", "open datagram"}));
}

}  // namespace
