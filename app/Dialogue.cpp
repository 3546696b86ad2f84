/*
 * Runs one console session with a unit, from scan to result. Run drives it in a fixed order: list
 * the modules, scan, let the user pick a system, connect, show its identity, then either run a
 * test routine or ask for clock settings and write them to the controller. The steps share the
 * module list, the scan's systems and the chosen system, which have to be released in the opposite
 * order to their creation. The two RunDialogue functions differ in whether a routine is passed and
 * in how the result becomes an exit code.
 */
#include "Dialogue.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Answers.h"
#include "ClockOutput.h"
#include "RegisterWrite.h"
#include "nyx/connection/ConnectionList.h"
#include "nyx/connection/IConnectionManager.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/types/LibraryInfo.h"
#include "nyx/types/ValueTypes.h"

namespace Nyx::App {

namespace {

// Lives for one call of RunDialogue. It borrows the streams and the routine, so those have to
// outlive it, and holds its own copy of the key-wait function.
class Dialogue {
  public:
    Dialogue(std::istream& in, std::ostream& out, const std::function<void()>& waitForKey,
             const RoutineChoice* routine)
        : in_(in), out_(out), waitForKey_(waitForKey), routine_(routine) {}

    ~Dialogue() {
        // The chosen system and the scan's systems borrow the list's modules: they go first.
        // The list then closes the open connection and stops logging.
        system_.reset();
        systems_.clear();
        list_.reset();
    }

    // True when the run did what was asked of it: always for the plain dialogue, for a test
    // routine when it ran and passed.
    bool Run() {
        out_ << "Connection Manager Test App" << std::endl;
        out_ << "Nyx SDK " << GetLibraryVersionString()
             << " sample program, provided as is, without warranty of any kind." << std::endl;

        list_ = std::make_unique<ConnectionList>();
        for (const std::string& ident : list_->Modules()) out_ << "Module: " << ident << std::endl;

        out_ << "Scanning for Nyx Devices . . ." << std::endl;
        systems_ = list_->Scan();
        if (systems_.empty()) {
            out_ << "No Nyx System found." << std::endl;
            waitForKey_();
            // Finding nothing is a normal end for the plain dialogue, but a requested routine that
            // could not run counts as not passed.
            return routine_ == nullptr;
        }
        out_ << "Discovered " << systems_.size() << " Nyx Systems: " << std::endl;
        for (std::size_t i = 0; i < systems_.size(); ++i)
            out_ << "  " << (i + 1) << ") " << systems_[i].GetPort() << std::endl;

        const std::optional<std::size_t> chosen = Select();
        if (!chosen) {
            // Input ended at the prompt; finish its line.
            out_ << std::endl;
            return routine_ == nullptr;
        }
        system_ = std::make_unique<NyxSystem>();
        *system_ = systems_[*chosen];

        system_->Connect();
        out_ << "Connecting to Nyx System on port: " << system_->GetPort() << std::endl;
        // A failed connection is reported but does not end the run: the identity step, and then
        // the routine or the questions, still follow.
        if (!system_->IsOpen())
            out_ << "Connection failed: the system could not be opened." << std::endl;

        ShowIdentity();

        if (routine_ != nullptr) {
            const bool passed = routine_->run(*system_, out_);
            out_ << "Test routine " << routine_->name << (passed ? ": PASSED" : ": FAILED")
                 << std::endl;
            out_ << "Press a key..." << std::endl;
            waitForKey_();
            return passed;
        }

        const std::optional<ClockAnswers> answers = AskClockOutput();
        // Input that ends during the questions leaves the registers unwritten and still counts as
        // success.
        if (!answers) return true;
        WriteClockOutput(*answers);

        out_ << "Press a key..." << std::endl;
        waitForKey_();
        return true;
    }

  private:
    // One character names a unit (see ChoiceIndex), taken from a line of its own: a long line
    // is one answer (and one prompt), not one per character.
    std::optional<std::size_t> Select() {
        // Repeats the prompt until the character names a listed system: with three systems '2'
        // returns index 1, while '7' or '0' asks again.
        for (;;) {
            out_ << "Select a system to continue ... " << std::flush;
            char c = 0;
            if (!NextLineChoice(in_, c)) return std::nullopt;
            if (const auto index = ChoiceIndex(c, systems_.size())) return index;
        }
    }

