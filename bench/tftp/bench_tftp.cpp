// Throughput of a 4 MiB write and read against tftpd-hpa on loopback, our client and Debian's
// tftp-hpa client taking turns in the same iterations so both see the same machine state. The
// "ratio" counter is our throughput over theirs; the goal is at least 0.8. Their time includes
// starting the tftp process, a few milliseconds against a transfer of hundreds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <boost/container/deque.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "TftpHpaClient.h"
#include "TftpdServer.h"
#include "connection/TFTPClient.h"

namespace {

constexpr size_t kSize = 4 * 1024 * 1024;
using Clock = std::chrono::steady_clock;

NyxTest::TftpdServer& Server() {
    static NyxTest::TftpdServer server;
    return server;
}

// A folder of the benchmark's own for tftp-hpa's local files, away from the served one; removed
// at exit.
struct ScratchDir {
    ScratchDir() {
        char tmpl[] = "/tmp/nyx-tftp-bench-XXXXXX";
        if (::mkdtemp(tmpl) != nullptr) path = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

const std::filesystem::path& LocalDir() {
    static const ScratchDir dir;
    return dir.path;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// tftp-hpa exits 0 even when the transfer failed, so the benchmarks check the file it produced.
bool Ready(benchmark::State& state) {
    if (!Server().Running() || LocalDir().empty()) {
        state.SkipWithError("in.tftpd did not start");
        return false;
    }
    if (!std::filesystem::exists(NyxTest::kTftpHpa)) {
        state.SkipWithError("tftp-hpa is not installed");
        return false;
    }
    return true;
}

void Report(benchmark::State& state, double ours, double theirs) {
    const double mib =
        static_cast<double>(kSize) * static_cast<double>(state.iterations()) / (1024.0 * 1024.0);
    state.SetBytesProcessed(static_cast<int64_t>(kSize) * state.iterations());
    state.counters["ours_MiBps"] = mib / ours;
    state.counters["tftp_hpa_MiBps"] = mib / theirs;
    state.counters["ratio"] =
        theirs / ours;  // same bytes, so the time ratio is the throughput ratio
}

void BM_Tftp4MiBPut(benchmark::State& state) {
    if (!Ready(state)) return;
    const auto bytes = NyxTest::Pattern(kSize, 11);
    const boost::container::deque<uint8_t> data(bytes.begin(), bytes.end());
    const auto local = LocalDir() / "put.bin";
    NyxTest::WriteFile(local, bytes);
    double ours = 0, theirs = 0;
    int n = 0;
    for (auto _ : state) {
        const std::string mine = "ours-put-" + std::to_string(n),
                          hpa = "hpa-put-" + std::to_string(n);
        ++n;
        const auto t0 = Clock::now();
        Nyx::TFTPClient client(NyxTest::Loopback(0), Server().Port());
        const bool ok = client.Put(data, mine.c_str());
        const double t = Seconds(Clock::now() - t0);
        state.SetIterationTime(t);
        ours += t;
        const double h = NyxTest::RunTftpHpa(Server().Port(), "put", local.string(), hpa);
        theirs += h;

        state.PauseTiming();
        const bool oursGood = ok && NyxTest::ReadFile(Server().Dir() / mine) == bytes;
        const bool theirsGood = h >= 0 && NyxTest::ReadFile(Server().Dir() / hpa) == bytes;
        std::filesystem::remove(Server().Dir() / mine);
        std::filesystem::remove(Server().Dir() / hpa);
        state.ResumeTiming();
        if (!oursGood || !theirsGood) {
            state.SkipWithError(!oursGood ? "our put did not store the file"
                                          : "tftp-hpa put did not store the file");
            return;
        }
    }
    Report(state, ours, theirs);
}

void BM_Tftp4MiBGet(benchmark::State& state) {
    if (!Ready(state)) return;
    const auto bytes = NyxTest::Pattern(kSize, 12);
    NyxTest::WriteFile(Server().Dir() / "get.bin", bytes);
    const auto local = LocalDir() / "got.bin";
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        boost::container::deque<uint8_t> buffer;
        const auto t0 = Clock::now();
        Nyx::TFTPClient client(NyxTest::Loopback(0), Server().Port());
        const bool ok = client.Get("get.bin", buffer, kSize);
        const double t = Seconds(Clock::now() - t0);
        state.SetIterationTime(t);
        ours += t;
        std::filesystem::remove(local);
        const double h = NyxTest::RunTftpHpa(Server().Port(), "get", "get.bin", local.string());
        theirs += h;

        state.PauseTiming();
        const bool oursGood =
            ok && std::equal(buffer.begin(), buffer.end(), bytes.begin(), bytes.end());
        const bool theirsGood = h >= 0 && NyxTest::ReadFile(local) == bytes;
        state.ResumeTiming();
        if (!oursGood || !theirsGood) {
            state.SkipWithError(!oursGood ? "our get returned other bytes"
                                          : "tftp-hpa get returned other bytes");
            return;
        }
    }
    Report(state, ours, theirs);
}

BENCHMARK(BM_Tftp4MiBPut)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Tftp4MiBGet)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
