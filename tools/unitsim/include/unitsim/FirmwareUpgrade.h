#pragma once
// The upgrade interface both boards offer: function code 32 reaches the synthesiser's, 48 the
// controller's. Register 0 takes one-byte commands and reads back four status bytes (failed,
// done, status bits, error bits), register 1 takes data blocks and reads back the free space of
// the board's receive buffer, register 2 reads back the size of the image the board expects.
//
// The model keeps every byte a board accepted, so a test compares them with the image it sent,
// and can be told to fail part-way, to stay busy, or never to report done.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "unitsim/Codec.h"
#include "unitsim/Unit.h"

namespace Nyx::Sim {

namespace Upgrade {
constexpr int SynthesiserFc = 32;
constexpr int ControllerFc = 48;
constexpr uint16_t CommandRegister = 0;
constexpr uint16_t DataRegister = 1;
constexpr uint16_t SizeRegister = 2;
// Commands written to register 0.
constexpr uint8_t Stop = 3;
constexpr uint8_t Begin = 0;
constexpr uint8_t Continue = 2;
// Status bits (status byte 2): data are accepted while Ready is set and Busy is clear.
constexpr uint8_t Ready = 0x10;
constexpr uint8_t Busy = 0x20;
}  // namespace Upgrade

// How a board answers the stop command that ends a run (one that comes after a start or
// continue command): as any other command, or refused, with the error flag, or not at all, in
// which three cases it stays in upgrade mode.
enum class StopAnswer { Ack, Refused, Flagged, Silent };

struct UpgradeBoardConfig {
    uint32_t imageSize = 4096;
    // Receive buffer: the free space reported, emptied by the time the host polls the status.
    uint16_t bufferSize = 200;
    // Status reads that show Busy after each start or continue command (an erase in progress).
    unsigned busyPolls = 0;
    // Once this many bytes have arrived the board reports failed with failErrors, once.
    std::optional<std::size_t> failAfter;
    uint8_t failErrors = 0x08;
    // Accepts the whole image (and anything after it) without ever reporting done.
    bool neverDone = false;
    // Once this many bytes have arrived the board stays busy for good.
    std::optional<std::size_t> busyAfter;
    // The data block with this index (from 0) is answered with the error flag and not kept.
    std::optional<std::size_t> flagBlock;
    // For this long after each start or continue command the board answers its status reads
    // with the error flag and reports nothing (its state does not move on either).
    std::chrono::milliseconds flagStatusFor{0};
    StopAnswer endingStop = StopAnswer::Ack;
};

struct UpgradeBoardState {
    bool running = false;  // between a start or continue command and the stop command
    bool failed = false;
    bool done = false;
    uint8_t status = 0;
    uint8_t errors = 0;
    Bytes received;                 // every accepted data byte, in arrival order
    std::size_t blocks = 0;         // accepted data blocks
    std::size_t refusedBlocks = 0;  // data writes refused (wrong size, no room, no start)
    std::size_t ignoredBlocks = 0;  // taken but dropped: they came after failed or done
    std::size_t buffered = 0;       // bytes in the receive buffer since the last status read
    unsigned busyLeft = 0;
    bool failedOnce = false;
    std::chrono::steady_clock::time_point flagStatusUntil;
    std::size_t flaggedStatusReads = 0;
};

class UpgradeBoards {
  public:
    // Installs the handlers of function codes 32 and 48 on the unit, which keeps the model
    // alive with them; the returned pointer shares it.
    static std::shared_ptr<UpgradeBoards> Install(Unit& unit);

    void Configure(Board b, const UpgradeBoardConfig& config);
    UpgradeBoardState State(Board b) const;
    Bytes Received(Board b) const;
    // Waits until pred holds over the board's state; false when the time-out passes first.
    bool WaitFor(Board b, const std::function<bool(const UpgradeBoardState&)>& pred,
                 std::chrono::milliseconds timeout) const;

    Answer Handle(Board b, const Request& r);

  private:
    struct PerBoard {
        UpgradeBoardConfig config;
        UpgradeBoardState state;
    };
    PerBoard& Of(Board b) { return b == Board::Controller ? controller_ : synthesiser_; }
    const PerBoard& Of(Board b) const {
        return b == Board::Controller ? controller_ : synthesiser_;
    }

    mutable std::mutex m_;  // taken under the unit's lock when a request is handled
    mutable std::condition_variable cv_;
    PerBoard controller_;
    PerBoard synthesiser_;
};

}  // namespace Nyx::Sim
