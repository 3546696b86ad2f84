/*
 * Runs the console program on a pseudo-terminal against a simulated unit, so that a test can hold
 * the dialogue as a user would. The fixture makes a temporary folder with the settings, and the
 * program is started with its data folder there. What the program prints goes through Pump into
 * one growing buffer; Expect searches it from a cursor that only moves forward, and Send writes
 * the answers. The unit's request log then shows what arrived. Settings must be written before the
 * program starts, and teardown ends the program before the front and the unit.
 */
#include "ConsoleWorld.h"
#include "e2e/common/Netns.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace Nyx::ConsoleTesting {

namespace fs = std::filesystem;

namespace {

// Only the Ethernet module scans: the host's serial ports and USB devices stay untouched.
std::string ConnectionXml(const ConsoleTimeouts& t) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<connection><modules>"
           "<module Name=\"CM_ETH\"><send_timeout>" +
           std::to_string(t.sendMs) + "</send_timeout><recv_timeout>" +
           std::to_string(t.receiveMs) + "</recv_timeout><free_timeout>" +
           std::to_string(t.freeMs) + "</free_timeout><discover_timeout>" +
           std::to_string(t.discoverMs) +
           "</discover_timeout><scan>true</scan></module>"
           "<module Name=\"CM_SERIAL\"><scan>false</scan></module>"
           "<module Name=\"CM_USBLITE\"><scan>false</scan></module>"
           "<module Name=\"CM_USBSS\"><scan>false</scan></module>"
           "</modules></connection>\n";
}

// The kit logs into the test's folder, synchronously: the asynchronous sink hands records to its
// own thread inside the uninstrumented Boost.Log library, which ThreadSanitizer cannot follow.
const char kLoggingIni[] =
    "[Core]\n"
    "DisableLogging=false\n"
    "Filter=\"%Severity% >= info\"\n"
    "[Sinks.LogFile]\n"
    "Destination=TextFile\n"
    "FileName=\"nyxlog_%5N.log\"\n"
    "Format=\"[%TimeStamp%]: (%Severity%) %Message%\"\n"
    "Asynchronous=false\n"
    "AutoFlush=true\n";

}  // namespace

