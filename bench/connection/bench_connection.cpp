// The connection stack against the simulated unit on the in-process link, beside a raw
// socketpair exchanging frames of the same sizes (a register read: 9 bytes out, 11 back), which
// is the link's own limit. After the benchmarks, a report measures both in one go: blocking
// latency, pipelined throughput with 64, 1,000 and 10,000 requests in flight, and the machine's
// load, with the ratios on its last line. Then what messages weigh: the heap bytes per finished
// message still listed, and the peak memory of a 1M-point download over the block engine (run
// in a child process of its own, so that its peak is not the benchmarks').
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/container/deque.hpp>
#include <boost/log/core.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nyx/messages/DeviceReport.h"
#include "nyx/messages/HostReport.h"
#include "nyx/messages/IEventHandler.h"
#include "nyx/messages/MessageEventTrigger.h"
#include "unitsim/LinkFront.h"
#include "unitsim/Unit.h"
#include "unitsim/link/LinkConnection.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kRequestSize = 9;
constexpr std::size_t kReplySize = 11;
constexpr int kWindow = 64;
// The link's free time-out: finished messages stay listed this long, as they do in use.
constexpr int kDefaultFreeMs = 30000;

bool ReadFull(int fd, uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool WriteFull(int fd, const uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// A socketpair whose far end answers every 9-byte frame with 11 bytes.
class RawLink {
  public:
    RawLink() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
        host_ = fds[0];
        unit_ = fds[1];
        echo_ = std::thread([this] {
            uint8_t req[kRequestSize];
            const uint8_t reply[kReplySize] = {};
            while (ReadFull(unit_, req, sizeof req) && WriteFull(unit_, reply, sizeof reply)) {
            }
        });
    }
    ~RawLink() {
        ::shutdown(host_, SHUT_RDWR);
        echo_.join();
        ::close(host_);
        ::close(unit_);
    }
    void PingPong() {
        if (!WriteFull(host_, request_, sizeof request_) || !ReadFull(host_, reply_, sizeof reply_))
            std::abort();
    }
    // n exchanges with up to kWindow requests outstanding.
    void Pipelined(int n) {
        int sent = 0;
        for (; sent < n && sent < kWindow; ++sent) WriteFull(host_, request_, sizeof request_);
        for (int got = 0; got < n; ++got) {
            if (!ReadFull(host_, reply_, sizeof reply_)) std::abort();
            if (sent < n) {
                WriteFull(host_, request_, sizeof request_);
                ++sent;
            }
        }
    }

  private:
    int host_ = -1, unit_ = -1;
    std::thread echo_;
    uint8_t request_[kRequestSize] = {4, 0x81, 0, 2, 0, 0, 0, 0, 0};
    uint8_t reply_[kReplySize] = {};
};

class Completions : public Nyx::IEventHandler {
  public:
    void EventAction(void*, const int, const int) override {
        {
            std::lock_guard<std::mutex> lk(m);
            ++done;
        }
        cv.notify_one();
    }
    std::mutex m;
    std::condition_variable cv;
    long done = 0;
};

// The unit and a connection to it over the in-process link.
struct Stack {
    // Finished messages stay listed until the free time-out; a short one keeps the list short.
    explicit Stack(int freeMs = 5) {
        boost::log::core::get()->set_logging_enabled(false);
        unit.SetWord(17, 1, 0x1234);
        cm.SetTimeouts(500, 5000, freeMs, 0);
        cm.Connect("link");
        if (!cm.IsOpen()) std::abort();
        cm.MessageEventSubscribe(Nyx::MessageEvent::ResponseOk, &completions);
    }
    ~Stack() {
        cm.Disconnect();
        cm.MessageEventUnsubscribe(Nyx::MessageEvent::ResponseOk, &completions);
    }
    void Blocking() {
        if (!cm.SendMsgBlocking(request).Done()) std::abort();
    }
    void Pipelined(int n, int window = kWindow) { Pipelined(request, n, window); }
    void Pipelined(const Nyx::HostReport& what, int n, int window = kWindow) {
        long base;
        {
            std::lock_guard<std::mutex> lk(completions.m);
            base = completions.done;
        }
        int sent = 0;
        std::unique_lock<std::mutex> lk(completions.m);
        while (completions.done - base < n) {
            while (sent < n && sent - (completions.done - base) < window) {
                lk.unlock();
                cm.SendMsg(what);
                lk.lock();
                ++sent;
            }
            completions.cv.wait_for(lk, std::chrono::milliseconds(100), [&] {
                return completions.done - base >= n ||
                       (sent < n && sent - (completions.done - base) < window);
            });
        }
    }

    Nyx::Sim::Unit unit;
    Nyx::Sim::LinkFront front{unit};
    Nyx::Sim::LinkConnection cm{front};
    Completions completions;
    Nyx::HostReport request{17, 0x80, 1};
};

void BM_RawPingPong(benchmark::State& state) {
    RawLink raw;
    for (auto _ : state) raw.PingPong();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawPingPong)->UseRealTime();

// The simulated unit's own share: the same exchange written straight to its front.
void BM_UnitPingPong(benchmark::State& state) {
    Nyx::Sim::Unit unit;
    Nyx::Sim::LinkFront front(unit);
    auto ends = front.Connect();
    const auto request = Nyx::Sim::EncodeRequest(17, true, 1, 2);
    uint8_t reply[kReplySize];
    for (auto _ : state) {
        if (!WriteFull(ends.messages.Get(), request.data(), request.size()) ||
            !ReadFull(ends.messages.Get(), reply, sizeof reply))
            std::abort();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnitPingPong)->UseRealTime();

void BM_StackBlockingExchange(benchmark::State& state) {
    Stack stack;
    for (auto _ : state) stack.Blocking();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StackBlockingExchange)->UseRealTime();

constexpr int kBatch = 2000;

void BM_RawPipelined64(benchmark::State& state) {
    RawLink raw;
    for (auto _ : state) raw.Pipelined(kBatch);
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RawPipelined64)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StackPipelined64(benchmark::State& state) {
    Stack stack;
    for (auto _ : state) stack.Pipelined(kBatch);
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_StackPipelined64)->UseRealTime()->Unit(benchmark::kMillisecond);

// How long after its receive time-out a blocking read whose reply is lost fails, for the
// time-out given (ms): the median and the worst over the iterations, in milliseconds past it.
void BM_LostReplyPastTimeOut(benchmark::State& state) {
    Stack stack;
    const auto receive = std::chrono::milliseconds(state.range(0));
    stack.cm.SetTimeouts(500, static_cast<int>(receive.count()), 5, 0);
    std::vector<double> over;
    for (auto _ : state) {
        stack.unit.Inject(Nyx::Sim::Fault::NoReply().At(17, 1));
        const auto t0 = Clock::now();
        if (stack.cm.SendMsgBlocking(stack.request).Done()) std::abort();
        over.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0 - receive)
                           .count());
        // Back in step (a marker's round trip) before the next one.
        state.PauseTiming();
        while (!stack.cm.SendMsgBlocking(stack.request).Done()) {
        }
        state.ResumeTiming();
    }
    std::sort(over.begin(), over.end());
    state.counters["median_past_ms"] = over[over.size() / 2];
    state.counters["max_past_ms"] = over.back();
}
BENCHMARK(BM_LostReplyPastTimeOut)
    ->Arg(5)
    ->Arg(20)
    ->Arg(50)
    ->Arg(300)
    ->Iterations(15)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

