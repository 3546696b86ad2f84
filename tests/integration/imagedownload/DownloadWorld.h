#pragma once
// A unit on the in-process link, a system described as a test chooses, an image and its
// download, with the download's events recorded.

#include <array>
#include <memory>
#include <vector>

#include "imagedownload/DownloadEvents.h"
#include "nyx/data/Image.h"
#include "nyx/transfers/ImageDownload.h"
#include "playback/PlaybackWorld.h"
#include "transfers/ImageBytes.h"
#include "unitsim/Memory.h"
#include "unitsim/MemoryBlocks.h"

namespace Nyx::Testing {

class DownloadWorld : public PlaybackWorld {
  protected:
    void TearDown() override {
        events.Detach();
        download.reset();
        PlaybackWorld::TearDown();
    }

    // Builds the download of the image on the system as it is described now.
    ImageDownload& Start(const Image& img) {
        events.Detach();
        events.Clear();
        download.reset();
        // A copy that outlives the download, whatever the test does with its own; asking first
        // settles the UUID of a freshly built image, so that both carry the same one.
        img.GetUUID();
        image_ = std::make_unique<Image>(img);
        download = std::make_unique<ImageDownload>(sys, *image_);
        events.Attach(*download);
        return *download;
    }

    // A controller with or without FastTransfer; the unit's log from here on.
    void UseController(bool fastTransfer) {
        ControllerModel c;
        c.fastTransfer = fastTransfer;
        Describe(c);
        unit.Log().Clear();
    }

    static std::array<uint8_t, 16> UuidArray(const Sim::Uuid& u) {
        std::array<uint8_t, 16> out{};
        std::copy(u.begin(), u.end(), out.begin());
        return out;
    }

    std::unique_ptr<Image> image_;
    std::unique_ptr<ImageDownload> download;
    DownloadEvents events;
};

}  // namespace Nyx::Testing
