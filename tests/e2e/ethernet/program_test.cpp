// The unitsim program, as the demo runs it: started in a unit namespace, it says READY once it
// listens, is found and identified by the kit, and logs the requests it received.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "EthernetWorld.h"
#include "imagedownload/DownloadEvents.h"
#include "nyx/transfers/ImagePlayer.h"
#include "transfers/EndBackstop.h"

namespace Nyx::Testing {
namespace {

using namespace std::chrono_literals;

// A child process whose standard output we read; killed and reaped when it goes.
class Program {
  public:
    explicit Program(std::vector<std::string> args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        // Built before the fork: the child of a threaded process may only exec.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
    }
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    // Reads output until a line containing `text` arrives; false after the time-out.
    bool WaitForLine(const std::string& text, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (std::size_t nl; (nl = text_.find('\n')) != std::string::npos;) {
                const std::string line = text_.substr(0, nl);
                text_.erase(0, nl + 1);
                if (line.find(text) != std::string::npos) return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || out_ < 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return false;
            text_.append(buf, static_cast<std::size_t>(n));
        }
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string text_;
};

class EthProgram : public EthernetWorld {
  protected:
    // The unitsim program with these options, started in the first unit namespace and serving
    // from its address.
    static std::vector<std::string> UnitsimArgs(std::vector<std::string> options,
                                                const std::string& address) {
        const char* mode = std::getenv("NYX_NETNS_MODE");
        std::vector<std::string> args;
        if (mode != nullptr && std::string(mode) == "netns") {
            const auto units = Words(std::getenv("NYX_NETNS_UNITS"));
            args = {"ip", "netns", "exec", units.at(0)};
        }
        args.emplace_back(NYX_UNITSIM);
        for (auto& o : options) args.push_back(std::move(o));
        args.emplace_back("--address");
        args.push_back(address);
        return args;
    }
};

TEST_F(EthProgram, ServesAChosenModelAndLogsRequests) {
    Program unitsim(UnitsimArgs({"--model", "NyxS", "--serial", "Prog1"}, Address(0)));
    ASSERT_TRUE(unitsim.WaitForLine("READY", 5s));

    const auto systems = cm->Discover(TrackedList<std::string>());
    ASSERT_EQ(systems.size(), 1u);
    EXPECT_EQ(systems[0].GetPort(), "Prog1:" + Address(0));
    EXPECT_EQ(systems[0].GetController().GetModel(), "NyxS");
    EXPECT_TRUE(unitsim.WaitForLine("request 0: fc 17 R addr 0x0000 len 2", 3s));
    // The kit's closing request, last.
    EXPECT_TRUE(unitsim.WaitForLine("fc 25 W addr 0x0000 len 4 data 00 00 00 00", 3s));
}

// An image played once on the program as it starts by default (the unit connects back for its
// interrupts): the unit plays it on its own clock and its end interrupt ends the playback. The
// status reads that back up a lost interrupt are pushed out of reach, so only the interrupt can
// end it in time.
TEST_F(EthProgram, ImagePlayedOnceEndsByTheUnitsInterrupt) {
    Program unitsim(UnitsimArgs({"--serial", "Prog2"}, Address(0)));
    ASSERT_TRUE(unitsim.WaitForLine("READY", 5s));
    auto systems = cm->Discover(TrackedList<std::string>());
    ASSERT_EQ(systems.size(), 1u);
    NyxSystem& sys = systems[0];
    cm->Connect(sys.GetPort());
    ASSERT_TRUE(cm->IsOpen());
    ASSERT_TRUE(cm->HasInterruptPath()) << "the program connects back for its interrupts";

    const Image image = MakeImage(200, true);
    {
        ImageDownload download(sys, image);
        DownloadEvents downloaded;
        downloaded.Attach(download);
        ASSERT_TRUE(download.StartDownload());
        ASSERT_TRUE(downloaded.WaitForEvent(ImageDownloadEvent::DownloadFinished));
        downloaded.Detach();
    }

    struct Backstop {
        Backstop() { EndBackstop::SetInterval(std::chrono::hours(1)); }
        ~Backstop() { EndBackstop::SetInterval(std::chrono::milliseconds(0)); }
    } outOfReach;
    EventRecorder events;
    {
        ImagePlayer player(sys, image);
        for (int e : {0, 1, 2}) player.Subscribe(e, &events);
        ASSERT_TRUE(player.Play(0));
        EXPECT_TRUE(events.WaitForCount(ImagePlayerEvent::PlaybackFinished, 1, 20s));
        for (int e : {0, 1, 2}) player.Unsubscribe(e, &events);
    }
    ASSERT_EQ(events.Of(ImagePlayerEvent::PlaybackFinished).size(), 1u);
    EXPECT_EQ(events.Of(ImagePlayerEvent::PlaybackFinished)[0].param, 0);
    EXPECT_TRUE(unitsim.WaitForLine("fc 17 W addr 0x0035 len 2 data 04 00", 3s)) << "played";
    cm->Disconnect();
}

}  // namespace
}  // namespace Nyx::Testing