template <class F>
double Seconds(F&& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Voluntary context switches of the whole process: every thread hand-off costs one, whatever
// the load, so their count per message shows the hand-offs where timings are noisy.
long Switches() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw;
}

template <class F>
double SwitchesPer(int n, F&& f) {
    const long before = Switches();
    f();
    return static_cast<double>(Switches() - before) / n;
}

// Voluntary context switches of each thread of the process, by thread id.
std::map<long, long> ThreadSwitches() {
    std::map<long, long> out;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return out;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                out[std::atol(e->d_name)] = std::atol(line.c_str() + 24);
                break;
            }
        }
    }
    ::closedir(dir);
    return out;
}

// Where a blocking exchange's hand-offs go: switches per exchange of each thread, the threads
// a connection starts named in the order it starts them (the unit's server first, then the
// sender, receiver, parser, memory-transfer and interrupt threads).
void PrintSwitchesByThread(const std::map<long, long>& before, const std::map<long, long>& after,
                           int n) {
    static const char* const kKitThreads[] = {"sender", "receiver", "parser", "memory",
                                              "interrupt"};
    const long self = static_cast<long>(::syscall(SYS_gettid));
    std::vector<std::pair<long, double>> started;
    std::printf("  switches per exchange by thread:");
    for (const auto& [tid, count] : after) {
        const auto b = before.find(tid);
        const double per = static_cast<double>(count - (b == before.end() ? 0 : b->second)) / n;
        if (tid == self)
            std::printf(" caller %.2f", per);
        else
            started.emplace_back(tid, per);
    }
    const std::size_t unitThreads = started.size() > 5 ? started.size() - 5 : 0;
    for (std::size_t i = 0; i < started.size(); ++i) {
        const char* name = i < unitThreads ? "unit" : kKitThreads[i - unitThreads];
        std::printf(" | %s %.2f", name, started[i].second);
    }
    std::printf("\n");
}

