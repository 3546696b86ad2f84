#pragma once
// The download's events as a test sees them, and images in either record layout.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/UnitOnLink.h"
#include "nyx/data/Image.h"
#include "nyx/transfers/ImageDownload.h"

namespace Nyx::Testing {

class DownloadEvents : public EventRecorder {
  public:
    void Attach(ImageDownload& d) {
        for (int e = 0; e < 7; ++e) d.Subscribe(e, this);
        download_ = &d;
    }
    void Detach() {
        if (download_ == nullptr) return;
        for (int e = 0; e < 7; ++e) download_->Unsubscribe(e, this);
        download_ = nullptr;
    }
    // The download was destroyed while attached (to hear all it raised up to its end): there
    // is nothing left to unsubscribe from.
    void Dropped() { download_ = nullptr; }
    ~DownloadEvents() override { Detach(); }
    // The events as (event, param) pairs, in arrival order.
    std::vector<std::pair<int, int>> Pairs() const {
        std::vector<std::pair<int, int>> out;
        for (const auto& e : Events()) out.emplace_back(e.event, e.param);
        return out;
    }
    bool WaitForEvent(int event) { return WaitForCount(event, 1, std::chrono::seconds(20)); }

  private:
    ImageDownload* download_ = nullptr;
};

// Points whose four channels are alike (compact) or differ in channel 4's phase (full).
inline Image MakeImage(std::size_t points, bool full, const std::string& name = "pic") {
    Image img(name);
    for (std::size_t i = 0; i < points; ++i) {
        const FAP f(10.0 + static_cast<double>(i), 50.0 + static_cast<double>(i % 40),
                    static_cast<double>(i % 360));
        ImagePoint p(f, f, f, f, 0.25f, 0.75f, static_cast<uint32_t>(i));
        if (full) p.GetFAP(RFChannel(4)).phase = Degrees(static_cast<double>((i + 7) % 360));
        img.push_back(p);
    }
    return img;
}

}  // namespace Nyx::Testing
