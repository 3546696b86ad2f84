// The controller's sequence queue and sequence playback.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "nyx/Export.h"

namespace Nyx {

class IEventHandler;
class ImageSequence;
class NyxSystem;

/// Event numbers of a sequence manager. The interrupt events (0-3) are raised on the
/// connection's parser thread, `SequenceRecord` on the caller's; an end of playback that no
/// interrupt reported is raised on the manager's own thread. `SequenceStart` and
/// `SequenceRecord` come in the int-and-bytes form of `IEventHandler::EventAction`, the others
/// in the int form.
namespace SequenceEvent {
enum Event : int {
    SequenceStart = 0,  ///< int 0 and bytes: the controller's report bytes
    /// int: the controller's value; 0 for an end of playback that no interrupt reported (the
    /// controller's status showed it); -1 when the connection went before the end was seen.
    SequenceFinished = 1,
    SequenceError = 2,   ///< int: the controller's error code
    ToneEntry = 3,       ///< int: the controller's value (the tone entry's index)
    SequenceRecord = 4,  ///< int and bytes: the record's 32-bit value, and its 16 UUID bytes
};
}  // namespace SequenceEvent

/// Reads and edits the controller's sequence queue and starts, stops, pauses and resumes the
/// playback of the sequences stored in it (see `SequenceDownload`). Sequences are named by
/// their UUID. The queue, the sequence playing and the paused state live in the controller.
///
/// A handler subscribed to an interrupt event keeps that interrupt enabled in the controller
/// for as long as any handler on the connection needs it. From a successful `StartQueue` until
/// the end of playback the controller's status is also read every few seconds (not while
/// paused), so that an end whose interrupt never arrives is still reported, once. What the
/// manager needs of the system's descriptions is read once, at construction; the system is
/// borrowed and must outlive the manager.
class NYX_API SequenceManager {
  public:
    struct PlayConfiguration {
        /// 1 plays from the external clock.
        int ClockSource = 0;
        /// 0 to 3; other values select none.
        int TriggerMode = 3;
        int PolarityA = 0;
        int PolarityB = 0;
    };

    explicit SequenceManager(NyxSystem& system);
    ~SequenceManager();
    SequenceManager(const SequenceManager&) = delete;
    SequenceManager& operator=(const SequenceManager&) = delete;

    /// Starts playing the queue; true only when the controller accepted the start.
    /// `startMode` 1 and 2 select the controller's other start forms.
    bool StartQueue(const PlayConfiguration& config, int startMode = 0);
    void PlayRequest1();
    /// 1 stops at once, anything else after the entry that is playing.
    bool Stop(int mode = 0);
    /// Stops at the end of the sequence that is playing.
    bool StopAtEnd();
    /// 1 pauses at once, anything else after the entry that is playing.
    bool Pause(int mode = 0);
    bool Resume();

    /// The queue's length; 0xFFFF when the controller is not valid, 0 when it did not answer
    /// in good order.
    uint16_t GetQueueCount();
    bool GetQueueEntry(uint16_t index, std::array<uint8_t, 16>& uuid);
    bool ClearQueue();
    bool SequenceRequest4(const ImageSequence& sequence);
    bool SequenceRequest4(const std::array<uint8_t, 16>& uuid);

    /// The sequence forms change the sequence's termination first, whether or not the request
    /// can then be sent.
    bool UpdateTermination(ImageSequence& sequence, uint8_t action, int value);
    /// False, the sequence unchanged, for a null target.
    bool UpdateTermination(ImageSequence& sequence, uint8_t action, const ImageSequence* target);
    bool UpdateTermination(const std::array<uint8_t, 16>& uuid, uint8_t action, int value);
    bool UpdateTermination(const std::array<uint8_t, 16>& uuid, uint8_t action,
                           const std::array<uint8_t, 16>& target);
    bool SequenceRequest9(const ImageSequence& first, const ImageSequence& second);
    bool SequenceRequest10(const ImageSequence& sequence);
    /// Reads the controller's play record and raises it as `SequenceRecord`.
    bool ReadSequenceRecord();

    /// A handler must not subscribe or unsubscribe on this manager from within its handler.
    void Subscribe(int event, IEventHandler* handler);
    void Unsubscribe(int event, IEventHandler* handler);

    PlayConfiguration Configuration;

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
