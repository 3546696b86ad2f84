// Reading project files beside libxml2's own streaming parse of the same file (xmllint --stream
// --noout). Each read runs in a process of its own, so that its CPU time and peak memory are the
// read's alone: the goal is a load within twice the bare parse's CPU time and a peak below the
// file's size. Two files whose sequences bind many entries show that loading follows the file's
// size. Then the largest image a unit of the catalogue holds, saved and loaded back, whose time
// and memory follow its points (a peak of about 120 bytes a point: the points themselves), and
// files that name more than a project may hold, refused at once with little memory. Last,
// saving and loading a 100k-point project under google benchmark.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <boost/log/core.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "data/ProjectFile.h"
#include "nyx/data/ImageProject.h"
#include "nyx/data/ImageSequenceEntry.h"

extern char** environ;

namespace {

using namespace Nyx;

const bool kLogOff = (boost::log::core::get()->set_logging_enabled(false), true);
constexpr std::size_t kPoints = 100000;

std::string TempPath(const std::string& suffix) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/nyx-bench-" + std::to_string(::getpid()) +
           suffix;
}

Image Sweep(const std::string& name, std::size_t points) {
    Image image(name);
    for (std::size_t i = 0; i < points; ++i) {
        const double f = 50.0 + 100.0 * static_cast<double>(i) / static_cast<double>(points);
        image.AddPoint(ImagePoint(FAP(f, 80.0, static_cast<double>(i % 360)), FAP(f + 1, 70.0, 0),
                                  FAP(f + 2, 60.0, 0), FAP(f + 3, 50.0, 0), 0.5f, 0.25f,
                                  static_cast<std::uint32_t>(i)));
    }
    return image;
}

// One group of images of the given size, each played once by the group's sequence.
bool SaveImages(const std::string& path, std::size_t images, std::size_t points) {
    ImageProject project;
    ImageGroup group("group", 0, 0);
    for (std::size_t i = 0; i < images; ++i) {
        const Image image = Sweep("image " + std::to_string(i), points);
        group.GetSequence().push_back(std::make_shared<ImageSequenceEntry>(image, 0, 1));
        group.AddImage(image);
    }
    project.ImageGroups().push_back(group);
    return project.Save(path);
}

// The first layout: one image of the given points on one channel, played by as many entries.
bool WriteFirstLayout(const std::string& path, std::size_t points, std::size_t entries) {
    std::ofstream out(path, std::ios::binary);
    out << "<ImageProject><ImageFileCount>1</ImageFileCount><ImageProjectFormat>v1.0"
           "</ImageProjectFormat><ImageFile><ImageFileName>f</ImageFileName><Created/><Modified/>"
           "<Author/><Company/><Revision/><Description/><ClockType/><TriggerType/><SequenceTable>"
           "<ArrayOfSeqEntry>";
    for (std::size_t i = 0; i < entries; ++i) {
        out << "<SeqEntry><Name>i</Name><Rpts>1</Rpts><SyncDelInt>0</SyncDelInt><IntOscInt>10"
               "</IntOscInt><ImgDelayInt>0</ImgDelayInt><ClkDiv>1</ClkDiv></SeqEntry>";
    }
    out << "</ArrayOfSeqEntry><SequenceTermination>Stop</SequenceTermination>"
           "<SequenceTerminationIndex>0</SequenceTerminationIndex></SequenceTable><ImageTable>"
           "<ImageCount>1</ImageCount><Image><ImageName>i</ImageName><ImageIndex>0</ImageIndex>"
           "<NumChannels>1</NumChannels><Description/><NumPoints>"
        << points << "</NumPoints><SyncStyle/><SyncBitsDelayed>";
    for (int b = 0; b < 12; ++b) out << "<bit" << b << ">false</bit" << b << ">";
    out << "</SyncBitsDelayed><Channel0><SyncType>NoSync</SyncType><ArrayOfImgPoint>";
    for (std::size_t i = 0; i < points; ++i) {
        out << "<imgPoint><SyncData>0</SyncData><Frequency>" << i * 1000
            << "</Frequency><Amplitude>512</Amplitude><Phase>0</Phase></imgPoint>";
    }
    out << "</ArrayOfImgPoint></Channel0></Image></ImageTable></ImageFile></ImageProject>\n";
    return static_cast<bool>(out.flush());
}

struct Usage {
    bool ok = false;
    int code = -1;           // exit code; -1 when it did not exit
    double wall = 0.0;       // seconds
    double cpu = 0.0;        // user and system seconds
    double peakBytes = 0.0;  // largest resident set
};

