// The controller's image table as the system's controller description holds it.
#pragma once

#include <memory>
#include <ostream>

#include "nyx/Export.h"
#include "nyx/data/ImageTable.h"

namespace Nyx {

class NyxSystem;

/// Looks at, and erases from, the image table of the system's current controller description.
/// The viewer holds no copy: every operation works on the description the system holds at that
/// moment, and a successful Erase or Clear installs a new description (so iterators taken before
/// it are no longer valid).
class NYX_API ImageTableViewer {
  public:
    /// The system is borrowed and must outlive the viewer.
    explicit ImageTableViewer(NyxSystem& system);
    ~ImageTableViewer();
    /// Not copyable.
    ImageTableViewer(const ImageTableViewer&) = delete;
    ImageTableViewer& operator=(const ImageTableViewer&) = delete;

    /// Whether the held table was read from the controller whole (`NyxController::
    /// IsImageTableValid`): when not, the controller may hold images the table does not show.
    bool IsValid() const;
    /// The number of entries in the held table.
    int Size() const;
    /// A copy of the entry at the position; a default entry (id -1) past the end.
    ImageTableEntry operator[](unsigned index) const;
    /// Iteration over the held table; valid until the system's controller description changes.
    ImageTable::const_iterator begin() const;
    ImageTable::const_iterator end() const;

    /// Erases the entry at the position from the controller and from the description. False,
    /// without a request, on a controller without FastTransfer; false, and the description kept,
    /// when the controller does not find or will not erase the image.
    bool Erase(unsigned index);
    /// Erases the first entry holding the entry's UUID; false, without a request, when none does.
    bool Erase(ImageTableEntry entry);
    /// As `Erase(unsigned)` at the iterator's position.
    bool Erase(ImageTable::const_iterator position);
    /// Empties the table on the controller, entry by entry when the controller refuses to clear
    /// it at once (and false then, with one line, when the held table was not read whole). A
    /// failure part-way keeps the erasures made before it. False, without a request, on a
    /// controller that is not valid or has no FastTransfer. A cleared table counts as read.
    bool Clear();

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

/// One line per entry: position, id, address, points, byte length, format code, UUID and name.
NYX_API std::ostream& operator<<(std::ostream& os, const ImageTableViewer& viewer);

}  // namespace Nyx
