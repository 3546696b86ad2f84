// The client against a scripted peer on 127.0.0.1 that misbehaves the way lossy links, confused
// servers and strangers do. The peer builds its packets by hand, so the wire is checked with code
// apart from the client's, and it records every datagram that reached it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/container/deque.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TftpdServer.h"
#include "connection/TFTPClient.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Deque = boost::container::deque<uint8_t>;

constexpr int kTimeoutMs = 100;
constexpr int kResends = 2;

enum Side { Listen, Transfer, Stranger };

Bytes Word(uint16_t w) {
    return {static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)};
}

Bytes Packet(uint16_t opcode, uint16_t word, const Bytes& rest = {}) {
    Bytes b = Word(opcode);
    const Bytes w = Word(word);
    b.insert(b.end(), w.begin(), w.end());
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}
Bytes Ack(uint16_t block) {
    return Packet(4, block);
}
Bytes Data(uint16_t block, const Bytes& payload) {
    return Packet(3, block, payload);
}

uint16_t OpcodeOf(const Bytes& b) {
    return b.size() >= 2 ? static_cast<uint16_t>(b[0] << 8 | b[1]) : 0;
}
uint16_t WordAt2(const Bytes& b) {
    return b.size() >= 4 ? static_cast<uint16_t>(b[2] << 8 | b[3]) : 0;
}

// Three UDP sockets on 127.0.0.1: the server's well-known port (Listen), the port a server would
// answer from (Transfer) and an unrelated sender (Stranger). A thread hands every datagram to the
// script, which may answer; everything received is kept for the test to inspect after Stop().
class ScriptedPeer {
  public:
    struct Datagram {
        Side side;
        Bytes bytes;
    };
    using Script = std::function<void(ScriptedPeer&, Side, const Bytes&, const sockaddr_in&)>;

    explicit ScriptedPeer(Script script) : script_(std::move(script)) {
        for (auto& s : sockets_) {
            s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = NyxTest::Loopback(0);
            ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        }
        thread_ = std::thread([this] { Loop(); });
    }

    ~ScriptedPeer() {
        Stop();
        for (int s : sockets_) ::close(s);
    }

