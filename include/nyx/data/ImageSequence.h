// A sequence: the steps the controller plays in order and what it does at the end.
#pragma once

#include <cstdint>
#include <memory>

#include "nyx/Export.h"
#include "nyx/data/SequenceEntry.h"
#include "nyx/types/TrackedList.h"

namespace Nyx {

/// The steps of one sequence in playing order, with its termination: an action code of the
/// controller's, a value that goes with it (an entry index, for instance) and, for actions that
/// continue with another sequence, that sequence.
///
/// The entries are shared: a copied sequence holds the same entry objects. The target sequence
/// is borrowed, not owned: whoever sets it keeps it alive while this sequence refers to it.
/// Changing the list renews the sequence's UUID (TrackedList); the termination does not.
class NYX_API ImageSequence : public TrackedList<std::shared_ptr<SequenceEntry>> {
  public:
    /// Named "[no name]", stamped now, action 0, value 0, no target.
    ImageSequence();
    /// Empty, with the termination action and value, no target.
    ImageSequence(std::uint8_t action, int value);
    /// Empty, with the termination action and (borrowed) target, value 0.
    ImageSequence(std::uint8_t action, const ImageSequence* target);
    /// Shares the entries; copies termination, UUID, name and time.
    ImageSequence(const ImageSequence& other);
    ImageSequence& operator=(const ImageSequence& other);
    ~ImageSequence();

    /// Sets action and value and forgets the target.
    void OnTermination(std::uint8_t action, int value);
    /// Sets action and target; the value becomes 0.
    void OnTermination(std::uint8_t action, const ImageSequence* target);

    /// The termination's action code.
    std::uint8_t& GetTerminationAction();
    const std::uint8_t& GetTerminationAction() const;
    /// The value that goes with the action.
    int& GetTerminationValue();
    const int& GetTerminationValue() const;
    /// Null when no target is set.
    const ImageSequence* GetTerminationTarget() const;

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
