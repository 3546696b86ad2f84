// FastTransfer download of a 64k-point image (30 bytes a point), start to finished event,
// beside the raw link moving the same bytes in the same iteration:
// - in-process link: the connection's own memory transfer of the packed bytes;
// - Ethernet (a unit in a network namespace, TFTP): Debian's tftp-hpa client putting the same
//   bytes to tftpd-hpa.
// "ratio" is the download's throughput over the raw link's; the goal is at least 0.8.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/log/core.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TftpdServer.h"
#include "connection/exchange/Request.h"
#include "e2e/common/Netns.h"
#include "nyx/connection/CM_ENET.h"
#include "nyx/connection/FWVersion.h"
#include "nyx/connection/NyxController.h"
#include "nyx/connection/NyxSynthesiser.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/data/Image.h"
#include "nyx/data/ImageFormat.h"
#include "nyx/data/ImageTable.h"
#include "nyx/device/FileSystemTable.h"
#include "nyx/messages/MessageEventTrigger.h"
#include "nyx/transfers/DMASupervisor.h"
#include "nyx/transfers/ImageDownload.h"
#include "TftpHpaClient.h"
#include "transfers/ImageBytes.h"
#include "unitsim/ImageTable.h"
#include "unitsim/LinkFront.h"
#include "unitsim/Unit.h"
#include "unitsim/link/LinkConnection.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
// 65,536 points; at 30 bytes each that is 1,966,080 bytes, or 1.875 MiB per download.
constexpr std::size_t kPoints = 64 * 1024;
// The in-process link's memory path moves one 64-byte block per exchange: a quick run gives it
// a smaller image so that it stays short.
constexpr std::size_t kQuickLinkPoints = 2 * 1024;
// Read by the link benchmark only; main may lower it before the benchmarks run, while the Ethernet
// one keeps kPoints.
std::size_t gLinkPoints = kPoints;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Values cycle with periods of 200, 100 and 360 points, the same on all four channels: point 250
// gets 60, 50 and 250. The last argument is the point's own index.
Nyx::Image MakeImage(std::size_t points) {
    Nyx::Image img("bench");
    for (std::size_t i = 0; i < points; ++i) {
        const Nyx::FAP f(10.0 + static_cast<double>(i % 200), static_cast<double>(i % 100),
                         static_cast<double>(i % 360));
        img.push_back(Nyx::ImagePoint(f, f, f, f, 0.5f, 0.25f, static_cast<uint32_t>(i)));
    }
    return img;
}

// Sets the system's controller and synthesiser by hand. FastTransfer has to be on for the path
// measured here, and 1 << 20 is 1,048,576, well above the 65,536 points of the larger image. Call
// it before packing or downloading, since both are given this system.
void Describe(Nyx::NyxSystem& sys) {
    Nyx::NyxController::Capabilities caps;
    caps.FastTransfer = true;
    caps.MaxImageSize = 1 << 20;
    sys.SetController(Nyx::NyxController("NyxP", "Bench controller", caps, Nyx::FWVersion(), {}));
    sys.SetSynthesiser(Nyx::NyxSynthesiser("Nyx4", "Bench synthesiser",
                                           Nyx::NyxSynthesiser::Capabilities(), Nyx::FWVersion(),
                                           {}, nullptr));
}