// Runs the program to its end, its standard output going to out; its exit status, times and
// peak memory.
Usage Run(std::vector<std::string> args, const std::string& out = "/dev/null") {
    const auto start = std::chrono::steady_clock::now();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Usage usage;
    if (rc != 0) return usage;
    int status = 0;
    struct rusage ru {};
    while (::wait4(pid, &status, 0, &ru) < 0) {
    }
    usage.wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    usage.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usage.ok = usage.code == 0;
    usage.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    usage.peakBytes = static_cast<double>(ru.ru_maxrss) * 1024.0;
    return usage;
}

// The least CPU time and the largest peak of the runs.
Usage Best(const std::vector<std::string>& args, int runs) {
    Usage best;
    for (int i = 0; i < runs; ++i) {
        const Usage u = Run(args);
        if (!u.ok) return u;
        best.cpu = i == 0 ? u.cpu : std::min(best.cpu, u.cpu);
        best.peakBytes = std::max(best.peakBytes, u.peakBytes);
        best.ok = true;
    }
    return best;
}

struct Case {
    const char* what;
    const char* suffix;
    std::function<bool(const std::string&)> make;
};

// The files compared, at a tenth of their size in a quick run.
std::vector<Case> Cases(bool quick) {
    const std::size_t k = quick ? 10 : 1;
    return {
        {quick ? "100 images of 1,000 points" : "100 images of 10,000 points", "-100-images.xml",
         [k](const std::string& p) { return SaveImages(p, 100, 10000 / k); }},
        {quick ? "1 image of 100,000 points" : "1 image of 1,000,000 points", "-1-image.xml",
         [k](const std::string& p) { return SaveImages(p, 1, 1000000 / k); }},
        {quick ? "2,000 images and entries" : "20,000 images and entries", "-entries.xml",
         [k](const std::string& p) { return SaveImages(p, 20000 / k, 0); }},
        {quick ? "first layout, 10,000 points and entries"
               : "first layout, 100,000 points and entries",
         "-first.xml",
         [k](const std::string& p) { return WriteFirstLayout(p, 100000 / k, 100000 / k); }},
    };
}

void CompareWithXmllint(bool quick) {
    const int runs = quick ? 1 : 3;
    std::printf("Reading project files, each read in a process of its own (least CPU time of %d "
                "run(s); the machine may be shared, so CPU figures are noisy)\n",
                runs);
    std::printf("%-42s %9s %9s %9s %7s %9s %9s\n", "file", "size MB", "load s", "xmllint s",
                "CPU x", "peak MB", "peak/size");
    const std::vector<Case> cases = Cases(quick);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string path = TempPath(c.suffix);
        // Made in a process of its own too: a read started from this one would count this
        // process's memory as its own.
        const std::string mode = quick ? "--make-quick" : "--make";
        struct stat st {};
        if (!Run({"/proc/self/exe", mode, std::to_string(i), path}).ok ||
            ::stat(path.c_str(), &st) != 0) {
            std::printf("%-42s could not be written\n", c.what);
            std::remove(path.c_str());
            continue;
        }
        const Usage load = Best({"/proc/self/exe", "--load", path}, runs);
        const Usage lint = Best({"xmllint", "--stream", "--noout", path}, runs);
        std::remove(path.c_str());
        const double size = static_cast<double>(st.st_size);
        if (!load.ok || !lint.ok) {
            std::printf("%-42s %s failed\n", c.what, load.ok ? "xmllint" : "the load");
            continue;
        }
        std::printf("%-42s %9.1f %9.3f %9.3f %7.2f %9.1f %9.2f\n", c.what, size / 1e6, load.cpu,
                    lint.cpu, lint.cpu > 0.0 ? load.cpu / lint.cpu : 0.0, load.peakBytes / 1e6,
                    load.peakBytes / size);
    }
    std::fflush(stdout);
}

// The peak resident memory of this process's own address space, in bytes: VmHWM. A spawned
// process's rusage peak starts at its parent's, whose address space it shared until exec.
double OwnPeakBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) * 1024.0;
    }
    return 0.0;
}

// The numbers a process printed on its standard output, in order.
std::vector<double> NumbersIn(const std::string& path) {
    std::vector<double> numbers;
    std::ifstream in(path);
    for (double v = 0.0; in >> v;) numbers.push_back(v);
    return numbers;
}

// Runs a load in a process of its own: its usage, with the peak of its own address space.
Usage MeasuredLoad(const std::string& path) {
    const std::string out = TempPath(".out");
    Usage usage = Run({"/proc/self/exe", "--load", path}, out);
    const std::vector<double> numbers = NumbersIn(out);
    std::remove(out.c_str());
    usage.peakBytes = numbers.empty() ? 0.0 : numbers[0];
    return usage;
}

