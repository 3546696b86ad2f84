// The sequence buffer over Ethernet: each chunk is a TFTP file named by the sequence UUID with
// byte 0 raised by the chunk's number, and the unit answers each on the interrupt connection.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "EthernetWorld.h"
#include "nyx/connection/FWVersion.h"
#include "nyx/connection/NyxController.h"
#include "nyx/connection/NyxSynthesiser.h"
#include "nyx/data/ImageSequence.h"
#include "nyx/device/FileSystemTable.h"
#include "nyx/data/ImageSequenceEntry.h"
#include "nyx/data/ImageTableEntry.h"
#include "nyx/transfers/SequenceDownload.h"
#include "transfers/SequenceBufferFormat.h"
#include "unitsim/Memory.h"
#include "unitsim/Sequences.h"

namespace Nyx::Testing {
namespace {

class Outcome : public EventRecorder {};

class EthSequenceDownload : public EthernetWorld {
  protected:
    // A unit serving sequence buffers in chunks of that size, connected with its interrupt
    // connection up, and a system describing it.
    std::unique_ptr<NyxSystem> Connect(Sim::SequenceModel*& model, uint32_t chunk) {
        SimUnit& u = StartUnit(0);
        unit_ = &u;
        model_ = std::make_unique<Sim::SequenceModel>(*u.unit);
        model_->SetChunkSize(chunk);
        model = model_.get();
        ConnectTo("NyxE1");
        EXPECT_TRUE(cm->IsOpen());
        // The unit connects back for its reports shortly after the message connection.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!cm->HasInterruptPath() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(cm->HasInterruptPath());
        auto sys = std::make_unique<NyxSystem>(cm.get(), "NyxE1");
        NyxController::Capabilities caps;
        caps.FastTransfer = true;
        sys->SetController(NyxController("NyxP", "Test controller", caps,
                                         FWVersion({0x0200, 80, 1 | (1 << 5) | (24 << 9), 0x0c00}),
                                         {}));
        sys->SetSynthesiser(NyxSynthesiser(
            "Nyx4", "Test synthesiser", NyxSynthesiser::Capabilities(),
            FWVersion({0x0100, 80, 1 | (1 << 5) | (24 << 9), 0x0c00}), {}, nullptr));
        return sys;
    }
    void TearDown() override {
        if (cm) cm->Disconnect();
        model_.reset();
        EthernetWorld::TearDown();
    }

    // 45 extended image entries: 2440 bytes.
    static ImageSequence Entries() {
        ImageSequence s;
        for (uint8_t i = 0; i < 45; ++i) {
            std::array<uint8_t, 16> id{};
            id[0] = i;
            s.push_back(std::make_shared<ImageSequenceEntry>(
                ImageTableEntry(0, 0, 10, 200, 0x8667, id, "img"), Frequency(1000.0), 0, i));
        }
        return s;
    }

    // Downloads the sequence on the buffer road; its one outcome event.
    static RecordedEvent Download(NyxSystem& sys, const ImageSequence& s) {
        SequenceDownload d(sys, s);
        Outcome ev;
        for (int e = 0; e < 7; ++e) d.Subscribe(e, &ev);
        EXPECT_TRUE(d.Download(true));
        EXPECT_TRUE(
            ev.WaitFor([](const auto& e) { return !e.empty(); }, std::chrono::seconds(20)));
        for (int e = 0; e < 7; ++e) d.Unsubscribe(e, &ev);
        const auto events = ev.Events();
        EXPECT_EQ(events.size(), 1u);
        return events.empty() ? RecordedEvent{} : events[0];
    }

    SimUnit* unit_ = nullptr;
    std::unique_ptr<Sim::SequenceModel> model_;
};

TEST_F(EthSequenceDownload, ChunksAreFilesNamedByTheirOwnUuid) {
    Sim::SequenceModel* model = nullptr;
    const auto sys = Connect(model, 1024);
    const ImageSequence s = Entries();  // chunks of 1024, 1024 and 392
    const RecordedEvent outcome = Download(*sys, s);
    EXPECT_EQ(outcome.event, 0);
    EXPECT_EQ(outcome.param, 2440);
    SimUnit& u = *unit_;
    const auto uuid = s.GetUUID();

    std::vector<std::string> names;
    for (const auto& t : Sim::TransfersEnded(*u.unit)) {
        if (t.path == Sim::TransferPath::Tftp && !t.upload) names.push_back(t.name);
    }
    std::vector<std::string> expected;
    for (uint8_t k = 0; k < 3; ++k) {
        Sim::Uuid chunk{};
        std::copy(uuid.begin(), uuid.end(), chunk.begin());
        chunk[0] = static_cast<uint8_t>(chunk[0] + k);
        expected.push_back(Sim::FileName(chunk));
    }
    EXPECT_EQ(names, expected);
    EXPECT_EQ(model->Chunks(), (std::vector<std::size_t>{1024, 1024, 392}));

    Sim::Uuid id{};
    std::copy(uuid.begin(), uuid.end(), id.begin());
    const auto stored = model->Stored(id);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->entries.size(), 45u);
    std::vector<uint8_t> payload;
    const uint8_t type = FormatSequenceEntry(*s.begin(), *sys, payload);
    EXPECT_EQ(stored->entries[0], (Sim::SequenceRecord{type, payload}));
}

// A file transfer moves any length unpadded, so over Ethernet any chunk size the controller
// offers is taken as it is.
TEST_F(EthSequenceDownload, AnyChunkSizeTheControllerOffers) {
    Sim::SequenceModel* model = nullptr;
    const auto sys = Connect(model, 512);
    const struct {
        uint32_t chunk;
        std::vector<std::size_t> chunks;
    } cases[] = {{512, {512, 512, 512, 512, 392}}, {700, {700, 700, 700, 340}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunk);
        model->SetChunkSize(c.chunk);
        const ImageSequence s = Entries();
        const RecordedEvent outcome = Download(*sys, s);
        EXPECT_EQ(outcome.event, 0);
        EXPECT_EQ(outcome.param, 2440);
        EXPECT_EQ(model->Chunks(), c.chunks);
        Sim::Uuid id{};
        const auto uuid = s.GetUUID();
        std::copy(uuid.begin(), uuid.end(), id.begin());
        EXPECT_TRUE(model->Stored(id));
    }
}

}  // namespace
}  // namespace Nyx::Testing