    // Synthesiser and controller are looked at separately; one that is not valid is left out
    // without a message.
    void ShowIdentity() {
        const NyxSynthesiser& synth = system_->GetSynthesiser();
        if (synth.IsValid()) {
            const NyxSynthesiser::Capabilities caps = synth.GetCapabilities();
            out_ << "Found Synthesiser: " << synth.GetModel() << " : " << synth.GetDescription()
                 << std::endl;
            out_ << " FW Version: " << synth.GetVersion() << std::endl;
            out_ << " LF: " << static_cast<double>(caps.LowerFreq)
                 << "MHz  UF: " << static_cast<double>(caps.UpperFreq)
                 << "MHz  SC: " << static_cast<double>(caps.SysClock) << "MHz" << std::endl;
        }
        const NyxController& ctrl = system_->GetController();
        if (ctrl.IsValid()) {
            out_ << "Found Controller: " << ctrl.GetModel() << " : " << ctrl.GetDescription()
                 << std::endl;
            out_ << " FW Version: " << ctrl.GetVersion() << std::endl;
        }
    }

    // Asks in a fixed order and gives up at the first question that meets the end of input, so the
    // caller gets all five answers or none. Ask reads one value and leaves the rest of the line,
    // so a line such as "2 1 10 50 0" answers all five.
    std::optional<ClockAnswers> AskClockOutput() {
        ClockAnswers a;
        // Only the upper limit is checked; a negative number passes and ends up as off, here and
        // for the trigger.
        const auto mode =
            Ask<int>(in_, out_, "Output Internal Clock: Off (0), During Image (1) or Always (2) ? ",
                     [](int v) { return v <= 2; });
        if (!mode) return std::nullopt;
        a.mode = *mode;
        const auto trigger = Ask<int>(in_, out_, "Output Internal Trigger: Off (0), On (1) ? ",
                                      [](int v) { return v <= 1; });
        if (!trigger) return std::nullopt;
        a.trigger = *trigger;
        // The divider is the clock over this frequency: nothing else can give one.
        const auto khz = Ask<double>(in_, out_, "Internal Clock Frequency (kHz) ? ",
                                     [](double v) { return v > 0.0; });
        if (!khz) return std::nullopt;
        a.kHz = *khz;
        const auto duty = Ask<int>(in_, out_, "Duty Cycle (%) ? ", [](int) { return true; });
        if (!duty) return std::nullopt;
        a.dutyPercent = *duty;
        const auto phase = Ask<int>(in_, out_, "Clock Phase (deg) ? ", [](int) { return true; });
        if (!phase) return std::nullopt;
        a.phaseDegrees = *phase;
        return a;
    }

    // Sends the writes one at a time in the order they were built, each waiting for its outcome
    // before the next. A failure is reported and the remaining writes are still tried.
    void WriteClockOutput(const ClockAnswers& answers) {
        IConnectionManager* connection = system_->GetConnection();
        for (const RegisterValue& w : ClockOutputWrites(*system_, answers)) {
            const WriteOutcome outcome = connection != nullptr
                                             ? WriteControllerRegister(*connection, w.reg, w.value)
                                             : WriteOutcome::NotConnected;
            if (outcome != WriteOutcome::Done)
                out_ << "Write to register " << Hex(w.reg) << " failed: " << Describe(outcome)
                     << std::endl;
        }
    }

    std::istream& in_;
    std::ostream& out_;
    std::function<void()> waitForKey_;
    const RoutineChoice* routine_;

    // Released in reverse order by the destructor, explicitly.
    std::unique_ptr<ConnectionList> list_;
    std::vector<NyxSystem> systems_;
    std::unique_ptr<NyxSystem> system_;
};

}  // namespace

// Run's result is dropped because without a routine each of its returns is true.
int RunDialogue(std::istream& in, std::ostream& out, const std::function<void()>& waitForKey) {
    Dialogue dialogue(in, out, waitForKey, nullptr);
    dialogue.Run();
    return 0;
}

// A pass becomes 0; a failed routine, an empty scan or no choice becomes 1.
int RunDialogue(std::istream& in, std::ostream& out, const std::function<void()>& waitForKey,
                const RoutineChoice& routine) {
    Dialogue dialogue(in, out, waitForKey, &routine);
    return dialogue.Run() ? 0 : 1;
}

}  // namespace Nyx::App
