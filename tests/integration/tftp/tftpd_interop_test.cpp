// The client against a real TFTP server on loopback: what it writes lands byte for byte, what it
// reads is the file, and the server's refusals end a transfer at once.
#include <gtest/gtest.h>

#include <boost/container/deque.hpp>
#include <filesystem>
#include <memory>
#include <vector>

#include "TftpdServer.h"
#include "connection/TFTPClient.h"

namespace {

using Deque = boost::container::deque<uint8_t>;
using NyxTest::Pattern;

std::vector<uint8_t> ToVector(const Deque& d) {
    return std::vector<uint8_t>(d.begin(), d.end());
}

class TftpdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists(NyxTest::TftpdServer::Binary)) {
            GTEST_SKIP() << "tftpd-hpa is not installed (scripts/setup installs it)";
        }
        ASSERT_TRUE(server_.Running()) << "in.tftpd did not start";
    }

    std::unique_ptr<Nyx::TFTPClient> Client() {
        auto c = std::make_unique<Nyx::TFTPClient>(NyxTest::Loopback(0), server_.Port());
        // Loopback answers within microseconds; a generous bound still keeps a failure short.
        c->SetTimeout(500, 1);
        return c;
    }

    NyxTest::TftpdServer server_;
};

TEST_F(TftpdTest, PutStoresWholeBlocksExactly) {
    for (size_t size : {size_t{512}, size_t{1024}, size_t{1024 * 1024}}) {
        SCOPED_TRACE(size);
        const auto bytes = Pattern(size, static_cast<uint32_t>(size));
        const Deque data(bytes.begin(), bytes.end());
        const std::string name = "put" + std::to_string(size);
        EXPECT_TRUE(Client()->Put(data, name.c_str()));
        EXPECT_EQ(NyxTest::ReadFile(server_.Dir() / name), bytes);
    }
}

TEST_F(TftpdTest, GetReturnsTheFileWhateverItsSize) {
    // Whole blocks end with an empty block; the others end with a short one.
    for (size_t size : {size_t{0}, size_t{1}, size_t{512}, size_t{1000}, size_t{1024},
                        size_t{1024 * 1024}, size_t{1024 * 1024 + 7}}) {
        SCOPED_TRACE(size);
        const auto bytes = Pattern(size, static_cast<uint32_t>(size) + 3);
        const std::string name = "get" + std::to_string(size);
        NyxTest::WriteFile(server_.Dir() / name, bytes);
        Deque buffer(5, 0xAA);  // emptied first
        EXPECT_TRUE(Client()->Get(name.c_str(), buffer, bytes.size()));
        EXPECT_EQ(ToVector(buffer), bytes);
    }
}

TEST_F(TftpdTest, PutThenGetRoundTrips) {
    const auto bytes = Pattern(3 * 512, 99);
    const Deque data(bytes.begin(), bytes.end());
    ASSERT_TRUE(Client()->Put(data, "0123456789abcdef0123456789abcdef"));
    Deque back;
    EXPECT_TRUE(Client()->Get("0123456789abcdef0123456789abcdef", back, bytes.size()));
    EXPECT_EQ(ToVector(back), bytes);
}

// More than 65535 blocks (over 32 MiB): the block number rolls over to 0 in both directions,
// as the server does, and no block is lost or repeated across the turn.
TEST_F(TftpdTest, TransfersPastTheLastBlockNumberRollOver) {
    const size_t size = (size_t{65536} + 3) * 512;
    const auto bytes = Pattern(size, 65536);
    const Deque data(bytes.begin(), bytes.end());
    ASSERT_TRUE(Client()->Put(data, "rollover-put"));
    EXPECT_EQ(NyxTest::ReadFile(server_.Dir() / "rollover-put"), bytes);

    // A file that does not end on a whole block, read back through the turn.
    const auto odd = Pattern(size + 100, 7);
    NyxTest::WriteFile(server_.Dir() / "rollover-get", odd);
    Deque back;
    ASSERT_TRUE(Client()->Get("rollover-get", back, odd.size()));
    EXPECT_EQ(back.size(), odd.size());
    EXPECT_TRUE(ToVector(back) == odd);
}

TEST_F(TftpdTest, ServerErrorEndsTheTransfer) {
    {
        auto client = Client();
        client->SetTimeout(5000, 3);  // only the server's ERROR can end this quickly
        Deque buffer{1, 2, 3};
        EXPECT_FALSE(client->Get("no-such-file", buffer, 512));
        EXPECT_TRUE(buffer.empty());
        EXPECT_EQ(client->LastErrorCode(), 1);  // file not found
        EXPECT_FALSE(client->LastErrorText().empty());
    }
    {
        auto client = Client();
        client->SetTimeout(5000, 3);
        const Deque data(512, 0x11);
        EXPECT_FALSE(client->Put(data, "no-such-folder/file"));
        EXPECT_NE(client->LastErrorCode(), -1);
    }
}

TEST_F(TftpdTest, PutRefusesPartialBlocksWithoutSending) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{511}, size_t{513}, size_t{1000}}) {
        SCOPED_TRACE(size);
        const Deque data(size, 0x5A);
        const std::string name = "refused" + std::to_string(size);
        EXPECT_FALSE(Client()->Put(data, name.c_str()));
        EXPECT_FALSE(std::filesystem::exists(server_.Dir() / name));
    }
}

}  // namespace
