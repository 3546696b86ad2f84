// Reads the controller's image table.
#pragma once

#include "nyx/Export.h"
#include "nyx/data/ImageTable.h"

namespace Nyx {

class NyxSystem;

/// Reads the image table that the system's controller holds into a new table, without changing
/// the system. A FastTransfer controller keeps a table of the images in its memory; any other
/// controller holds one image, which the reader describes as a single entry named "solo_img".
class NYX_API ImageTableReader {
  public:
    /// The system is borrowed and must outlive the reader.
    explicit ImageTableReader(NyxSystem& system);
    ~ImageTableReader();
    /// Not copyable.
    ImageTableReader(const ImageTableReader&) = delete;
    ImageTableReader& operator=(const ImageTableReader&) = delete;

    /// The controller's table, in the controller's order. Empty when the controller description
    /// is not valid or the count (or either register) cannot be read; an entry the controller
    /// does not return whole and in good order is left out, the others keep their ids. Each
    /// such fault is logged in one line; identification then marks the table it keeps as not
    /// read whole (`NyxController::IsImageTableValid`).
    ImageTable Read();

  private:
    NyxSystem& system_;
};

}  // namespace Nyx
