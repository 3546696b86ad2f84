// Filling, resampling and reading compensation tables of the synthesiser's default depth.
#include <benchmark/benchmark.h>

#include <boost/log/core.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "nyx/data/CompensationTable.h"
#include "nyx/data/CompensationTableExporter.h"

namespace {

using namespace Nyx;

// A namespace-scope initialiser has to be an expression: the comma operator switches logging off
// while the globals are set up, then yields true.
const bool kLogOff = (boost::log::core::get()->set_logging_enabled(false), true);

// The points lie 25 MHz apart, from 20 MHz at i = 0 to 245 MHz at i = 9, which keeps them inside
// the 0 to 250 MHz range of the tables built below. One style is set for all three features.
CompensationFunction TenPoints(CompensationFunction::InterpolationStyle style) {
    CompensationFunction f;
    for (int i = 0; i < 10; ++i) {
        f.push_back(CompensationPointSpecification(
            CompensationPoint(Percent(50 + i), Degrees(i * 36.0), 1u << i, i / 10.0),
            MHz(20.0 + 25.0 * i)));
    }
    for (auto feature : {CompensationFeature::AMPLITUDE, CompensationFeature::PHASE,
                         CompensationFeature::SYNC_ANLG}) {
        f.SetStyle(feature, style);
    }
    return f;
}

void ApplyFunction(benchmark::State& state) {
    const auto style = static_cast<CompensationFunction::InterpolationStyle>(state.range(0));
    const CompensationFunction f = TenPoints(style);
    CompensationTable t;
    // The table is kept between passes, so each COMBINE after the first works on a table that is
    // already filled. ClobberMemory makes the compiler treat the table's writes as needed.
    for (auto _ : state) {
        t.ApplyFunction(f, CompensationTable::COMBINE);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(t.Size()));
}
BENCHMARK(ApplyFunction)->Arg(CompensationFunction::LINEAR)->Arg(CompensationFunction::SPLINE);

void Resample4096To1024(benchmark::State& state) {
    CompensationTable source;
    source.ApplyFunction(TenPoints(CompensationFunction::LINEAR));
    // The source is filled once outside the loop, so only building the smaller table from it is
    // timed.
    for (auto _ : state) {
        CompensationTable t(10, MHz(0), MHz(250), source);
        benchmark::DoNotOptimize(t.Size());
    }
}
BENCHMARK(Resample4096To1024);

void ExportAndRead(benchmark::State& state) {
    CompensationTable source;
    source.ApplyFunction(TenPoints(CompensationFunction::LINEAR));
    const std::string path =
        std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/nyx-bench.lut";
    CompensationTableExporter exporter(source);
    // Times the write and the read back together; the path is the same in every pass, so one
    // remove after the loop is enough.
    for (auto _ : state) {
        exporter.ExportGlobalLUT(path);
        CompensationTable t(12, MHz(0), MHz(250), path, RFChannel());
        benchmark::DoNotOptimize(t.Size());
    }
    std::remove(path.c_str());
}
BENCHMARK(ExportAndRead);

}  // namespace
