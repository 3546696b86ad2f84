// CRC-16 throughput against Boost's table-driven CRC, and frame build + parse rates.
#include <benchmark/benchmark.h>

#include <boost/crc.hpp>
#include <boost/log/core.hpp>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "messages/Crc16.h"
#include "nyx/messages/DeviceReport.h"
#include "nyx/messages/HostReport.h"

namespace {

using BoostCrc = boost::crc_optimal<16, 0x8005, 0, 0, false, false>;

const std::vector<uint8_t>& Buffer() {
    static const std::vector<uint8_t> buf = [] {
        std::vector<uint8_t> b(64 * 1024);
        std::mt19937 rng(1);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        return b;
    }();
    return buf;
}

void BM_Crc16_Nyx(benchmark::State& state) {
    const auto& buf = Buffer();
    for (auto _ : state) benchmark::DoNotOptimize(Nyx::Crc16::Of(buf.data(), buf.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_Crc16_Nyx);

void BM_Crc16_NyxBytewise(benchmark::State& state) {
    const auto& buf = Buffer();
    for (auto _ : state) benchmark::DoNotOptimize(Nyx::Crc16::OfBytewise(buf.data(), buf.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_Crc16_NyxBytewise);

void BM_Crc16_Boost(benchmark::State& state) {
    const auto& buf = Buffer();
    for (auto _ : state) {
        BoostCrc crc;
        crc.process_bytes(buf.data(), buf.size());
        benchmark::DoNotOptimize(crc.checksum());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_Crc16_Boost);

// Both CRCs timed alternately in one loop, so the ratio is not skewed by frequency drift between
// separate benchmarks. "boost_over_nyx" >= 1 means ours is at least as fast.
void BM_Crc16_Ratio(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto& buf = Buffer();
    Clock::duration ours{}, theirs{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(Nyx::Crc16::Of(buf.data(), buf.size()));
        auto t1 = Clock::now();
        BoostCrc crc;
        crc.process_bytes(buf.data(), buf.size());
        benchmark::DoNotOptimize(crc.checksum());
        auto t2 = Clock::now();
        ours += t1 - t0;
        theirs += t2 - t1;
    }
    if (ours.count() > 0) {
        state.counters["boost_over_nyx"] =
            static_cast<double>(theirs.count()) / static_cast<double>(ours.count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size() * 2));
}
BENCHMARK(BM_Crc16_Ratio);

// One request built and framed, then the same bytes (as a reply) parsed byte by byte. Argument:
// the frame length, 9 (a read) or 73 (a 64-byte write).
void BM_FrameBuildParse(benchmark::State& state) {
    boost::log::core::get()->set_logging_enabled(false);
    const std::size_t payload = static_cast<std::size_t>(state.range(0)) - 9;
    const std::vector<uint8_t> data(payload, 0xA5);
    for (auto _ : state) {
        Nyx::HostReport request(18, payload ? 0x00 : 0x80, 0x40);
        Nyx::ReportHeader h = request.GetHeader();
        h.ID = 0x02;  // a reply's start byte, so the parser accepts the frame
        h.HDR = 0x40;
        h.LEN = static_cast<uint16_t>(payload);
        request.SetHeader(h);
        if (payload) request.SetPayload(data);
        const std::vector<uint8_t>& frame = request.GetFrameBytes();
        Nyx::DeviceReport reply;
        for (uint8_t b : frame) reply.ParseByte(b);
        if (!Nyx::IsGoodReply(reply)) state.SkipWithError("frame did not parse");
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(BM_FrameBuildParse)->Arg(9)->Arg(73);

}  // namespace
