// Memory transfers as TFTP files named by the item's UUID, against the unit's TFTP server.
#include <gtest/gtest.h>

#include <boost/container/deque.hpp>
#include <atomic>
#include <cerrno>
#include <optional>

#include "EthernetWorld.h"
#include "common/Bounded.h"
#include "platform/PlatformRegistry.h"
#include "platform/Socket.h"
#include "nyx/types/LibraryInfo.h"
#include "unitsim/ImageTable.h"
#include "unitsim/Memory.h"
#include "unitsim/MemoryBlocks.h"

namespace Nyx::Testing {
namespace {

using namespace std::chrono_literals;
using Sim::Bytes;
using Buffer = boost::container::deque<uint8_t>;

// Copies the UUID's 16 bytes in their stored order into the array that UuidToHexString takes. The
// tests use the result to plant and look up files on the unit, so it has to match the name the
// connection asks for.
std::string FileName(const boost::uuids::uuid& id) {
    std::array<uint8_t, 16> bytes{};
    std::copy(id.begin(), id.end(), bytes.begin());
    return UuidToHexString(bytes);
}

// Byte i is (7i + 1) mod 256: 1, 8, 15 and so on, with byte 37 wrapping to 4. The content depends
// on n alone, so a test can call this again to get an untouched copy to compare with.
Buffer Pattern(std::size_t n) {
    Buffer b;
    for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(i * 7 + 1));
    return b;
}

class EthTransfer : public EthernetWorld {
  protected:
    // The recorder is attached before connecting, so no transfer event can come unheard. The tests
    // compare the whole event list, so an unexpected busy or error event fails them too.
    void Open(Sim::EthernetConfig config = {}) {
        unit = &StartUnit(0, config);
        rec.Attach(*cm, {MessageEvent::TransferSocketError, MessageEvent::TransferBusy,
                         MessageEvent::TransferComplete, MessageEvent::TransferError});
        ConnectTo("NyxE1");
        ASSERT_TRUE(cm->IsOpen());
    }
    void TearDown() override {
        // The recorder is a member of this class and is destroyed before the inherited connection,
        // so it has to stop listening first.
        rec.Detach();
        EthernetWorld::TearDown();
    }
    std::vector<int> Kinds() const {
        std::vector<int> k;
        for (const auto& e : rec.Events()) k.push_back(e.event);
        return k;
    }

    // Not owned: it points at the unit StartUnit returned, and is null until Open or the test
    // itself sets it.
    SimUnit* unit = nullptr;
    EventRecorder rec;
};

// `padded` is `size` rounded up to whole 512-byte blocks, with one block as the minimum: 0 gives
// 512, 1000 gives 1024, and 1536 stays as it is.
struct DownloadCase {
    const char* name;
    std::size_t size;
    std::size_t padded;
    uint16_t tftpPort;
};

// googletest finds this by argument lookup and prints the row's name instead of the struct's raw
// bytes.
void PrintTo(const DownloadCase& c, std::ostream* os) {
    *os << c.name;
}

class EthDownload : public EthTransfer, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(EthDownload, PaddedToWholeBlocksAndStoredUnderTheUuid) {
    const auto& c = GetParam();
    Sim::EthernetConfig config;
    config.tftpPort = c.tftpPort;
    // The unit's server and the connection must agree on the port, so both get it from the row
    // before anything connects.
    cm->SetTransferPort(c.tftpPort);
    Open(config);

    const auto id = MakeUuid(0x10);
    Buffer data = Pattern(c.size);
    // True means only that the transfer was accepted. The outcome comes later as an event, and
    // `data` has to stay alive until then.
    ASSERT_TRUE(cm->MemoryDownload(data, 0x1000, 3, id));
    ASSERT_TRUE(rec.WaitForCount(MessageEvent::TransferComplete, 1, 10s));
    EXPECT_EQ(rec.Events(),
              (std::vector<RecordedEvent>{
                  {MessageEvent::TransferComplete, static_cast<int>(c.padded), 0, {}, 1}}));

    // The caller's buffer is padded in place.
    Buffer expected = Pattern(c.size);
    // For 1000 bytes this appends 24 zeros, for the empty row a full block of them, and for 1536
    // nothing.
    expected.resize(c.padded, 0);
    EXPECT_EQ(data, expected);
    const auto stored = unit->front->File(FileName(id));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, Bytes(expected.begin(), expected.end()));
    const auto transfers = unit->front->Transfers();
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_TRUE(transfers[0].write);
    // TFTP's octet mode carries raw bytes; netascii would translate line endings and alter the
    // pattern.
    EXPECT_EQ(transfers[0].mode, "octet");
}

const DownloadCase kDownloads[] = {
    {"Empty", 0, 512, 69},
    {"Partial", 1000, 1024, 69},
    {"WholeBlocks", 1536, 1536, 69},
    {"OtherServerPort", 1000, 1024, 6969},
};