    uint16_t Port(Side side) const {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        ::getsockname(sockets_[side], reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }

    void Send(Side side, const sockaddr_in& to, const Bytes& bytes) {
        ::sendto(sockets_[side], bytes.data(), bytes.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }

    // Waits a little first, so that anything the client sends after it has returned is caught.
    const std::vector<Datagram>& Stop() {
        if (thread_.joinable()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            stop_ = true;
            thread_.join();
        }
        return log_;
    }

    std::size_t Received() const { return received_; }

    std::vector<Bytes> On(Side side) const {
        std::vector<Bytes> out;
        for (const auto& d : log_)
            if (d.side == side) out.push_back(d.bytes);
        return out;
    }

  private:
    void Loop() {
        while (!stop_) {
            std::array<pollfd, 3> fds{};
            for (size_t i = 0; i < fds.size(); ++i) fds[i] = {sockets_[i], POLLIN, 0};
            if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
            for (size_t i = 0; i < fds.size(); ++i) {
                if ((fds[i].revents & POLLIN) == 0) continue;
                Bytes buf(2048);
                sockaddr_in from{};
                socklen_t len = sizeof(from);
                const ssize_t n = ::recvfrom(sockets_[i], buf.data(), buf.size(), MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 0) continue;
                buf.resize(static_cast<size_t>(n));
                log_.push_back({static_cast<Side>(i), buf});
                ++received_;
                script_(*this, static_cast<Side>(i), buf, from);
            }
        }
    }

    Script script_;
    std::array<int, 3> sockets_{-1, -1, -1};
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> received_{0};
    std::vector<Datagram> log_;
    std::thread thread_;
};

class TftpFaultTest : public ::testing::Test {
  protected:
    std::unique_ptr<Nyx::TFTPClient> ClientOf(const ScriptedPeer& peer) {
        auto c = std::make_unique<Nyx::TFTPClient>(NyxTest::Loopback(0), peer.Port(Listen));
        c->SetTimeout(kTimeoutMs, kResends);
        return c;
    }
};

// Opcode and block (or error code) of each datagram, for comparing whole exchanges at once.
std::vector<std::pair<uint16_t, uint16_t>> Summary(const std::vector<Bytes>& packets) {
    std::vector<std::pair<uint16_t, uint16_t>> out;
    for (const auto& p : packets) out.emplace_back(OpcodeOf(p), WordAt2(p));
    return out;
}

TEST_F(TftpFaultTest, PutMovesOnOnlyWhenTheBlockJustSentIsAcknowledged) {
    int data1Seen = 0;
    ScriptedPeer peer([&](ScriptedPeer& p, Side side, const Bytes& in, const sockaddr_in& from) {
        if (side == Listen && OpcodeOf(in) == 2) return p.Send(Transfer, from, Ack(0));
        if (side != Transfer || OpcodeOf(in) != 3) return;
        const uint16_t block = WordAt2(in);
        if (block == 1 && ++data1Seen == 1) return p.Send(Transfer, from, Ack(0));  // stale only
        p.Send(Transfer, from, Ack(block));
        if (block == 1) p.Send(Transfer, from, Ack(1));  // duplicate
    });
    const auto bytes = NyxTest::Pattern(1024, 7);
    EXPECT_TRUE(ClientOf(peer)->Put(Deque(bytes.begin(), bytes.end()), "f"));
    peer.Stop();

    // DATA 1 goes again after its time-out; the duplicate ACK 1 sends nothing extra.
    const auto data = peer.On(Transfer);
    const std::vector<std::pair<uint16_t, uint16_t>> expected = {{3, 1}, {3, 1}, {3, 2}, {3, 3}};
    ASSERT_EQ(Summary(data), expected);
    EXPECT_EQ(data[0], data[1]);
    Bytes stored;
    for (size_t i = 1; i < data.size(); ++i)
        stored.insert(stored.end(), data[i].begin() + 4, data[i].end());
    EXPECT_EQ(stored, bytes);
}

TEST_F(TftpFaultTest, PutFailsWhenOnlyStaleAcksComeBack) {
    ScriptedPeer peer([&](ScriptedPeer& p, Side side, const Bytes& in, const sockaddr_in& from) {
        if (side == Listen && OpcodeOf(in) == 2) return p.Send(Transfer, from, Ack(0));
        // A steady stream of answers, none for the block in flight: it must not keep the wait
        // alive.
        if (side == Transfer && OpcodeOf(in) == 3)
            for (int i = 0; i < 5; ++i)
                p.Send(Transfer, from, Ack(static_cast<uint16_t>(WordAt2(in) - 1)));
    });
    EXPECT_FALSE(ClientOf(peer)->Put(Deque(1024, 0x33), "f"));
    peer.Stop();
    const std::vector<std::pair<uint16_t, uint16_t>> expected(kResends + 1, {3, 1});
    EXPECT_EQ(Summary(peer.On(Transfer)), expected);
}

// A peer that answers the first `answered` packets of a lock-step exchange like a server would and
// then falls silent: the client sends its last packet again a bounded number of times and fails.
struct SilenceCase {
    const char* name;
    bool put;
    int answered;
    Side lastSide;                       // where the repeated packet arrives
    std::pair<uint16_t, uint16_t> last;  // and what it is
    size_t bytesKept;                    // by Get
};

void PrintTo(const SilenceCase& c, std::ostream* os) {
    *os << c.name;
}

// What follows the opcode of a request for file "f": its name and the name's NUL.
constexpr uint16_t kNameWord = 'f' << 8;

class TftpSilenceTest : public TftpFaultTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(TftpSilenceTest, EndsAfterBoundedResends) {
    const SilenceCase c = GetParam();
    int answered = 0;
    ScriptedPeer peer([&](ScriptedPeer& p, Side side, const Bytes& in, const sockaddr_in& from) {
        if (side == Stranger || answered >= c.answered) return;
        ++answered;
        const uint16_t op = OpcodeOf(in);
        if (op == 2) p.Send(Transfer, from, Ack(0));
        if (op == 3) p.Send(Transfer, from, Ack(WordAt2(in)));
        if (op == 1) p.Send(Transfer, from, Data(1, Bytes(512, 1)));
        if (op == 4)
            p.Send(Transfer, from, Data(static_cast<uint16_t>(WordAt2(in) + 1), Bytes(512, 2)));
    });
    auto client = ClientOf(peer);
    Deque buffer;
    const bool ok = c.put ? client->Put(Deque(1024, 0x44), "f") : client->Get("f", buffer, 1024);
    peer.Stop();
    EXPECT_FALSE(ok);
    EXPECT_EQ(buffer.size(), c.bytesKept);
    const auto all = peer.On(c.lastSide);
    ASSERT_GE(all.size(), size_t{kResends + 1});
    const auto tail = Summary(std::vector<Bytes>(all.end() - (kResends + 1), all.end()));
    const std::vector<std::pair<uint16_t, uint16_t>> repeated(kResends + 1, c.last);
    EXPECT_EQ(tail, repeated);
    EXPECT_EQ(peer.Stop().size(), static_cast<size_t>(c.answered + kResends + 1));
}

INSTANTIATE_TEST_SUITE_P(
    Silence, TftpSilenceTest,
    ::testing::Values(SilenceCase{"PutRequest", true, 0, Listen, {2, kNameWord}, 0},
                      SilenceCase{"PutBlock", true, 1, Transfer, {3, 1}, 0},
                      SilenceCase{"PutLastBlock", true, 3, Transfer, {3, 3}, 0},
                      SilenceCase{"GetRequest", false, 0, Listen, {1, kNameWord}, 0},
                      SilenceCase{"GetBlock", false, 1, Transfer, {4, 1}, 512}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TftpFaultTest, SendTextIsOneDatagramWithoutItsTerminator) {
    ScriptedPeer peer([](ScriptedPeer&, Side, const Bytes&, const sockaddr_in&) {});
    auto client = ClientOf(peer);
    EXPECT_EQ(client->SendText("hello unit"), 10);
    EXPECT_EQ(client->SendText(nullptr), -1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (peer.Received() < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    peer.Stop();
    const Bytes text = {'h', 'e', 'l', 'l', 'o', ' ', 'u', 'n', 'i', 't'};
    EXPECT_EQ(peer.On(Listen), std::vector<Bytes>{text});
}

TEST_F(TftpFaultTest, GetTakesOnlyWellFormedDataOfTheExpectedBlock) {
    const Bytes payload = NyxTest::Pattern(100, 5);
    ScriptedPeer peer([&](ScriptedPeer& p, Side side, const Bytes& in, const sockaddr_in& from) {
        if (side != Listen || OpcodeOf(in) != 1) return;
        p.Send(Transfer, from, {});                    // empty datagram
        p.Send(Transfer, from, {0, 3});                // DATA too short to carry a block number
        p.Send(Transfer, from, Ack(1));                // an ACK is no empty last block
        p.Send(Transfer, from, Data(2, Bytes(7, 9)));  // a block from the future
        p.Send(Transfer, from, Data(1, payload));
    });
    Deque buffer;
    EXPECT_TRUE(ClientOf(peer)->Get("f", buffer, payload.size()));
    peer.Stop();
    EXPECT_EQ(Bytes(buffer.begin(), buffer.end()), payload);
    const std::vector<std::pair<uint16_t, uint16_t>> acks = {{4, 1}};
    EXPECT_EQ(Summary(peer.On(Transfer)), acks);
}

TEST_F(TftpFaultTest, GetPassesOverDuplicateBlocksWithoutAcknowledgingThemAgain) {
    const Bytes first = NyxTest::Pattern(512, 1), second = NyxTest::Pattern(3, 2);
    ScriptedPeer peer([&](ScriptedPeer& p, Side side, const Bytes& in, const sockaddr_in& from) {
        if (side == Listen && OpcodeOf(in) == 1) {
            p.Send(Transfer, from, Data(1, first));
            p.Send(Transfer, from, Data(1, first));
        }
        if (side == Transfer && in == Ack(1)) p.Send(Transfer, from, Data(2, second));
    });
    Deque buffer;
    EXPECT_TRUE(ClientOf(peer)->Get("f", buffer, 515));
    peer.Stop();
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.end()), expected);
    const std::vector<std::pair<uint16_t, uint16_t>> acks = {{4, 1}, {4, 2}};
    EXPECT_EQ(Summary(peer.On(Transfer)), acks);
}

TEST_F(TftpFaultTest, StrangersAreRefusedWithoutDisturbingTheTransfer) {
    const Bytes first = NyxTest::Pattern(512, 3), second = NyxTest::Pattern(100, 4);
    ScriptedPeer peer([&](ScriptedPeer& p, Side side, const Bytes& in, const sockaddr_in& from) {
        if (side == Listen && OpcodeOf(in) == 1) p.Send(Transfer, from, Data(1, first));
        if (side == Transfer && in == Ack(1)) {
            // Once the server has answered from its transfer port, its well-known port is a
            // stranger too; and an ERROR from a stranger neither ends the transfer nor gets an
            // answer.
            p.Send(Stranger, from, Data(2, Bytes(10, 0xEE)));
            p.Send(Listen, from, Data(2, Bytes(10, 0xDD)));
            p.Send(Stranger, from, Packet(5, 0, {'x', 0}));
            p.Send(Transfer, from, Data(2, second));
        }
    });
    Deque buffer;
    EXPECT_TRUE(ClientOf(peer)->Get("f", buffer, 612));
    peer.Stop();
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.end()), expected);

    const std::string text = "Unknown transfer ID";
    Bytes refusal = Packet(5, 5, Bytes(text.begin(), text.end()));
    refusal.push_back(0);
    EXPECT_EQ(peer.On(Stranger), std::vector<Bytes>{refusal});
    const auto listen = peer.On(Listen);
    ASSERT_EQ(listen.size(), 2u);  // the request, then the refusal
    EXPECT_EQ(listen[1], refusal);
    const std::vector<std::pair<uint16_t, uint16_t>> acks = {{4, 1}, {4, 2}};
    EXPECT_EQ(Summary(peer.On(Transfer)), acks);
}

TEST_F(TftpFaultTest, ErrorFromTheServerEndsEitherFlowAtOnce) {
    for (bool put : {true, false}) {
        SCOPED_TRACE(put ? "put" : "get");
        ScriptedPeer peer(
            [&](ScriptedPeer& p, Side side, const Bytes& in, const sockaddr_in& from) {
                if (side == Listen) p.Send(Transfer, from, Packet(5, 2, {'n', 'o', 0}));
            });
        auto client = ClientOf(peer);
        client->SetTimeout(5000, 3);
        Deque buffer;
        EXPECT_FALSE(put ? client->Put(Deque(512, 1), "f") : client->Get("f", buffer, 512));
        peer.Stop();
        EXPECT_EQ(client->LastErrorCode(), 2);
        EXPECT_EQ(client->LastErrorText(), "no");
        EXPECT_EQ(peer.On(Listen).size(), 1u);  // no request sent again
    }
}

TEST_F(TftpFaultTest, GetFailsOnAnOversizedBlock) {
    ScriptedPeer peer([&](ScriptedPeer& p, Side side, const Bytes& in, const sockaddr_in& from) {
        if (side == Listen) p.Send(Transfer, from, Data(1, Bytes(513, 1)));
    });
    Deque buffer;
    EXPECT_FALSE(ClientOf(peer)->Get("f", buffer, 512));
    peer.Stop();
    EXPECT_TRUE(buffer.empty());
    EXPECT_TRUE(peer.On(Transfer).empty());  // never acknowledged
}

// A server that keeps sending full blocks: the read takes what was asked for, rounded up to a
// whole block, and then refuses the rest with an ERROR instead of buffering it.
TEST_F(TftpFaultTest, GetRefusesMoreThanTheRequestedLength) {
    ScriptedPeer peer([&](ScriptedPeer& p, Side side, const Bytes& in, const sockaddr_in& from) {
        if (side == Listen && OpcodeOf(in) == 1) p.Send(Transfer, from, Data(1, Bytes(512, 1)));
        if (side == Transfer && OpcodeOf(in) == 4 && WordAt2(in) < 50)
            p.Send(Transfer, from, Data(static_cast<uint16_t>(WordAt2(in) + 1), Bytes(512, 2)));
    });
    Deque buffer;
    EXPECT_FALSE(ClientOf(peer)->Get("f", buffer, 1000));
    peer.Stop();
    EXPECT_EQ(buffer.size(), 1024u);
    const auto sent = peer.On(Transfer);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(Summary(sent),
              (std::vector<std::pair<uint16_t, uint16_t>>{{4, 1}, {4, 2}, {5, 3}}));
}

}  // namespace

namespace {

TEST(TftpClient, ThrowsWhenNoSocketCanBeMade) {
    // One client made while descriptors are free: the sanitizer runtimes check the socket
    // factory's type once and remember it, where without a descriptor they could not look.
    { Nyx::TFTPClient warm(NyxTest::Loopback(0), 69); }
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 0;  // no descriptor number is free
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    // Kept and looked at once descriptors are available again: sanitizer runtimes need one to
    // inspect a polymorphic object.
    std::exception_ptr thrown;
    try {
        Nyx::TFTPClient client(NyxTest::Loopback(0), 69);
    } catch (const Nyx::ETFTPSocketCreate&) {
        thrown = std::current_exception();
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(thrown);
    std::string what;
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
        what = e.what();
    }
    EXPECT_EQ(what, "Unable to create a socket");
}

}  // namespace
