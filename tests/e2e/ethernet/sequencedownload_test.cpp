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

class EthSequenceDownload : public EthernetWorld {};

TEST_F(EthSequenceDownload, ChunksAreFilesNamedByTheirOwnUuid) {
    SimUnit& u = StartUnit(0);
    Sim::SequenceModel model(*u.unit);
    model.SetChunkSize(1024);
    ConnectTo("NyxE1");
    ASSERT_TRUE(cm->IsOpen());
    // The unit connects back for its reports shortly after the message connection.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cm->HasInterruptPath() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(cm->HasInterruptPath());
    NyxSystem sys(cm.get(), "NyxE1");
    NyxController::Capabilities caps;
    caps.FastTransfer = true;
    sys.SetController(NyxController("NyxP", "Test controller", caps,
                                    FWVersion({0x0200, 80, 1 | (1 << 5) | (24 << 9), 0x0c00}), {}));
    sys.SetSynthesiser(NyxSynthesiser("Nyx4", "Test synthesiser", NyxSynthesiser::Capabilities(),
                                      FWVersion({0x0100, 80, 1 | (1 << 5) | (24 << 9), 0x0c00}),
                                      {}, nullptr));

    // 45 extended image entries: 2440 bytes, so chunks of 1024, 1024 and 392.
    ImageSequence s;
    for (uint8_t i = 0; i < 45; ++i) {
        std::array<uint8_t, 16> id{};
        id[0] = i;
        s.push_back(std::make_shared<ImageSequenceEntry>(
            ImageTableEntry(0, 0, 10, 200, 0x8667, id, "img"), Frequency(1000.0), 0, i));
    }
    const auto uuid = s.GetUUID();
    {
        SequenceDownload d(sys, s);
        Outcome ev;
        for (int e = 0; e < 7; ++e) d.Subscribe(e, &ev);
        ASSERT_TRUE(d.Download(true));
        ASSERT_TRUE(ev.WaitFor([](const auto& e) { return !e.empty(); }, std::chrono::seconds(20)));
        const auto events = ev.Events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].event, 0);
        EXPECT_EQ(events[0].param, 2440);
        for (int e = 0; e < 7; ++e) d.Unsubscribe(e, &ev);
    }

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
    EXPECT_EQ(model.Chunks(), (std::vector<std::size_t>{1024, 1024, 392}));

    Sim::Uuid id{};
    std::copy(uuid.begin(), uuid.end(), id.begin());
    const auto stored = model.Stored(id);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->entries.size(), 45u);
    std::vector<uint8_t> payload;
    const uint8_t type = FormatSequenceEntry(*s.begin(), sys, payload);
    EXPECT_EQ(stored->entries[0], (Sim::SequenceRecord{type, payload}));
    cm->Disconnect();
}

}  // namespace
}  // namespace Nyx::Testing
