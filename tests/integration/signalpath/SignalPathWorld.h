#pragma once
// A unit on the in-process link whose synthesiser the kit knows as a chosen model and firmware
// revision, holding the unit's file table, for the signal-path and DDS-script suites.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "filesystem/FileSystemWorld.h"
#include "nyx/connection/FWVersion.h"
#include "nyx/device/FileSystemTableReader.h"
#include "unitsim/DdsScript.h"
#include "unitsim/Registers.h"

namespace Nyx::Testing {

// The two worlds every operation is checked in: a model that runs DDS scripts, and one that
// knows none (its operations take the register path).
struct ModelCase {
    const char* name;
    const char* model;
    int revision;
};
inline const ModelCase kScriptModel{"Nyx4b_rev68", "Nyx4b", 68};
inline const ModelCase kPlainModel{"NyxS_rev80", "NyxS", 80};

inline void PrintTo(const ModelCase& m, std::ostream* os) {
    *os << m.model << " revision " << m.revision;
}

inline std::string PrintModel(const ::testing::TestParamInfo<ModelCase>& info) {
    return info.param.name;
}

class SignalPathWorld : public FileSystemWorld {
  protected:
    void SetUp() override {
        FileSystemWorld::SetUp();
        Become("Nyx4b", 68);
    }

    // Tells the kit the synthesiser is this model at this revision, with the capabilities
    // given, and has it read the unit's file table.
    void Become(const std::string& model, int revision,
                NyxSynthesiser::Capabilities caps = NyxSynthesiser::Capabilities()) {
        model_ = model;
        revision_ = revision;
        caps_ = caps;
        Refresh(FileSystemTable());
        Refresh(FileSystemTableReader(sys).Read());
        unit.Log().Clear();
    }

    // Stores the table on the unit and re-reads it as a scan would.
    void InstallTable(const std::vector<Sim::FileEntry>& entries) {
        Sim::WriteFileTable(unit, entries);
        Refresh(FileSystemTableReader(sys).Read());
        ASSERT_TRUE(Held().IsValid());
        unit.Log().Clear();
    }

    void Refresh(const FileSystemTable& table) {
        sys.SetSynthesiser(NyxSynthesiser(model_, "Test synthesiser", caps_,
                                          FWVersion({0x0100, static_cast<uint16_t>(revision_),
                                                     0x3021, 0x0C00}),
                                          table, nullptr));
    }

    void Invalidate() { sys.SetSynthesiser(NyxSynthesiser()); }

    // Waits until the unit has logged at least n requests (posted writes are not awaited).
    std::vector<Sim::Request> AwaitRequests(std::size_t n) {
        EXPECT_TRUE(unit.Log().WaitFor(n, std::chrono::milliseconds(3000)))
            << "only " << unit.Log().Size() << " requests";
        return unit.Log().Snapshot();
    }

    // The requests that reached the unit since the last look: a blocking read goes out after
    // every request posted so far, and the unit answers in order.
    std::vector<Sim::Request> Flush() {
        (void)cm.SendMsgBlocking(HostReport(7, 0x80, 0));
        auto log = unit.Log().Snapshot();
        unit.Log().Clear();
        if (!log.empty()) log.pop_back();
        return log;
    }

    uint16_t Reg(uint16_t r) const { return unit.Word(7, r); }

    std::string model_ = "Nyx4b";
    int revision_ = 68;
    NyxSynthesiser::Capabilities caps_;
};

// What one request carried, for comparing whole sequences of writes.
struct Wire {
    int fc;
    bool read;
    uint16_t addr;
    std::vector<uint8_t> payload;
    bool operator==(const Wire& o) const {
        return fc == o.fc && read == o.read && addr == o.addr && payload == o.payload;
    }
};

inline std::ostream& operator<<(std::ostream& os, const Wire& w) {
    os << "{fc " << w.fc << (w.read ? " R " : " W ") << "addr " << w.addr << ":";
    for (auto b : w.payload) os << " " << static_cast<int>(b);
    return os << "}";
}

inline std::vector<Wire> WireOf(const std::vector<Sim::Request>& log) {
    std::vector<Wire> out;
    for (const auto& r : log) out.push_back({r.fc, r.read, r.addr, r.payload});
    return out;
}

// A register write of 16-bit words as the unit receives it.
inline Wire RegW(uint16_t reg, std::vector<uint16_t> words) {
    std::vector<uint8_t> p;
    for (auto w : words) {
        p.push_back(static_cast<uint8_t>(w & 0xFF));
        p.push_back(static_cast<uint8_t>(w >> 8));
    }
    return {7, false, reg, p};
}
inline Wire CtlW(uint16_t mask, uint16_t bits) {
    return {5, false, mask, {static_cast<uint8_t>(bits & 0xFF), static_cast<uint8_t>(bits >> 8)}};
}
inline Wire ByteW(int fc, uint16_t addr, uint8_t b) {
    return {fc, false, addr, {b}};
}

}  // namespace Nyx::Testing
