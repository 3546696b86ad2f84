#pragma once
// A unit on the in-process link with an identified synthesiser and a valid, empty file table,
// for the downloads into the synthesiser. The synthesiser's description may be given smaller
// tables than the catalogue's, so that a download stays short.

#include <gtest/gtest.h>

#include <boost/log/core.hpp>
#include <chrono>
#include <cstdint>
#include <vector>

#include "filesystem/FileSystemWorld.h"
#include "nyx/connection/NyxSynthesiser.h"
#include "unitsim/Codec.h"

namespace Nyx::Testing {

// Off before any fixture member logs its construction.
inline const bool kTransferLogOff = (boost::log::core::get()->set_logging_enabled(false), true);

class TransferWorld : public FileSystemWorld {
  protected:
    void SetUp() override {
        FileSystemWorld::SetUp();
        Install({});
        SetCaps(NyxSynthesiser::Capabilities());
    }

    void SetCaps(const NyxSynthesiser::Capabilities& caps) {
        sys.SetSynthesiser(NyxSynthesiser("Nyx4", "Test synthesiser", caps, FWVersion(), Held(),
                                          nullptr));
    }

    // Synthesiser register writes, in order, as (register, value of the first word).
    std::vector<std::pair<uint16_t, uint16_t>> RegisterWrites() const {
        std::vector<std::pair<uint16_t, uint16_t>> out;
        for (const auto& r : Sent(7)) {
            if (r.read || r.payload.size() < 2) continue;
            out.emplace_back(r.addr, static_cast<uint16_t>(r.payload[0] | (r.payload[1] << 8)));
        }
        return out;
    }

    // Returns once everything queued before it has reached the unit's log: the unit takes
    // requests in order, so a read queued now is logged after all of them.
    void Drain() {
        const std::size_t reads = Sent(17).size();
        ASSERT_GT(cm.SendMsg(HostReport(17, 0x80, 0)), 0);
        ASSERT_TRUE(WaitForRequests(17, reads + 1));
    }

    // Waits until the unit has logged at least n requests of the function code.
    bool WaitForRequests(int fc, std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (Sent(fc).size() < n) {
            if (std::chrono::steady_clock::now() > until) return false;
            unit.Log().WaitFor(unit.Log().Size() + 1, std::chrono::milliseconds(50));
        }
        return true;
    }
};

// Long enough for a full download on a loaded machine; tests wait for states, not for times.
constexpr auto kDownloadBound = std::chrono::seconds(60);

}  // namespace Nyx::Testing
