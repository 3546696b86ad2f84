#pragma once
// Image playback as the controller runs it: the command register 53 (4 or 8 start, 1 stops at
// once, 2 stops at the end of the pass), the status register 54 whose bit 0 the controller keeps
// while an image plays (host writes to 54 change only the other bits), the progress counters in
// registers 55 (16-bit) and 66 (32-bit), and function code 22, which names the image a
// FastTransfer controller plays by its UUID (an image the table does not hold is refused). At
// every end of playback the unit raises interrupt type 0 while bit 0 of the interrupt mask is
// set.
//
// Installed on demand: it takes over function codes 17 and 22 of the unit (registers it does
// not model keep the plain register store).

#include <cstdint>
#include <memory>
#include <optional>

#include "unitsim/Codec.h"
#include "unitsim/ImageTable.h"
#include "unitsim/Unit.h"

namespace Nyx::Sim {

namespace PlaybackRegs {
constexpr uint16_t Command = 53;
constexpr uint16_t Status = 54;
constexpr uint16_t Progress = 55;
constexpr uint16_t FastProgress = 66;
constexpr int PlayFc = 22;
constexpr uint16_t EndedInterrupt = 0;
}  // namespace PlaybackRegs

class PlaybackModel {
  public:
    // Installs the model's handlers on the unit, which must outlive it.
    explicit PlaybackModel(Unit& unit);
    ~PlaybackModel();
    PlaybackModel(const PlaybackModel&) = delete;
    PlaybackModel& operator=(const PlaybackModel&) = delete;

    bool Playing() const;
    // Playbacks started so far.
    int Starts() const;
    // The image the last play request named (FastTransfer).
    std::optional<Uuid> Selected() const;
    // The progress counter the controller reports while playing.
    void SetProgress(uint32_t value);

    // Starts playing as if the host had commanded it (a controller found busy).
    void Begin();
    // Ends the playback now, as the controller does at the end of the image. Returns the
    // interrupt report the unit raises for it (empty when nothing was playing or mask bit 0 is
    // clear); the caller sends it on the unit's interrupt path.
    std::optional<Bytes> End();

  private:
    struct State;
    Unit& unit_;
    std::shared_ptr<State> state_;
};

}  // namespace Nyx::Sim
