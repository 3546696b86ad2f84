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
    /// An empty image, modified now, with the default clock settings and description.
    explicit Image(const std::string& name = "[no name]");
    /// `count` copies of the point.
    Image(std::size_t count, const ImagePoint& point, const std::string& name = "[no name]");
    /// `count` copies of the point, played at the given internal clock rate.
    Image(std::size_t count, const ImagePoint& point, const Frequency& intOsc,
          const std::string& name = "[no name]");
    /// `count` copies of the point, with the given external clock divider.
    Image(std::size_t count, const ImagePoint& point, int clkDiv,
          const std::string& name = "[no name]");
    /// The points of the range, in order.
    Image(const_iterator first, const_iterator last, const std::string& name = "[no name]");
    /// The points of the range, played at the given internal clock rate.
    Image(const_iterator first, const_iterator last, const Frequency& intOsc,
          const std::string& name = "[no name]");
    /// The points of the range, with the given external clock divider.
    Image(const_iterator first, const_iterator last, int clkDiv,
          const std::string& name = "[no name]");
    /// Deep copy: points, UUID, name, time, clock settings and description.
    Image(const Image& other);
    Image& operator=(const Image& other);
    ~Image();

    /// Appends a copy of the point.
    void AddPoint(const ImagePoint& point);
    /// Inserts before `pos`; returns the position of the new point.
    iterator Insert(const_iterator pos, const ImagePoint& point);
    /// Inserts `count` copies of the point before `pos`.
    void Insert(const_iterator pos, std::size_t count, const ImagePoint& point);
    /// Inserts copies of the range before `pos`; the range may come from this image.
    void Insert(const_iterator pos, const_iterator first, const_iterator last);
    /// Removes the point at `pos`; returns the position after it.
    iterator Erase(const_iterator pos);
    /// Removes the points of the range; returns the position after them.
    iterator Erase(const_iterator first, const_iterator last);
    /// Removes every point.
    void Clear();
    /// The number of points.
    std::size_t Size() const;

    /// Point rate when played from the controller's internal clock (default 100 kHz).
    void SetIntOsc(const Frequency& frequency);
    /// Point rate on the internal clock.
    const Frequency& GetIntOsc() const;
    /// Divider of an external clock when played from one (default 1).
    void SetClkDiv(int divide);
    /// Divider of an external clock.
    int GetClkDiv() const;
    /// Free text (default "image").
    std::string& Description();
    /// Free text, read only.
    const std::string& Description() const;

  private:
    iterator Mutable(const_iterator pos);

    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
