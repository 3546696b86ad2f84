// Description of a unit's controller board.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "nyx/Export.h"
#include "nyx/connection/FWVersion.h"
#include "nyx/data/ImageTable.h"  // handed out: GetImageTable
#include "nyx/types/TrackedList.h"
#include "nyx/types/ValueTypes.h"

namespace Nyx {

/// What the kit knows of a unit's controller: model and description from the hardware list,
/// capabilities, firmware version and the image table the controller holds.
///
/// A description is a value: it is changed only by building a new one and handing it to
/// NyxSystem::SetController, so copies taken earlier keep what they held.
class NYX_API NyxController {
  public:
    /// Capabilities of a controller model; the field names are the hardware list's columns.
    struct Capabilities {
        /// Synthesisers the controller drives.
        int nSynth = 1;
        /// The controller keeps an image table and takes images by memory transfer.
        bool FastTransfer = false;
        /// Largest image, in points.
        int MaxImageSize = 4096;
        /// The controller plays back while a download runs.
        bool SimultaneousPlayback = false;
        /// Highest image point rate, in Hz.
        Frequency MaxImageRate = Frequency(250.0);
        /// The controller's firmware can be upgraded over the connection.
        bool RemoteUpgrade = false;
    };

    /// An unidentified controller: model "Null", description "Invalid", not valid.
    NyxController();
    /// An identified controller (valid), whose image table was read from it.
    NyxController(const std::string& model, const std::string& description,
                  const Capabilities& caps, const FWVersion& version, const ImageTable& table);
    /// An identified controller (valid); `tableValid` says whether `table` is the one the
    /// controller holds, read from it whole (see `IsImageTableValid`).
    NyxController(const std::string& model, const std::string& description,
                  const Capabilities& caps, const FWVersion& version, const ImageTable& table,
                  bool tableValid);
    /// Copies every field; the copy is independent of the original.
    NyxController(const NyxController& other);
    NyxController& operator=(const NyxController& other);
    ~NyxController();

    /// The model's capabilities (the defaults above for an unidentified controller).
    Capabilities GetCapabilities() const;
    /// The hardware list's description of the model.
    const std::string& GetDescription() const;
    /// The hardware list's model name.
    const std::string& GetModel() const;
    /// The firmware version read from the board.
    const FWVersion& GetVersion() const;
    /// The image table as read when the unit was identified, and as the kit's image downloads
    /// and erasures changed it since. A controller without `FastTransfer` (the compact one) has
    /// no image table: it holds one image, which this describes as one entry, id 0, named
    /// "solo_img" at identification, with the controller's image-length register as its point
    /// count (the download writes the count minus one there) and its UUID register as its UUID.
    /// That entry is there also when no image was ever downloaded (with what the registers
    /// hold then, such as 0 points); after a download by this kit it is the image downloaded,
    /// with its name, UUID and point count. Empty when the registers could not be read.
    const ImageTable& GetImageTable() const;
    /// Whether the image table was read from the controller: false for an unidentified
    /// controller, and when identification could not read the table whole (the count or the
    /// registers gave no good answer: the table is then empty, whatever the controller holds;
    /// or an entry gave none: the table holds the entries that did). The kit's downloads and
    /// erasures keep it as it is; a successful `ImageTableViewer::Clear` makes it true.
    bool IsImageTableValid() const;
    /// Whether the controller was identified.
    bool IsValid() const;
    /// Idents of the connection-settings blocks the controller keeps ("CS_RS422", "CS_ETH").
    const TrackedList<std::string>& GetInterfaces() const;

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