// Waits for the download's finishing event (or any failure).
class Outcome : public Nyx::IEventHandler {
  public:
    using IEventHandler::EventAction;
    void EventAction(void*, const int event, const int param) override {
        // A step on the way, not an end: letting it through would satisfy Wait before the bytes
        // have moved.
        if (event == Nyx::ImageDownloadEvent::TableEntryAdded) return;
        std::lock_guard<std::mutex> lk(m_);
        event_ = event;
        param_ = param;
        cv_.notify_all();
    }
    // True when the download finished with at least `bytes` moved.
    bool Wait(std::size_t bytes) {
        // An event that came before this call still counts, because the predicate looks at event_
        // first. After 120 s without one, event_ is still -1 and the result is false, the same as
        // for a failure event.
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait_for(lk, 120s, [this] { return event_ >= 0; });
        return event_ == Nyx::ImageDownloadEvent::DownloadFinished &&
               param_ >= static_cast<int>(bytes);
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    // Means no event yet; the events subscribed to start at 0, so the value cannot clash with one.
    int event_ = -1;
    int param_ = 0;
};

// One download on a fresh controller table; the elapsed time, negative on failure.
double TimedDownload(Nyx::NyxSystem& sys, Nyx::Sim::Unit& unit, const Nyx::Image& image,
                     std::size_t bytes) {
    Nyx::Sim::SetImageTable(unit, {});
    Describe(sys);
    Nyx::ImageDownload download(sys, image);
    Outcome outcome;
    // Subscribed before the start, so that an event raised during StartDownload is not missed.
    for (int e = 0; e < 7; ++e) download.Subscribe(e, &outcome);
    const auto t0 = Clock::now();
    // A refused start skips the wait, which would otherwise last the full 120 s if no event came.
    const bool ok = download.StartDownload() && outcome.Wait(bytes);
    const double t = Seconds(Clock::now() - t0);
    // The outcome is a local destroyed before the download, so it must be taken off every event
    // first.
    for (int e = 0; e < 7; ++e) download.Unsubscribe(e, &outcome);
    return ok ? t : -1;
}

// Gives the image's bytes as formatted for this system. Their count is what the download must
// report as moved, and the bytes themselves are what the raw link carries.
std::vector<uint8_t> Packed(Nyx::NyxSystem& sys, const Nyx::Image& image) {
    Nyx::ByteDeque b;
    Nyx::FormatImageBuffer(image, sys, b, Nyx::ImageFormat(sys));
    return std::vector<uint8_t>(b.begin(), b.end());
}

// The times are sums over all passes, so the byte count is multiplied by the iterations to match.
// With 2.0 s for the download and 1.8 s for the raw link, the ratio is 0.9. Both times must be
// above zero.
void Report(benchmark::State& state, std::size_t bytes, double ours, double raw) {
    const double mib =
        static_cast<double>(bytes) * static_cast<double>(state.iterations()) / (1024.0 * 1024.0);
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
    state.counters["download_MiBps"] = mib / ours;
    state.counters["raw_MiBps"] = mib / raw;
    state.counters["ratio"] = raw / ours;  // same bytes: the time ratio is the throughput ratio
}

void BM_ImageDownloadLink(benchmark::State& state) {
    boost::log::core::get()->set_logging_enabled(false);
    Nyx::Sim::Unit unit;
    Nyx::Sim::LinkFront front(unit);
    Nyx::Sim::LinkConnection cm(front);
    cm.SetTimeouts(500, 2000, 30000, 0);
    cm.Connect("link");
    Nyx::NyxSystem sys(&cm, "link");
    Describe(sys);
    const Nyx::Image image = MakeImage(gLinkPoints);
    const std::vector<uint8_t> packed = Packed(sys, image);
    state.counters["points"] = static_cast<double>(gLinkPoints);
    double ours = 0, raw = 0;
    for (auto _ : state) {
        // The download goes first and the raw transfer follows even if it failed; both results are
        // checked together further down.
        const double t = TimedDownload(sys, unit, image, packed.size());
        // The raw link: an entry for the bytes, then the connection's transfer alone.
        Nyx::Sim::SetImageTable(unit, {});
        std::vector<uint8_t> add(16, 0x5A);
        for (uint32_t v :
             {static_cast<uint32_t>(packed.size()), static_cast<uint32_t>(gLinkPoints), 0u}) {
            const auto b = Nyx::ToBytes<uint32_t>(v);
            add.insert(add.end(), b.begin(), b.end());
        }
        // The entry holds 16 + 3 * 4 = 28 bytes by now; 16 spaces bring it to 44.
        add.resize(44, ' ');
        // The reply decides where the raw bytes go: its payload holds the address, and the ADDR of
        // its header is handed to MemoryDownload as well.
        const auto reply = cm.SendMsgBlocking(
            Nyx::WriteRequest(Nyx::FunctionCode::ImageTable, 0, add, Nyx::ImageTableContext::Add));
        const auto address =
            Nyx::FromBytes<uint32_t>(reply.GetPayload<std::vector<unsigned char>>());
        // Copied before the clock starts, so that filling the deque does not count as transfer
        // time.
        Nyx::ByteDeque bytes(packed.begin(), packed.end());
        Nyx::DMASupervisor sup;
        // The supervisor lives for one pass only: it is subscribed before the transfer starts and
        // unsubscribed before the check that may leave the function.
        cm.MessageEventSubscribe(Nyx::MessageEvent::TransferComplete, &sup);
        cm.MessageEventSubscribe(Nyx::MessageEvent::TransferError, &sup);
        const auto t0 = Clock::now();
        const bool started = cm.MemoryDownload(bytes, address, reply.GetHeader().ADDR, {});
        const bool ended = started && sup.Wait(&cm, 120s);
        const double r = Seconds(Clock::now() - t0);
        cm.MessageEventUnsubscribe(Nyx::MessageEvent::TransferComplete, &sup);
        cm.MessageEventUnsubscribe(Nyx::MessageEvent::TransferError, &sup);
        if (t < 0 || !ended || sup.Failed()) {
            state.SkipWithError(t < 0 ? "the download did not finish" : "the raw transfer failed");
            return;
        }
        // Only the download is reported as the benchmark's time; the raw link's time shows up in
        // the counters alone.
        state.SetIterationTime(t);
        ours += t;
        raw += r;
    }
    Report(state, packed.size(), ours, raw);
}

void BM_ImageDownloadEthernet(benchmark::State& state) {
    boost::log::core::get()->set_logging_enabled(false);
    // Each missing requirement ends the benchmark with its own message before the loop, so a
    // machine without the network set-up gets a reason instead of figures.
    if (!Nyx::Testing::NetnsSkipReason().empty()) {
        state.SkipWithError(Nyx::Testing::NetnsSkipReason().c_str());
        return;
    }
    Nyx::Testing::NetnsLayout layout;
    if (!layout.Read()) {
        state.SkipWithError("no unit namespace");
        return;
    }
    if (!std::filesystem::exists(NyxTest::kTftpHpa)) {
        state.SkipWithError("tftp-hpa is not installed");
        return;
    }
    NyxTest::TftpdServer server;
    if (!server.Running()) {
        state.SkipWithError("in.tftpd did not start");
        return;
    }
    Nyx::Testing::SimUnit sim(layout.namespaces[0], layout.addresses[0], "NyxE1", {});
    Nyx::CM_ENET cm;
    cm.SetTimeouts(500, 2000, 30000, 300);
    cm.Discover(Nyx::TrackedList<std::string>());
    cm.Connect("NyxE1");
    if (!cm.IsOpen()) {
        state.SkipWithError("could not connect to the unit");
        return;
    }
    Nyx::NyxSystem sys(&cm, "NyxE1");
    Describe(sys);
    const Nyx::Image image = MakeImage(kPoints);
    const std::vector<uint8_t> packed = Packed(sys, image);
    // Kept beside the server's directory, not in it, so that the put really has to carry the bytes
    // there. It is written once and serves every pass.
    const std::filesystem::path local = server.Dir().parent_path() / "nyx-bench-image.bin";
    NyxTest::WriteFile(local, packed);
    double ours = 0, raw = 0;
    int n = 0;
    for (auto _ : state) {
        const double t = TimedDownload(sys, *sim.unit, image, packed.size());
        // A new name for each pass, hpa-0 and then hpa-1, so no put meets a file of an earlier
        // one.
        const std::string remote = "hpa-" + std::to_string(n++);
        const double r = NyxTest::RunTftpHpa(server.Port(), "put", local.string(), remote);
        // The client's time counts only if the file that arrived equals the packed bytes. The
        // comparison runs after the time was taken, so it adds nothing to it.
        const bool rawGood = r >= 0 && NyxTest::ReadFile(server.Dir() / remote) == packed;
        std::filesystem::remove(server.Dir() / remote);
        if (t < 0 || !rawGood) {
            state.SkipWithError(t < 0 ? "the download did not finish" : "tftp-hpa put failed");
            // Leaves the loop rather than the function, so that the local file is still removed
            // below.
            break;
        }
        state.SetIterationTime(t);
        ours += t;
        raw += r;
    }
    std::filesystem::remove(local);
    // If the first pass failed, both sums are still 0 and Report would divide by them.
    if (ours > 0) Report(state, packed.size(), ours, raw);
}

// Manual time makes the library use the value given to SetIterationTime instead of its own clock,
// which would include the raw transfer. The fixed count keeps it from repeating these long passes.
BENCHMARK(BM_ImageDownloadLink)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ImageDownloadEthernet)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    Nyx::Testing::EnterNetns(argc, argv, NYX_NETNS_RUN, 1);
    // The flag's presence marks a quick run, whatever its value. The scan must come before
    // Initialize, which removes the flags it recognises from argv.
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--benchmark_min_time", 0) == 0)
            gLinkPoints = kQuickLinkPoints;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