void PrintLoad(const char* when) {
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) != 3) {
        std::printf("load average %s: unknown\n", when);
        return;
    }
    std::printf("load average %s: %.2f %.2f %.2f on %u cores\n", when, load[0], load[1], load[2],
                std::thread::hardware_concurrency());
}

// The report: each figure measured afresh beside the raw link in one run. Goals (reported,
// never enforced): blocking latency within 1.5x of the raw round trip; 64 in flight at least 0.8
// of the raw link's throughput; 10,000 in flight no slower than 64, the connection's default
// free time-out keeping every finished message listed meanwhile.
void Report() {
    constexpr int kExchanges = 3000;
    constexpr int kPipelined = 30000;
    std::printf("\nconnection report: %zu-byte requests, %zu-byte replies\n", kRequestSize,
                kReplySize);
    PrintLoad("before");

    RawLink raw;
    raw.Pipelined(kBatch);
    double rawRtt = 0;
    const double rawSwitches = SwitchesPer(kExchanges, [&] {
        rawRtt = Seconds([&] {
                     for (int i = 0; i < kExchanges; ++i) raw.PingPong();
                 }) /
                 kExchanges;
    });
    const double rawRate = kPipelined / Seconds([&] { raw.Pipelined(kPipelined); });

    double stackRtt = 0;
    double stackSwitches = 0;
    std::map<long, long> threadsBefore, threadsAfter;
    {
        Stack stack;
        for (int i = 0; i < 200; ++i) stack.Blocking();
        threadsBefore = ThreadSwitches();
        stackSwitches = SwitchesPer(kExchanges, [&] {
            stackRtt = Seconds([&] {
                           for (int i = 0; i < kExchanges; ++i) stack.Blocking();
                       }) /
                       kExchanges;
        });
        threadsAfter = ThreadSwitches();
    }
    const int windows[] = {64, 1000, 10000};
    double rates[3] = {0, 0, 0};
    double switches[3] = {0, 0, 0};
    for (int w = 0; w < 3; ++w) {
        // A fresh connection each, so no run inherits the messages listed by the one before.
        Stack stack(kDefaultFreeMs);
        stack.Pipelined(200);
        switches[w] = SwitchesPer(kPipelined, [&] {
            rates[w] = kPipelined / Seconds([&] { stack.Pipelined(kPipelined, windows[w]); });
        });
    }

    std::printf("raw round trip        %9.1f us   %5.2f switches each\n", rawRtt * 1e6,
                rawSwitches);
    std::printf("blocking exchange     %9.1f us   %5.2f switches each\n", stackRtt * 1e6,
                stackSwitches);
    PrintSwitchesByThread(threadsBefore, threadsAfter, kExchanges);
    std::printf("raw pipelined (64)    %9.0f /s\n", rawRate);
    for (int w = 0; w < 3; ++w)
        std::printf("pipelined %5d       %9.0f /s   %5.2f switches each\n", windows[w], rates[w],
                    switches[w]);
    PrintLoad("after");
    std::printf(
        "ratios: blocking %.2fx raw (goal <= 1.5) | 64 in flight %.2f of raw (goal >= 0.8) | "
        "1000 %.2f of 64 | 10000 %.2f of 64 (goal >= 1.0)\n",
        stackRtt / rawRtt, rates[0] / rawRate, rates[1] / rates[0], rates[2] / rates[0]);
    std::fflush(stdout);
}

std::size_t HeapInUse() {
    return mallinfo2().uordblks;
}

// Heap bytes per finished message that stays listed (the default free time-out keeps all of
// them), for a request of the given kind.
double BytesPerListedMessage(const Nyx::HostReport& request, std::size_t& listed) {
    constexpr int kListed = 100000;
    Stack stack(kDefaultFreeMs);
    stack.Pipelined(request, 200);
    // The simulated unit logs every request it gets, in this process too: the log is emptied
    // as the run goes, so that the figure is the kit's alone.
    constexpr int kChunk = 1000;
    stack.unit.Log().Clear();
    const std::size_t before = HeapInUse();
    const std::size_t listedBefore = stack.cm.ListedMessages();
    for (int i = 0; i < kListed; i += kChunk) {
        stack.Pipelined(request, kChunk);
        stack.unit.Log().Clear();
    }
    listed = stack.cm.ListedMessages() - listedBefore;
    const std::size_t after = HeapInUse();
    return static_cast<double>(after - before) / static_cast<double>(listed);
}

