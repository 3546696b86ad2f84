// The code that tells the controller how an image's bytes are laid out.
#pragma once

#include "nyx/Export.h"

namespace Nyx {

class NyxSystem;

/// The image format of a unit: how many RF channels an image carries and the 16-bit code the
/// image download sends with each image. Controllers of model "NyxP" up to firmware revision 63
/// know only the legacy layout (four channels, code 0).
class NYX_API ImageFormat {
  public:
    /// Four channels, legacy or not.
    explicit ImageFormat(bool legacy);
    /// The format of the unit: legacy for an early "NyxP" controller, otherwise the synthesiser's
    /// channel count limited to 1..4.
    explicit ImageFormat(const NyxSystem& system);

    /// RF channels an image carries, 1 to 4.
    int Channels() const;
    /// Whether the controller knows only the legacy layout.
    bool IsLegacy() const;
    /// 0x8664 + (channels - 1) for the layout the kit writes; 0 when legacy.
    int Code() const;

  private:
    bool legacy_;
    int channels_;
    // The layout selectors and option flags the controller reads from the code; the kit writes
    // images in one layout only, so they never change.
    int selector1_ = 1;
    bool selector1InUse_ = true;
    int selector2_ = 2;
    bool selector2InUse_ = true;
    int selector3_ = 2;
    int selector4_ = 2;
    int selector5_ = 1;
    bool option1_ = false;
    bool option2_ = false;
    bool option3_ = false;
};

}  // namespace Nyx
