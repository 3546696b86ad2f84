// Downloads an image into the first unit found, verifies it by reading it back, and plays it
// once. Every wait is bounded: an operation that reports neither success nor failure in time
// counts as failed.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <map>
#include <vector>

#include "nyx/connection/ConnectionList.h"
#include "nyx/data/Image.h"
#include "nyx/data/ImagePoint.h"
#include "nyx/messages/IEventHandler.h"
#include "nyx/transfers/ImageDownload.h"
#include "nyx/transfers/ImagePlayer.h"

namespace {

// Records which events arrived. The kit calls EventAction on its own threads (each operation's
// header says which) and, for the player's PlaybackStarted, on the thread inside Play; two of
// them may run at once, so the record is guarded. A handler may call the kit too; this one only
// records and wakes the waiting thread.
class Events : public Nyx::IEventHandler {
  public:
    // The image download and player raise every event in the int form.
    using Nyx::IEventHandler::EventAction;
    void EventAction(void*, const int event, const int param) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_[event] = param;
        }
        arrived_.notify_all();
    }

    // The first of these events to arrive within the time, or -1.
    int WaitFor(std::initializer_list<int> events, std::chrono::seconds within) {
        std::unique_lock<std::mutex> lock(mutex_);
        int found = -1;
        arrived_.wait_for(lock, within, [&] {
            for (int e : events)
                if (seen_.count(e) != 0) found = e;
            return found != -1;
        });
        return found;
    }

    // The parameter the event last came with (call after WaitFor has seen it).
    int Param(int event) {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_[event];
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::map<int, int> seen_;
};

bool DownloadAndVerify(Nyx::NyxSystem& system, const Nyx::Image& image) {
    using E = Nyx::ImageDownloadEvent::Event;
    const std::vector<int> watched = {E::DownloadFinished, E::MessageError,    E::TableAddRefused,
                                      E::TransferEmpty,    E::VerifySucceeded, E::VerifyFailed};
    Events events;
    Nyx::ImageDownload download(system, image);
    for (int e : watched) download.Subscribe(e, &events);

    bool ok = false;
    if (!download.StartDownload()) {
        std::printf("the download did not start\n");
    } else if (events.WaitFor(
                   {E::DownloadFinished, E::MessageError, E::TableAddRefused, E::TransferEmpty},
                   std::chrono::seconds(30)) != E::DownloadFinished) {
        std::printf("the download failed or did not end\n");
    } else if (!download.StartVerify()) {
        std::printf("the verification did not start\n");
    } else {
        const int verdict =
            events.WaitFor({E::VerifySucceeded, E::VerifyFailed}, std::chrono::seconds(30));
        ok = verdict == E::VerifySucceeded;
        if (verdict == -1) std::printf("the verification did not end\n");
        for (int at = download.GetVerifyError(); at != -1; at = download.GetVerifyError())
            std::printf("the image differs around %d\n", at);
    }
    // A handler leaves every trigger before it is destroyed.
    for (int e : watched) download.Unsubscribe(e, &events);
    return ok;
}

bool PlayOnce(Nyx::NyxSystem& system, const Nyx::Image& image) {
    using E = Nyx::ImagePlayerEvent::Event;
    Events events;
    Nyx::ImagePlayer player(system, image);
    player.Subscribe(E::PlaybackFinished, &events);
    bool ok = false;
    if (!player.Play(0)) {
        std::printf("playback did not start\n");
    } else if (events.WaitFor({E::PlaybackFinished}, std::chrono::seconds(30)) == -1) {
        std::printf("playback did not end in time; stopping it\n");
        player.Stop(1);
    } else if (events.Param(E::PlaybackFinished) != 0) {
        // -1: the connection went before the controller said the playback had ended.
        std::printf("the connection was lost during playback\n");
    } else {
        ok = true;
    }
    player.Unsubscribe(E::PlaybackFinished, &events);
    return ok;
}

}  // namespace

int main() {
    try {
        Nyx::ConnectionList list;
        std::vector<Nyx::NyxSystem> systems = list.Scan();
        if (systems.empty()) {
            std::printf("no unit found\n");
            return 1;
        }
        Nyx::NyxSystem& system = systems.front();
        system.Connect();
        if (!system.IsOpen() || !system.GetController().IsValid()) {
            std::printf("%s has no controller that could be opened\n", system.GetPort().c_str());
            return 1;
        }

        // A 200-point ramp on all four channels, clocked at 10 kHz.
        Nyx::Image image("ramp");
        for (int i = 0; i < 200; ++i)
            image.AddPoint(Nyx::ImagePoint(Nyx::FAP(70.0 + i * 0.1, 50.0, 0.0)));
        image.SetIntOsc(Nyx::kHz(10.0));

        const bool stored = DownloadAndVerify(system, image);
        std::printf("download and verification: %s\n", stored ? "done" : "FAILED");
        const bool played = stored && PlayOnce(system, image);
        if (stored) std::printf("playback: %s\n", played ? "done" : "FAILED");
        system.Disconnect();
        return played ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "download_verify_play: %s\n", e.what());
        return 1;
    }
}