// The largest image a unit of the catalogue holds, in a group of its own, saved where path says;
// prints the seconds spent building it and saving it, and the peak memory.
bool SaveLargestImage(const std::string& path) {
    const auto start = std::chrono::steady_clock::now();
    ImageProject project;
    project.ImageGroups().push_back(ImageGroup("group", 0, 0));
    ImageGroup& group = *project.ImageGroups().begin();
    group.AddImage(Image("largest"));
    Image& image = *group.begin();
    const std::size_t points = detail::kMaxProjectImagePoints;
    for (std::size_t i = 0; i < points; ++i) {
        const double f = 50.0 + 100.0 * static_cast<double>(i) / static_cast<double>(points);
        image.AddPoint(ImagePoint(FAP(f, 80.0, static_cast<double>(i % 360)), FAP(f + 1, 70.0, 0),
                                  FAP(f + 2, 60.0, 0), FAP(f + 3, 50.0, 0), 0.5f, 0.25f,
                                  static_cast<std::uint32_t>(i)));
    }
    const auto built = std::chrono::steady_clock::now();
    const bool ok = project.Save(path);
    const auto saved = std::chrono::steady_clock::now();
    std::printf("%.3f %.3f %.0f\n", std::chrono::duration<double>(built - start).count(),
                std::chrono::duration<double>(saved - built).count(), OwnPeakBytes());
    return ok;
}

void LargestImage() {
    const double points = static_cast<double>(detail::kMaxProjectImagePoints);
    std::printf("\nThe largest image a unit of the catalogue holds (%.0f points), saved as plain "
                "XML and loaded back, each in a process of its own\n",
                points);
    const std::string path = TempPath("-largest.xml");
    const std::string out = TempPath(".out");
    const Usage save = Run({"/proc/self/exe", "--save-largest", path}, out);
    const std::vector<double> numbers = NumbersIn(out);
    std::remove(out.c_str());
    struct stat st {};
    if (!save.ok || numbers.size() != 3 || ::stat(path.c_str(), &st) != 0) {
        std::printf("the save failed\n");
        std::remove(path.c_str());
        return;
    }
    const Usage load = MeasuredLoad(path);
    std::remove(path.c_str());
    std::printf("%-28s %9s %9s %9s %13s\n", "step", "wall s", "CPU s", "peak MB", "peak B/point");
    std::printf("%-28s %9.1f\n", "build the image", numbers[0]);
    std::printf("%-28s %9.1f\n", "save it", numbers[1]);
    std::printf("%-28s %9.1f %9.1f %9.1f %13.1f\n", "both, in one process", save.wall, save.cpu,
                numbers[2] / 1e6, numbers[2] / points);
    if (!load.ok) {
        std::printf("the load failed\n");
        return;
    }
    std::printf("%-28s %9.1f %9.1f %9.1f %13.1f\n", "load it back", load.wall, load.cpu,
                load.peakBytes / 1e6, load.peakBytes / points);
    std::printf("file: %.1f MB of XML, %.1f bytes a point\n", static_cast<double>(st.st_size) / 1e6,
                static_cast<double>(st.st_size) / points);
    std::fflush(stdout);
}

// Files that name more than a project may hold, small and gzip-compressed.
struct Bomb {
    const char* what;
    std::string xml;
};

