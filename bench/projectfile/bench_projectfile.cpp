// Saving and loading a project that holds one image of 100k points, beside libxml2's own
// streaming parse of the same file (xmllint --stream) in the same run: the load is meant to stay
// within three times the bare parse.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/log/core.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "nyx/data/ImageProject.h"

extern char** environ;

namespace {

using namespace Nyx;
using Clock = std::chrono::steady_clock;

const bool kLogOff = (boost::log::core::get()->set_logging_enabled(false), true);
constexpr std::size_t kPoints = 100000;

std::string TempPath(const char* suffix) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/nyx-bench-" + std::to_string(::getpid()) +
           suffix;
}

void Fill(ImageProject& project) {
    Image image("sweep");
    for (std::size_t i = 0; i < kPoints; ++i) {
        const double f = 50.0 + 100.0 * static_cast<double>(i) / kPoints;
        image.AddPoint(ImagePoint(FAP(f, 80.0, i % 360), FAP(f + 1, 70.0, 0), FAP(f + 2, 60.0, 0),
                                  FAP(f + 3, 50.0, 0), 0.5f, 0.25f,
                                  static_cast<std::uint32_t>(i)));
    }
    ImageGroup group("group", 0, 0);
    group.AddImage(image);
    project.ImageGroups().push_back(group);
}

// The files every benchmark of the run shares; removed at exit.
struct Files {
    Files() : plain(TempPath(".xml")), gzip(TempPath(".xml.gz")) {
        ImageProject project;
        Fill(project);
        ok = project.Save(plain) && project.Save(gzip);
    }
    ~Files() {
        std::remove(plain.c_str());
        std::remove(gzip.c_str());
    }
    std::string plain;
    std::string gzip;
    bool ok = false;
};

const Files& SharedFiles() {
    static const Files files;
    return files;
}

const std::string& FileOf(const benchmark::State& state) {
    return state.range(0) != 0 ? SharedFiles().gzip : SharedFiles().plain;
}

// xmllint --stream --noout over the file; false when it cannot run or fails.
bool Xmllint(const std::string& path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char arg0[] = "xmllint";
    char arg1[] = "--stream";
    char arg2[] = "--noout";
    std::string file = path;
    char* argv[] = {arg0, arg1, arg2, file.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "xmllint", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void Save(benchmark::State& state) {
    ImageProject project;
    Fill(project);
    const std::string path = TempPath(state.range(0) != 0 ? "-save.gz" : "-save.xml");
    for (auto _ : state) {
        if (!project.Save(path)) state.SkipWithError("save failed");
    }
    std::remove(path.c_str());
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kPoints));
}

void Load(benchmark::State& state) {
    if (!SharedFiles().ok) state.SkipWithError("no project file");
    for (auto _ : state) {
        ImageProject project;
        if (!project.Load(FileOf(state))) state.SkipWithError("load failed");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kPoints));
}

void XmllintStream(benchmark::State& state) {
    if (!SharedFiles().ok) state.SkipWithError("no project file");
    for (auto _ : state) {
        if (!Xmllint(FileOf(state))) state.SkipWithError("xmllint --stream did not run");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kPoints));
}

// Both on the same file in every iteration; "ratio" is the load time over the bare parse's.
void LoadOverBareParse(benchmark::State& state) {
    if (!SharedFiles().ok) state.SkipWithError("no project file");
    double load = 0.0;
    double parse = 0.0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        ImageProject project;
        const bool loaded = project.Load(FileOf(state));
        const auto t1 = Clock::now();
        const bool parsed = Xmllint(FileOf(state));
        const auto t2 = Clock::now();
        if (!loaded || !parsed) state.SkipWithError("load or xmllint failed");
        load += std::chrono::duration<double>(t1 - t0).count();
        parse += std::chrono::duration<double>(t2 - t1).count();
    }
    if (parse > 0.0) state.counters["ratio"] = load / parse;
}

BENCHMARK(Save)->Arg(0)->Arg(1)->ArgName("gzip")->Unit(benchmark::kMillisecond);
BENCHMARK(Load)->Arg(0)->Arg(1)->ArgName("gzip")->Unit(benchmark::kMillisecond);
BENCHMARK(XmllintStream)->Arg(0)->Arg(1)->ArgName("gzip")->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(LoadOverBareParse)->Arg(0)->Arg(1)->ArgName("gzip")->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
