#include "routines/TestEEPROMLoop.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "nyx/connection/NyxSynthesiser.h"
#include "nyx/device/EEPROM.h"
#include "nyx/device/FileSystemManager.h"
#include "nyx/device/FileSystemTable.h"
#include "routines/BoundedWait.h"

namespace Nyx::App {

namespace {

constexpr int kTarget = 0;
constexpr int kRounds = 33;
// The longest range a round draws; the scratch area is looked for at this size first.
constexpr std::uint32_t kLongestRange = 16384;
constexpr std::uint32_t kSmallestScratch = 256;
constexpr std::uint32_t kChunkBytes = 64;
constexpr std::uint32_t kPageBytes = 1024;

struct Scratch {
    std::uint32_t address = 0;
    std::uint32_t size = 0;
};

// The largest free area (halving down from the longest range) the file table leaves.
std::optional<Scratch> FindScratch(NyxSystem& system) {
    FileSystemManager files(system);
    for (std::uint32_t size = kLongestRange; size >= kSmallestScratch; size /= 2) {
        std::uint32_t address = 0;
        if (files.FindSpace(address, std::size_t{size})) return Scratch{address, size};
    }
    return std::nullopt;
}

enum class Step { Done, UnitError, NoEnd };

// One EEPROM object and its supervisor for the whole loop; every step is waited for with a
// bound of one exchange per chunk and per page edge.
class Session {
  public:
    Session(NyxSystem& system, std::ostream& out)
        : connection_(system.GetConnection()), eeprom_(system), out_(out) {
        for (int e : kEvents) eeprom_.Subscribe(e, &supervisor_);
    }
    ~Session() {
        for (int e : kEvents) eeprom_.Unsubscribe(e, &supervisor_);
    }

    Step Write(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
        supervisor_.Reset();
        eeprom_.SetData(bytes);
        return Settle(eeprom_.Write(kTarget, address), bytes.size());
    }
    Step Read(std::uint32_t address, std::uint32_t length, std::vector<std::uint8_t>& bytes) {
        supervisor_.Reset();
        const Step step = Settle(eeprom_.Read(kTarget, address, length) >= 0, length);
        if (step == Step::Done) eeprom_.GetData(bytes);
        return step;
    }

    // Says why the last step did not end well.
    void Explain(Step step) const {
        if (step == Step::NoEnd)
            ReportWaitEnd(out_, lastWait_, "EEPROM", lastBound_);
        else if (step == Step::UnitError)
            out_ << "EEPROM FAILED: the unit did not take or give every chunk" << std::endl;
    }

  private:
    static constexpr int kEvents[] = {EEPROMEvent::WriteDone, EEPROMEvent::ReadDone,
                                      EEPROMEvent::Error};

    Step Settle(bool queued, std::size_t bytes) {
        // A refusal before any chunk was queued raises nothing: there is nothing to wait for.
        if (!queued) return Step::UnitError;
        lastBound_ = OperationBound(TimeoutsOf(connection_),
                                    bytes / kChunkBytes + bytes / kPageBytes + 2);
        lastWait_ = WaitWhileBusy([&] { return supervisor_.IsBusy(); }, connection_, lastBound_);
        if (lastWait_ != WaitEnd::Ended) return Step::NoEnd;
        return supervisor_.HasFailed() ? Step::UnitError : Step::Done;
    }

    IConnectionManager* connection_;
    EEPROM eeprom_;
    EEPROMSupervisor supervisor_;
    std::ostream& out_;
    WaitEnd lastWait_ = WaitEnd::Ended;
    std::chrono::milliseconds lastBound_{0};
};

void WriteFile(const char* name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream file(name, std::ios::binary | std::ios::trunc);
    if (file) file.write(reinterpret_cast<const char*>(bytes.data()),
                         static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

bool TestEEPROMLoop(NyxSystem& system, std::ostream& out) {
    // Without a table read from the unit every file would look free.
    const NyxSynthesiser& synth = system.GetSynthesiser();
    if (!synth.IsValid() || !synth.GetFST().IsValid()) {
        out << "EEPROM loop test not run: the synthesiser's file table could not be read"
            << std::endl;
        return false;
    }
    const std::optional<Scratch> scratch = FindScratch(system);
    if (!scratch) {
        out << "EEPROM loop test not run: the synthesiser's file table shows no free scratch area"
            << std::endl;
        return false;
    }
    Session session(system, out);
    std::vector<std::uint8_t> original;
    const Step saved = session.Read(scratch->address, scratch->size, original);
    if (saved != Step::Done) {
        out << "EEPROM loop test not run: the scratch area could not be read" << std::endl;
        session.Explain(saved);
        return false;
    }

    std::mt19937 generator(static_cast<std::uint32_t>(std::time(nullptr)));
    const std::uint32_t last = scratch->address + scratch->size - 1;
    std::uniform_int_distribution<std::uint32_t> addresses(scratch->address, last);
    std::uniform_int_distribution<int> bytes(0, 255);

    bool passed = true;
    Step lastStep = Step::Done;
    for (int round = 0; round < kRounds && passed; ++round) {
        const std::uint32_t address = addresses(generator);
        // What is left of the scratch area from the address on bounds the length.
        const std::uint32_t length = addresses(generator) % (last - address + 1);
        out << "Randomly chosen address: " << address << std::endl;
        out << "Randomly chosen length: " << length << std::endl;
        out << "Looping data through EEPROM: " << std::flush;

        std::vector<std::uint8_t> written(length);
        for (std::uint8_t& b : written) b = static_cast<std::uint8_t>(bytes(generator));
        std::vector<std::uint8_t> readBack;
        Step step = session.Write(address, written);
        if (step == Step::Done) step = session.Read(address, length, readBack);
        lastStep = step;
        if (step != Step::Done) {
            out << "FAILED" << std::endl;
            session.Explain(step);
            passed = false;
        } else if (readBack == written) {
            out << "PASS" << std::endl;
        } else {
            WriteFile("report.dat", written);
            WriteFile("response.dat", readBack);
            out << "FAILED" << std::endl;
            passed = false;
        }
    }

    // A unit that stopped answering would only run the restore into its bound as well.
    if (lastStep == Step::NoEnd || session.Write(scratch->address, original) != Step::Done)
        out << "EEPROM scratch area at " << scratch->address << " (" << scratch->size
            << " bytes) could not be restored" << std::endl;
    return passed;
}

}  // namespace Nyx::App