INSTANTIATE_TEST_SUITE_P(Sizes, EthDownload, ::testing::ValuesIn(kDownloads),
                         [](const auto& info) { return std::string(info.param.name); });

// Uploads are not padded: 1000 bytes arrive as 1000. 1024 is an exact multiple of TFTP's default
// 512-byte block, where an empty block has to close the transfer, and 0 has no data at all.
TEST_F(EthTransfer, UploadFetchesTheFileNamedByTheUuid) {
    Open();
    for (std::size_t size : {std::size_t{1000}, std::size_t{1024}, std::size_t{0}}) {
        // Without this the wait for one completion would be met by the previous pass's event.
        rec.Clear();
        // 1000 gives 0xE8, while 1024 and 0 both give 0x00, so the last pass sets its empty file
        // under the name the 1024-byte one had.
        const auto id = MakeUuid(static_cast<uint8_t>(size & 0xFF));
        const Buffer file = Pattern(size);
        unit->front->SetFile(FileName(id), Bytes(file.begin(), file.end()));

        Buffer buffer = Pattern(5);  // emptied first
        ASSERT_TRUE(cm->MemoryUpload(buffer, 0, static_cast<int>(size), 0, id));
        ASSERT_TRUE(rec.WaitForCount(MessageEvent::TransferComplete, 1, 10s)) << size;
        EXPECT_EQ(rec.Events(),
                  (std::vector<RecordedEvent>{
                      {MessageEvent::TransferComplete, static_cast<int>(size), 0, {}, 1}}))
            << size;
        EXPECT_EQ(buffer, file) << size;
    }
}

// Hands out the system's sockets, except datagram ones while `refusing`: the transfer's client
// then has no socket.
class NoDatagrams : public ISocketFactory {
  public:
    explicit NoDatagrams(std::shared_ptr<ISocketFactory> real) : real_(std::move(real)) {}
    // TFTP runs over UDP, so refusing datagram sockets stops transfers while stream sockets still
    // open. A refusal is a null socket with `error` set.
    std::unique_ptr<ISocket> Open(SocketKind kind, int& error) override {
        if (kind == SocketKind::Datagram && refusing) {
            error = EMFILE;
            return nullptr;
        }
        return real_->Open(kind, error);
    }
    // Atomic because the test clears it while another thread may be opening a socket.
    std::atomic<bool> refusing{true};

  private:
    std::shared_ptr<ISocketFactory> real_;
};

// A handler of the socket failure that has not returned holds up neither the failed transfer's
// outcome nor the next transfer; its events come in order once it returns.
TEST_F(EthTransfer, SlowSocketErrorHandlerHoldsUpNoTransfer) {
    // The connection is opened while the real factory is still in place; only later socket
    // requests meet the refusing one.
    Open();
    const std::shared_ptr<ISocketFactory> real = PlatformRegistry::Sockets();
    const auto factory = std::make_shared<NoDatagrams>(real);
    PlatformRegistry::SetSockets(factory);
    // Puts the real factory back even when a failed assertion returns early, so later tests do not
    // inherit the refusal.
    struct Restore {
        std::shared_ptr<ISocketFactory> real;
        ~Restore() { PlatformRegistry::SetSockets(real); }
    } restore{real};
    Gate slow;
    cm->MessageEventSubscribe(MessageEvent::TransferSocketError, &slow);
    Watched([&] {
        // A failed assertion leaves the lambda early; this still frees the handler, which would
        // otherwise stay blocked. On the normal path the gate is released earlier and this repeats
        // it.
        struct Let {
            Gate& gate;
            ~Let() { gate.Release(); }
        } let{slow};
        Buffer data = Pattern(10);
        ASSERT_TRUE(cm->MemoryDownload(data, 0, 0, MakeUuid(0x79)));
        ASSERT_TRUE(slow.WaitEntered());
        // The outcome is asked for by buffer because the events wait behind the blocked handler.
        const std::optional<TransferEnd> failed = cm->AwaitTransferEnd(data, 10s);
        ASSERT_TRUE(failed.has_value());
        EXPECT_FALSE(failed->ok);

        // From here the second transfer can get its socket, while the first one's handler is still
        // held.
        factory->refusing = false;
        Buffer next = Pattern(10);
        ASSERT_TRUE(cm->MemoryDownload(next, 0, 0, MakeUuid(0x7A)));
        const std::optional<TransferEnd> moved = cm->AwaitTransferEnd(next, 10s);
        ASSERT_TRUE(moved.has_value());
        EXPECT_TRUE(moved->ok);
        slow.Release();
        // Two completions are due: the failed transfer's with 0 bytes, and the second's with 512,
        // its 10 bytes padded to a block.
        ASSERT_TRUE(rec.WaitForCount(MessageEvent::TransferComplete, 2, 10s));
        EXPECT_EQ(rec.Events(),
                  (std::vector<RecordedEvent>{{MessageEvent::TransferSocketError, -1, 0, {}, 1},
                                              {MessageEvent::TransferError, -1, 0, {}, 1},
                                              {MessageEvent::TransferComplete, 0, 0, {}, 1},
                                              {MessageEvent::TransferComplete, 512, 0, {}, 1}}));
    });
    // The gate is a local, so it must be unsubscribed before it goes out of scope. Assertions in
    // the lambda return only from the lambda, so this line is still reached.
    cm->MessageEventUnsubscribe(MessageEvent::TransferSocketError, &slow);
}

