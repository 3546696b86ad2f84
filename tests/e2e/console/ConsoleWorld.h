#pragma once
// The world "the console program against a unit on Ethernet": the test process runs in a host
// namespace of its own (main() re-runs it under scripts/netns-run), the simulated unit serves
// its Ethernet front from the unit namespace, and the program runs on a pseudo-terminal with a
// settings folder of its own in which only the Ethernet module scans.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "unitsim/Unit.h"
#include "unitsim/ethernet/EthernetFront.h"

namespace Nyx::ConsoleTesting {

using namespace std::chrono_literals;

// The dialogue's prompts.
constexpr const char* kSelect = "Select a system to continue ... ";
constexpr const char* kMode = "Output Internal Clock: Off (0), During Image (1) or Always (2) ? \n";
constexpr const char* kTrigger = "Output Internal Trigger: Off (0), On (1) ? \n";
constexpr const char* kFrequency = "Internal Clock Frequency (kHz) ? \n";
constexpr const char* kDuty = "Duty Cycle (%) ? \n";
constexpr const char* kPhase = "Clock Phase (deg) ? \n";
constexpr const char* kPressKey = "Press a key...\n";

// The console program on a pseudo-terminal whose echo is off, so that its output is exactly
// what the program wrote (line ends as "\n"). Standard input is the terminal, or a pipe that
// holds the given text and then ends.
class ConsoleApp {
  public:
    // `args` follow the program's name; the program runs in `workDir` (the test's own when
    // empty).
    ConsoleApp(const std::string& dataHome, const std::string& tempDir,
               const std::optional<std::string>& pipedInput,
               const std::vector<std::string>& args = {}, const std::string& workDir = {});
    ~ConsoleApp();
    ConsoleApp(const ConsoleApp&) = delete;
    ConsoleApp& operator=(const ConsoleApp&) = delete;

    bool Started() const { return pid_ > 0; }
    // Waits until `text` appears after what earlier calls matched, and moves past it; false
    // at once when the program has closed its terminal (it ended). The bounds of this and
    // WaitExit only end a test that would hang: the program answers in seconds even on a
    // loaded machine.
    bool Expect(const std::string& text, std::chrono::milliseconds timeout = 60s);
    void Send(const std::string& text);
    // The terminal's end-of-file key at the start of a line: the program's input ends.
    void SendEndOfInput();
    // The exit code once the program has ended; -1 when it did not end in time (it is then
    // killed) or ended by a signal.
    int WaitExit(std::chrono::milliseconds timeout = 60s);
    const std::string& Output() const { return out_; }

  private:
    enum class PumpResult { Data, Nothing, Closed };
    // Reads what the program wrote, waiting at most `wait` for it.
    PumpResult Pump(std::chrono::milliseconds wait);

    pid_t pid_ = -1;
    int master_ = -1;
    std::string out_;
    std::size_t cursor_ = 0;
    bool exited_ = false;
    int status_ = -1;
};

struct Step {
    const char* prompt;
    std::string answer;
};

// The program's Ethernet time-outs, in its "connection.xml". Replies and the closing of a
// connection take seconds at most, even on a loaded machine, and a wait for them ends when they
// come. The discovery waits its whole time-out, so it is the one bound every run pays for.
struct ConsoleTimeouts {
    int sendMs = 10000;
    int receiveMs = 10000;
    int freeMs = 30000;
    int discoverMs = 1500;
};

// For tests in which a request goes unanswered: it fails quickly.
inline ConsoleTimeouts ShortReplyTimeouts() {
    ConsoleTimeouts t;
    t.sendMs = 300;
    t.receiveMs = 500;
    t.freeMs = 5000;
    return t;
}

// Expected output line: exact, or (ending in '*') a prefix.
bool LinesMatch(const std::string& output, const std::vector<std::string>& expected,
                std::string& why);

class ConsoleWorld : public ::testing::Test {
  protected:
    static constexpr const char* kSerial = "NyxCon1";

    void SetUp() override;
    void TearDown() override;

    // The program started next uses these time-outs (SetUp gives it the defaults).
    void UseTimeouts(const ConsoleTimeouts& t);

    Sim::Unit& StartUnit(uint16_t controllerMagic = Sim::Magic::NyxP);
    // The unit's front goes away: nothing listens or answers any more.
    void StopUnit();
    ConsoleApp& StartApp(const std::optional<std::string>& pipedInput = std::nullopt);
    // The program with arguments, run in the test's folder (Dir()).
    ConsoleApp& StartAppWith(const std::vector<std::string>& args);
    const std::string& Dir() const { return dir_; }
    // Expects each prompt in turn and sends its answer as one line.
    void Answer(const std::vector<Step>& steps);
    // Starts the program, waits for the unit list and selects the first unit.
    void SelectFirstUnit();

    std::string Port() const { return std::string(kSerial) + ":" + address_; }
    std::vector<Sim::Request> Requests() const;
    // (register, value) of every controller-register write, in order.
    std::vector<std::pair<uint16_t, uint16_t>> ControllerWrites() const;
    // Waits until the last request the unit received is the closing one (interrupts off).
    bool WaitForClosingRequestLast(std::chrono::milliseconds timeout = 20s) const;

    std::unique_ptr<Sim::Unit> unit;
    std::unique_ptr<Sim::EthernetFront> front;  // borrows the unit: stopped first
    std::unique_ptr<ConsoleApp> app;

  private:
    std::string dir_;
    std::string netns_;
    std::string address_;
};

}  // namespace Nyx::ConsoleTesting