std::vector<Bomb> Bombs() {
    const std::string bits = [] {
        std::string b;
        for (int i = 0; i < 12; ++i) {
            b += "<bit" + std::to_string(i) + ">false</bit" + std::to_string(i) + ">";
        }
        return b;
    }();
    // A first-layout image without channels after a description of padding.
    const auto first = [&](const std::string& padding, const std::string& points) {
        return "<ImageProject><ImageFileCount>1</ImageFileCount><ImageProjectFormat>v1.0"
               "</ImageProjectFormat><ImageFile><ImageFileName>f</ImageFileName><Created/>"
               "<Modified/><Author/><Company/><Revision/><Description>" +
               padding +
               "</Description><ClockType/><TriggerType/><SequenceTable><ArrayOfSeqEntry>"
               "</ArrayOfSeqEntry><SequenceTermination>Stop</SequenceTermination>"
               "<SequenceTerminationIndex>0</SequenceTerminationIndex></SequenceTable><ImageTable>"
               "<ImageCount>1</ImageCount><Image><ImageName>i</ImageName><ImageIndex>0"
               "</ImageIndex><NumChannels>0</NumChannels><Description/><NumPoints>" +
               points + "</NumPoints><SyncStyle/><SyncBitsDelayed>" + bits +
               "</SyncBitsDelayed></Image></ImageTable></ImageFile></ImageProject>";
    };
    std::string tones = "<ImageProject version=\"v2.2\"><ImageGroupCount Count=\"0\"/>"
                        "<CompensationFunctionCount Count=\"0\"/><ToneBufferCount Count=\"20000\"/>"
                        "<FreeImageCount Count=\"0\"/>";
    for (int i = 0; i < 20000; ++i) {
        tones += "<ToneBuffer Name=\"t\"><ArrayOfTBEntry Size=\"0\"/></ToneBuffer>";
    }
    tones += "</ImageProject>";
    return {
        {"an empty project, for comparison", first("", "0")},
        {"8,000,000 default points after 9 MB of text",
         first(std::string(9000000, 'd'), "8000000")},
        {"65,537 default points", first("", "65537")},
        {"20,000 tone buffers giving no entries", tones},
    };
}

void RefusedFiles() {
    std::printf("\nFiles naming more than a project may hold (gzip), each loaded in a process of "
                "its own: refused before the memory is spent\n");
    std::printf("%-42s %9s %9s %9s %9s %9s\n", "file", "gzip B", "XML MB", "refused", "wall s",
                "peak MB");
    const std::vector<Bomb> bombs = Bombs();
    for (const Bomb& b : bombs) {
        const std::string path = TempPath("-bomb.gz");
        gzFile gz = gzopen(path.c_str(), "wb9");
        if (gz == nullptr) continue;
        gzwrite(gz, b.xml.data(), static_cast<unsigned>(b.xml.size()));
        gzclose(gz);
        struct stat st {};
        ::stat(path.c_str(), &st);
        const Usage load = MeasuredLoad(path);
        std::remove(path.c_str());
        std::printf("%-42s %9lld %9.1f %9s %9.3f %9.1f\n", b.what,
                    static_cast<long long>(st.st_size), static_cast<double>(b.xml.size()) / 1e6,
                    load.code == 1 ? "yes" : "no", load.wall, load.peakBytes / 1e6);
    }
    std::fflush(stdout);
}

// The files the google benchmarks share; removed at exit.
struct Files {
    Files() : plain(TempPath(".xml")), gzip(TempPath(".xml.gz")) {
        ok = SaveImages(plain, 1, kPoints) && SaveImages(gzip, 1, kPoints);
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

void Save(benchmark::State& state) {
    ImageProject project;
    ImageGroup group("group", 0, 0);
    group.AddImage(Sweep("sweep", kPoints));
    project.ImageGroups().push_back(group);
    const std::string path = TempPath(state.range(0) != 0 ? "-save.gz" : "-save.xml");
    for (auto _ : state) {
        if (!project.Save(path)) state.SkipWithError("save failed");
    }
    std::remove(path.c_str());
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kPoints));
}

void Load(benchmark::State& state) {
    if (!SharedFiles().ok) state.SkipWithError("no project file");
    const std::string& path = state.range(0) != 0 ? SharedFiles().gzip : SharedFiles().plain;
    for (auto _ : state) {
        ImageProject project;
        if (!project.Load(path)) state.SkipWithError("load failed");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kPoints));
}

BENCHMARK(Save)->Arg(0)->Arg(1)->ArgName("gzip")->Unit(benchmark::kMillisecond);
BENCHMARK(Load)->Arg(0)->Arg(1)->ArgName("gzip")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // A read of its own, measured from outside, and the making of its file.
    if (argc == 3 && std::string(argv[1]) == "--load") {
        ImageProject project;
        const bool loaded = project.Load(argv[2]);
        std::printf("%.0f\n", OwnPeakBytes());
        return loaded ? 0 : 1;
    }
    if (argc == 3 && std::string(argv[1]) == "--save-largest") {
        return SaveLargestImage(argv[2]) ? 0 : 1;
    }
    if (argc == 4 && (std::string(argv[1]) == "--make" || std::string(argv[1]) == "--make-quick")) {
        const std::vector<Case> cases = Cases(std::string(argv[1]) == "--make-quick");
        const std::size_t i = std::strtoul(argv[2], nullptr, 10);
        return i < cases.size() && cases[i].make(argv[3]) ? 0 : 1;
    }
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]).rfind("--benchmark_min_time", 0) == 0) quick = true;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    CompareWithXmllint(quick);
    LargestImage();
    RefusedFiles();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