ConsoleApp::ConsoleApp(const std::string& dataHome, const std::string& tempDir,
                       const std::optional<std::string>& pipedInput,
                       const std::vector<std::string>& args, const std::string& workDir) {
    // Everything the child needs is prepared before fork: the test process has threads (the
    // unit's front), so the child may only make system calls until it execs.
    std::vector<std::string> env;
    // The three variables replaced below are left out of the copy: with two entries of one name, a
    // lookup would normally find the inherited one first.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string kv = *e;
        if (kv.rfind("XDG_DATA_HOME=", 0) == 0 || kv.rfind("TMPDIR=", 0) == 0 ||
            kv.rfind("HOME=", 0) == 0)
            continue;
        env.push_back(kv);
    }
    env.push_back("XDG_DATA_HOME=" + dataHome);
    env.push_back("TMPDIR=" + tempDir);
    env.push_back("HOME=" + tempDir);
    std::vector<char*> envp;
    // These pointers lead into the strings of `env`, so `env` must not change from here until
    // execve; the same holds for `words` and `argv`.
    for (auto& kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::vector<std::string> words{NYX_CONSOLE_APP};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    // Both ends close on exec, but the copy that dup2 makes on descriptor 0 stays open. If the
    // program inherited the write end, its own input would never end.
    int in[2] = {-1, -1};
    if (pipedInput) {
        // On failure pid_ stays -1, so Started() tells the caller; nothing is thrown.
        if (::pipe2(in, O_CLOEXEC) != 0) return;
    }

    termios mode{};
    ::cfmakeraw(&mode);
    // A line terminal without echo and without output translation.
    mode.c_iflag = ICRNL;
    mode.c_oflag = 0;
    // ICANON hands input over line by line and gives VEOF its meaning, and ISIG does so for VINTR.
    // ECHO is absent, so answers do not show up in the output.
    mode.c_lflag = ICANON | ISIG | IEXTEN;
    mode.c_cflag = CS8 | CREAD;
    mode.c_cc[VEOF] = 4;
    mode.c_cc[VINTR] = 3;
    // Counts only if the program leaves line mode: a read then returns after one byte.
    mode.c_cc[VMIN] = 1;
    ::cfsetispeed(&mode, B38400);
    ::cfsetospeed(&mode, B38400);
    winsize size{24, 80, 0, 0};

    pid_ = ::forkpty(&master_, nullptr, &mode, &size);
    if (pid_ == 0) {
        // Only standard input is replaced; output and errors stay on the terminal, where Pump
        // reads them.
        if (pipedInput) ::dup2(in[0], 0);
        // 126 for a folder that cannot be entered and 127 for a failed exec let WaitExit's result
        // tell the two apart.
        if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (pipedInput) {
        ::close(in[0]);
        if (pid_ > 0) {
            // Small enough for the pipe's buffer: written whole at once.
            const ssize_t n = ::write(in[1], pipedInput->data(), pipedInput->size());
            (void)n;
        }
        ::close(in[1]);
    }
    if (pid_ < 0) master_ = -1;
}

ConsoleApp::~ConsoleApp() {
    // After WaitExit has reaped the child its pid may belong to another process, so it must not be
    // signalled again.
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
}

// Makes one poll and at most one read of 4096 bytes. Nothing means try again, Closed means no more
// output will come; the deadline is the caller's to keep.
ConsoleApp::PumpResult ConsoleApp::Pump(std::chrono::milliseconds wait) {
    if (master_ < 0) return PumpResult::Closed;
    pollfd p{master_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (ready == 0 || (ready < 0 && errno == EINTR)) return PumpResult::Nothing;
    if (ready < 0) return PumpResult::Closed;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return PumpResult::Nothing;
    // EIO: every holder of the terminal's other side has gone, the program included.
    if (n <= 0) return PumpResult::Closed;
    // Dropping '\r' keeps line ends as "\n". Text is only ever appended, so cursor_ stays valid.
    for (ssize_t i = 0; i < n; ++i)
        if (buffer[i] != '\r') out_ += buffer[i];
    return PumpResult::Data;
}

bool ConsoleApp::Expect(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The buffer is searched before any waiting, so text that is already there matches even
        // with a zero time-out. Each round starts again at cursor_, which finds a text split over
        // two reads.
        const std::size_t at = out_.find(text, cursor_);
        if (at != std::string::npos) {
            cursor_ = at + text.size();
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Each wait gets only the time that is left, so a steady trickle of output cannot stretch
        // the time-out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (Pump(left) == PumpResult::Closed) return false;
    }
}

void ConsoleApp::Send(const std::string& text) {
    if (master_ < 0) return;
    const ssize_t n = ::write(master_, text.data(), text.size());
    (void)n;
}

void ConsoleApp::SendEndOfInput() {
    // Byte 4 is the VEOF set in the constructor. In the middle of a line it would only hand over
    // the characters typed so far.
    Send("\x04");
}

// The result is kept: a later call skips the loop and returns the same code.
int ConsoleApp::WaitExit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited_) {
        int status = 0;
        // WNOHANG returns at once while the program runs, which leaves the loop free to empty the
        // terminal.
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            exited_ = true;
            status_ = -1;
            break;
        }
        // Keep reading, so that the program never blocks on a full terminal.
        if (Pump(20ms) == PumpResult::Closed) ::usleep(20000);
    }
    // What the program wrote last is still in the terminal.
    while (Pump(100ms) == PumpResult::Data) {
    }
    return status_;
}

bool LinesMatch(const std::string& output, const std::vector<std::string>& expected,
                std::string& why) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    for (std::size_t i = 0; i < std::max(lines.size(), expected.size()); ++i) {
        const std::string got = i < lines.size() ? lines[i] : "<none>";
        const std::string want = i < expected.size() ? expected[i] : "<none>";
        const bool prefix = !want.empty() && want.back() == '*';
        // Searching backwards from position 0 tests only the start: "Port: *" accepts "Port: 7"
        // but not "My Port: 7".
        const bool ok = prefix ? got.rfind(want.substr(0, want.size() - 1), 0) == 0 : got == want;
        if (!ok) {
            why = "line " + std::to_string(i + 1) + ": got \"" + got + "\", want \"" + want + "\"";
            return false;
        }
    }
    return true;
}

void ConsoleWorld::SetUp() {
    if (!Testing::NetnsSkipReason().empty()) GTEST_SKIP() << Testing::NetnsSkipReason();
    Testing::NetnsLayout layout;
    if (!layout.Read() || layout.namespaces[0].empty())
        GTEST_SKIP() << "no unit namespace in the environment";
    netns_ = "/var/run/netns/" + layout.namespaces[0];
    address_ = layout.addresses[0];

    char pattern[] = "/tmp/nyx-console-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // mkdtemp has replaced the X's in place. dir_ is set only after it succeeded, and TearDown
    // relies on that.
    dir_ = pattern;
    // "data" is the folder that StartApp and StartAppWith pass as XDG_DATA_HOME; the two must
    // agree.
    const fs::path settings = fs::path(dir_) / "data" / "Orvane" / "Nyx_SDK";
    fs::create_directories(settings);
    std::ofstream(settings / "logging.ini") << kLoggingIni;
    UseTimeouts({});
}