// No file is set for this UUID. A failure raises TransferError and then TransferComplete with 0,
// so completion marks the end of a transfer, not its success.
TEST_F(EthTransfer, UploadOfAMissingFileFails) {
    Open();
    Buffer buffer;
    ASSERT_TRUE(cm->MemoryUpload(buffer, 0, 512, 0, MakeUuid(0x77)));
    ASSERT_TRUE(rec.WaitForCount(MessageEvent::TransferComplete, 1, 10s));
    EXPECT_EQ(rec.Events(),
              (std::vector<RecordedEvent>{{MessageEvent::TransferError, -1, 0, {}, 1},
                                          {MessageEvent::TransferComplete, 0, 0, {}, 1}}));

    // The next transfer is taken again.
    Buffer data = Pattern(10);
    EXPECT_TRUE(cm->MemoryDownload(data, 0, 0, MakeUuid(0x78)));
    // The recorder was not cleared, so the failed upload's completion counts as the first of the
    // two.
    EXPECT_TRUE(rec.WaitForCount(MessageEvent::TransferComplete, 2, 10s));
}

// A closed connection takes no transfer: nothing would move it, and the caller's buffer must
// not be kept for a later connection. The next connection starts idle.
TEST_F(EthTransfer, ClosedConnectionRefusesTransfersAndKeepsNoBuffer) {
    // Open would also connect, so the unit is started and the recorder attached by hand.
    unit = &StartUnit(0);
    rec.Attach(*cm, {MessageEvent::TransferBusy, MessageEvent::TransferComplete,
                     MessageEvent::TransferError});
    {
        Buffer data = Pattern(700);
        Buffer other = Pattern(3);
        EXPECT_FALSE(cm->MemoryDownload(data, 0, 0, MakeUuid(0x21)));
        EXPECT_FALSE(cm->MemoryUpload(other, 0, 512, 0, MakeUuid(0x23)));
        // An accepted download would have padded this to 1024 bytes, and an accepted upload would
        // have emptied the other buffer.
        EXPECT_EQ(data, Pattern(700));
        EXPECT_EQ(other, Pattern(3));
    }  // the buffers are gone, as a caller's may be
    // The refusal is told by the return value alone; no event is raised for it.
    EXPECT_TRUE(rec.Events().empty());

    ConnectTo("NyxE1");
    ASSERT_TRUE(cm->IsOpen());
    Buffer data = Pattern(10);
    const auto id = MakeUuid(0x24);
    ASSERT_TRUE(cm->MemoryDownload(data, 0, 0, id));
    ASSERT_TRUE(rec.WaitForCount(MessageEvent::TransferComplete, 1, 10s));
    // A single completion of 512 is the new transfer's. Had the refused 700 bytes been kept and
    // sent, a completion of 1024 would show here.
    EXPECT_EQ(rec.Events(),
              (std::vector<RecordedEvent>{{MessageEvent::TransferComplete, 512, 0, {}, 1}}));
    EXPECT_FALSE(unit->front->File(FileName(MakeUuid(0x21))).has_value());
    EXPECT_TRUE(unit->front->File(FileName(id)).has_value());
}

// A file named by an image's UUID lands at that image in the unit's one memory, where the
// serial path's blocks read it back.
TEST_F(EthTransfer, DownloadLandsAtTheImageInTheUnitsMemory) {
    Open();
    const auto id = MakeUuid(0x31);
    // A TFTP request carries a file name but no address, so this entry is what ties the UUID to
    // 0x2000 on the unit.
    Sim::TableEntry entry;
    std::copy(id.begin(), id.end(), entry.uuid.begin());
    entry.byteLength = 1000;
    entry.address = 0x2000;
    Sim::SetImageTable(*unit->unit, {entry});

    Buffer data = Pattern(1000);
    ASSERT_TRUE(cm->MemoryDownload(data, 0x2000, 3, id));
    ASSERT_TRUE(rec.WaitForCount(MessageEvent::TransferComplete, 1, 10s));
    ASSERT_EQ(data.size(), 1024u);
    // The read covers the 24 bytes of zero padding as well, beyond the entry's byteLength of 1000.
    EXPECT_EQ(Sim::ReadMemory(*unit->unit, 0x2000, 1024), Bytes(data.begin(), data.end()));

    const auto ends = Sim::TransfersEnded(*unit->unit);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].path, Sim::TransferPath::Tftp);
    EXPECT_EQ(ends[0].address, 0x2000u);
    EXPECT_EQ(ends[0].name, FileName(id));
}

}  // namespace
}  // namespace Nyx::Testing
