/*
 * Turns wave shaping on or off by posting 16-bit words to a block of addresses for each RF
 * channel. Enable and Disable only pick the words and force the enable bit; both hand them to
 * Impl::Write, which checks the unit, adds the system clock and posts one request per word. No
 * reply is read here, so true means only that each post succeeded.
 */
#include "nyx/device/WaveShaping.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "nyx/messages/FunctionCodes.h"
#include "connection/exchange/OpenUnit.h"
#include "connection/exchange/Request.h"
#include "connection/exchange/SynthesiserWrites.h"
#include "messages/privateutil.h"
#include "nyx/connection/NyxSystem.h"

namespace Nyx {

namespace {

constexpr uint16_t kWord0 = 0;
constexpr uint16_t kWord1 = 1;
constexpr uint16_t kControl = 2;
constexpr uint16_t kClock = 3;
constexpr uint16_t kEnableBit = 0x0002;

}  // namespace

struct WaveShaping::Impl {
    Impl(NyxSystem& s, const RFChannel& c) : system(s), channel(c) {
        NYX_LOG(trace) << "WaveShaping::WaveShaping()";
    }
    ~Impl() { NYX_LOG(trace) << "WaveShaping::~WaveShaping()"; }

    // Writes each setting (k, value) to every channel the object covers, channel by channel;
    // `call` names the public call in a refusal's line.
    bool Write(const char* call, std::vector<std::pair<uint16_t, uint16_t>> settings) {
        const NyxSynthesiser& synth = system.GetSynthesiser();
        if (!synth.IsValid()) return false;
        IConnectionManager* connection = system.GetConnection();
        if (connection == nullptr) return false;
        if (RefusedForAnotherUnit(system, (std::string("WaveShaping: ") + call).c_str()))
            return false;
        const NyxSynthesiser::Capabilities caps = synth.GetCapabilities();
        const double mhz = static_cast<double>(caps.SysClock);
        // Held to the 16-bit range before the cast, since converting an out-of-range double or NaN
        // to an integer is undefined: 70000.0 gives 65535, NaN gives 0.
        const auto clock = static_cast<uint16_t>(
            std::isnan(mhz) ? 0.0 : std::min(std::max(std::trunc(mhz), 0.0), 65535.0));
        settings.emplace_back(kClock, clock);

        // RFChannel holds only 1 to 4 or all; the unit has a block per channel it has.
        int first = static_cast<int>(channel) - 1;
        int last = first;
        if (channel.IsAll()) {
            first = 0;
            last = std::min(caps.Channels, 4) - 1;
        }
        for (int i = first; i <= last; ++i) {
            for (const auto& [k, value] : settings) {
                // The zero-based channel fills the high byte, the word's number the low one:
                // channel 3's control word is at (2 << 8) + 2 = 0x0202.
                const auto address = static_cast<uint16_t>((i << 8) + k);
                // Low byte first: 0x1234 goes out as 0x34, 0x12. A failed post stops both loops,
                // but words already posted are not taken back.
                if (!Post(connection, WriteRequest(FunctionCode::WaveShaping, address,
                                                   {static_cast<uint8_t>(value & 0xFF),
                                                    static_cast<uint8_t>(value >> 8)})))
                    return false;
            }
        }
        return true;
    }

    // Held by reference, so the system must outlive this object.
    NyxSystem& system;
    const RFChannel channel;
};

WaveShaping::WaveShaping(NyxSystem& system, const RFChannel& channel)
    : p_(new Impl(system, channel)) {}

WaveShaping::~WaveShaping() {
    delete p_;
}

bool WaveShaping::Enable(std::uint16_t word1, std::uint16_t word0, std::uint16_t control) {
    return p_->Write("Enable", {{kWord0, word0},
                                {kWord1, word1},
                                {kControl, static_cast<uint16_t>(control | kEnableBit)}});
}

bool WaveShaping::Disable(std::uint16_t word0, std::uint16_t control) {
    // Word 1 is not sent, and the caller's other control bits are kept: 0x0007 goes out as 0x0005.
    return p_->Write("Disable",
                     {{kWord0, word0}, {kControl, static_cast<uint16_t>(control & ~kEnableBit)}});
}

}  // namespace Nyx