void ConsoleWorld::UseTimeouts(const ConsoleTimeouts& t) {
    const fs::path settings = fs::path(dir_) / "data" / "Orvane" / "Nyx_SDK";
    // The whole file is replaced, and the temporary stream closes it at the end of the statement,
    // so a program started next finds it complete.
    std::ofstream(settings / "connection.xml", std::ios::trunc) << ConnectionXml(t);
}

void ConsoleWorld::TearDown() {
    // The order matters: the program goes first, then the front, which borrows the unit, then the
    // unit. The folder goes last because the program runs on it.
    app.reset();
    front.reset();
    unit.reset();
    // TearDown also runs after a skipped SetUp, when no folder was made and dir_ is empty.
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

Sim::Unit& ConsoleWorld::StartUnit(uint16_t controllerMagic) {
    Sim::UnitConfig config;
    config.controllerMagic = controllerMagic;
    unit = std::make_unique<Sim::Unit>(config);
    Sim::EthernetConfig eth;
    eth.netns = netns_;
    eth.address = address_;
    eth.serial = kSerial;
    front = std::make_unique<Sim::EthernetFront>(*unit, eth);
    // Recorded without leaving the function, since a reference must be returned; the test goes on
    // and is marked failed.
    if (!front->Ok()) ADD_FAILURE() << "unit front: " << front->Error();
    return *unit;
}

void ConsoleWorld::StopUnit() {
    // The unit itself stays, so Requests() can still read its log.
    front.reset();
}

ConsoleApp& ConsoleWorld::StartApp(const std::optional<std::string>& pipedInput) {
    app = std::make_unique<ConsoleApp>(dir_ + "/data", dir_, pipedInput);
    EXPECT_TRUE(app->Started());
    return *app;
}

ConsoleApp& ConsoleWorld::StartAppWith(const std::vector<std::string>& args) {
    app = std::make_unique<ConsoleApp>(dir_ + "/data", dir_, std::nullopt, args, dir_);
    EXPECT_TRUE(app->Started());
    return *app;
}

void ConsoleWorld::Answer(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
        // Expect moves past each match, so a prompt listed twice must be printed twice. A failure
        // ends only this function, not the calling test.
        ASSERT_TRUE(app->Expect(s.prompt)) << "no prompt \"" << s.prompt << "\" in:\n"
                                           << app->Output();
        app->Send(s.answer + "\n");
    }
}

void ConsoleWorld::SelectFirstUnit() {
    StartApp();
    ASSERT_TRUE(app->Expect("  1) " + Port() + "\n")) << app->Output();
    Answer({{kSelect, "1"}});
}

std::vector<Sim::Request> ConsoleWorld::Requests() const {
    return unit ? unit->Log().Snapshot() : std::vector<Sim::Request>{};
}

std::vector<std::pair<uint16_t, uint16_t>> ConsoleWorld::ControllerWrites() const {
    std::vector<std::pair<uint16_t, uint16_t>> writes;
    for (const auto& r : Requests()) {
        // Keeps writes to the controller registers and drops reads and other kinds of request.
        if (r.fc != Sim::Fc::ControllerRegisters || r.read) continue;
        // The low byte comes first: payload 20 4e gives 0x4e20, which is 20000. A payload under
        // two bytes counts as 0.
        const uint16_t value =
            r.payload.size() >= 2 ? static_cast<uint16_t>(r.payload[0] | (r.payload[1] << 8)) : 0;
        writes.emplace_back(r.addr, value);
    }
    return writes;
}

bool ConsoleWorld::WaitForClosingRequestLast(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Takes a fresh snapshot each round, because the request may be logged after the wait
        // began. The deadline is checked after the log, so even a zero time-out looks once.
        const auto log = Requests();
        if (!log.empty()) {
            const auto& last = log.back();
            if (last.fc == Sim::Fc::InterruptMask && !last.read && last.addr == 0 &&
                last.payload == Sim::Bytes{0, 0, 0, 0})
                return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::usleep(20000);
    }
}

}  // namespace Nyx::ConsoleTesting