class TransferEnd : public Nyx::IEventHandler {
  public:
    void EventAction(void*, const int, const int bytes) override {
        {
            std::lock_guard<std::mutex> lk(m);
            done = true;
            moved = bytes;
        }
        cv.notify_one();
    }
    // Runs `turn` every 50 ms until the end comes.
    template <class F>
    void Wait(F&& turn) {
        std::unique_lock<std::mutex> lk(m);
        while (!cv.wait_for(lk, std::chrono::milliseconds(50), [this] { return done; })) turn();
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int moved = 0;
};

long PeakRssKb() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// The figures of one download, written by the child process and read by the parent.
struct DownloadFigures {
    long startKb = 0;  // peak resident size before the download began (buffer built)
    long moved = 0;    // bytes the transfer reported moved
    long listed = 0;   // messages still listed once it ended
    double seconds = 0;
};

// A 1M-point image (30 bytes a point, as a four-channel point with 16-bit frequencies packs)
// downloaded over the block engine of the in-process link with the default free time-out.
DownloadFigures Download() {
    constexpr std::size_t kPoints = 1000000;
    constexpr std::size_t kPointBytes = 30;
    DownloadFigures f;
    Stack stack(kDefaultFreeMs);
    TransferEnd end;
    stack.cm.MessageEventSubscribe(Nyx::MessageEvent::TransferComplete, &end);
    boost::container::deque<uint8_t> image(kPoints * kPointBytes);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
    f.startKb = PeakRssKb();
    const auto t0 = Clock::now();
    if (!stack.cm.MemoryDownload(image, 0, 0, boost::uuids::uuid{})) std::abort();
    // The simulated unit's request log is the tooling's memory, not the kit's.
    end.Wait([&] { stack.unit.Log().Clear(); });
    f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    f.moved = end.moved;
    f.listed = static_cast<long>(stack.cm.ListedMessages());
    stack.cm.MessageEventUnsubscribe(Nyx::MessageEvent::TransferComplete, &end);
    return f;
}

// Runs the download in a child forked before any other thread exists and before the benchmarks
// have grown this process, so that the child's peak is the download's own.
std::optional<DownloadFigures> DownloadInChild(long& peakKb) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        ::close(fds[0]);
        const DownloadFigures f = Download();
        const ssize_t w = ::write(fds[1], &f, sizeof f);
        ::_exit(w == static_cast<ssize_t>(sizeof f) ? 0 : 1);
    }
    ::close(fds[1]);
    DownloadFigures f;
    const ssize_t r = ::read(fds[0], &f, sizeof f);
    ::close(fds[0]);
    int status = 0;
    rusage u{};
    ::wait4(child, &status, 0, &u);
    if (r != static_cast<ssize_t>(sizeof f) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    peakKb = u.ru_maxrss;
    return f;
}

void MemoryReport(const std::optional<DownloadFigures>& download, long peakKb) {
    std::printf("\nmessage memory\n");
    std::size_t listed = 0;
    const double read = BytesPerListedMessage(Nyx::HostReport(17, 0x80, 1), listed);
    std::printf(
        "register read          %7.0f bytes per listed finished message (%zu listed; goal <= "
        "512)\n",
        read, listed);
    Nyx::HostReport block(18, 0, 0);
    block.SetPayload(std::vector<uint8_t>(64, 0x5A));
    const double write = BytesPerListedMessage(block, listed);
    std::printf(
        "64-byte block write    %7.0f bytes per listed finished message (%zu listed; goal <= "
        "512)\n",
        write, listed);
    std::fflush(stdout);

    if (!download) {
        std::printf("1M-point block download: the child failed\n");
    } else {
        std::printf(
            "1M-point block download %6.1f MB peak (goal < 100; %.1f MB before it began), %ld "
            "bytes in %.1f s, %ld messages listed at the end\n",
            static_cast<double>(peakKb) / 1024.0, static_cast<double>(download->startKb) / 1024.0,
            download->moved, download->seconds, download->listed);
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    long downloadPeakKb = 0;
    const auto download = DownloadInChild(downloadPeakKb);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Report();
    MemoryReport(download, downloadPeakKb);
    return 0;
}
