// An image: the ordered points the controller plays, with the clock settings to play them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "nyx/Export.h"
#include "nyx/data/ImagePoint.h"
#include "nyx/types/TrackedDeque.h"
#include "nyx/types/ValueTypes.h"

namespace Nyx {

/// A named, ordered list of image points with its playback clock settings.
///
/// The UUID (TrackedDeque's) identifies the point data only: any change of points gives the
/// image a new UUID the next time it is asked for, while the clock settings and the
/// description leave it alone. The controller's image table recognises a downloaded image by
/// that UUID.
class NYX_API Image : public TrackedDeque<ImagePoint> {
  public:
    explicit Image(const std::string& name = "[no name]");
    Image(std::size_t count, const ImagePoint& point, const std::string& name = "[no name]");
    Image(std::size_t count, const ImagePoint& point, const Frequency& intOsc,
          const std::string& name = "[no name]");
    Image(std::size_t count, const ImagePoint& point, int clkDiv,
          const std::string& name = "[no name]");
    Image(const_iterator first, const_iterator last, const std::string& name = "[no name]");
    Image(const_iterator first, const_iterator last, const Frequency& intOsc,
          const std::string& name = "[no name]");
    Image(const_iterator first, const_iterator last, int clkDiv,
          const std::string& name = "[no name]");
    Image(const Image& other);
    Image& operator=(const Image& other);
    ~Image();

    void AddPoint(const ImagePoint& point);
    iterator Insert(const_iterator pos, const ImagePoint& point);
    void Insert(const_iterator pos, std::size_t count, const ImagePoint& point);
    void Insert(const_iterator pos, const_iterator first, const_iterator last);
    iterator Erase(const_iterator pos);
    iterator Erase(const_iterator first, const_iterator last);
    void Clear();
    std::size_t Size() const;

    /// Point rate when played from the controller's internal clock (default 100 kHz).
    void SetIntOsc(const Frequency& frequency);
    const Frequency& GetIntOsc() const;
    /// Divider of an external clock when played from one (default 1).
    void SetClkDiv(int divide);
    int GetClkDiv() const;
    /// Free text (default "image").
    std::string& Description();
    const std::string& Description() const;

  private:
    iterator Mutable(const_iterator pos);

    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
