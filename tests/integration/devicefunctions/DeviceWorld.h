#pragma once
// A unit on the in-process link with both boards identified, for the device functions, and a
// recorder of the events they raise in every form (the double form included).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/UnitOnLink.h"
#include "identification/IdentificationWorld.h"
#include "nyx/connection/NyxController.h"
#include "nyx/connection/NyxSynthesiser.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/data/ImageTableEntry.h"
#include "nyx/device/FileSystemTable.h"
#include "nyx/device/FileSystemTableReader.h"
#include "unitsim/Eeprom.h"
#include "unitsim/Registers.h"

namespace Nyx::Testing {

using Sim::Bytes;

// One event: the int form (`param`) or the double form (`value` set).
struct DeviceEvent {
    int event = -1;
    int param = 0;
    std::optional<double> value;
};

class DeviceEventRecorder : public IEventHandler {
  public:
    void EventAction(void*, const int event, const int param) override { Add({event, param, {}}); }
    void EventAction(void*, const int event, const double value) override {
        Add({event, 0, value});
    }

    std::vector<DeviceEvent> Events() const {
        std::lock_guard<std::mutex> lk(m_);
        return events_;
    }
    std::vector<DeviceEvent> Of(int event) const {
        std::vector<DeviceEvent> out;
        for (const auto& e : Events())
            if (e.event == event) out.push_back(e);
        return out;
    }
    // Waits until `n` events (of the given number, or of any when -1) have arrived.
    bool WaitCount(int event, std::size_t n,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, timeout, [&] {
            std::size_t c = 0;
            for (const auto& e : events_) c += event < 0 || e.event == event;
            return c >= n;
        });
    }
    void Clear() {
        std::lock_guard<std::mutex> lk(m_);
        events_.clear();
    }

  private:
    void Add(DeviceEvent e) {
        {
            std::lock_guard<std::mutex> lk(m_);
            events_.push_back(e);
        }
        cv_.notify_all();
    }
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<DeviceEvent> events_;
};

// Switches the logging core off before the system object below logs its construction.
struct LoggingOff {
    LoggingOff() { boost::log::core::get()->set_logging_enabled(false); }
};

class DeviceWorld : public UnitOnLink {
  protected:
    void SetUp() override {
        UnitOnLink::SetUp();
        Identify("Nyx4", 60);
    }

    void Identify(const std::string& model, int revision, bool valid = true,
                  const FileSystemTable& table = FileSystemTable()) {
        sys.SetController(NyxController("NyxP", "Test controller", NyxController::Capabilities(),
                                        FWVersion(), ImageTable()));
        sys.SetSynthesiser(valid ? NyxSynthesiser(model, "Test synthesiser",
                                                  NyxSynthesiser::Capabilities(),
                                                  FWVersion({0x0100, static_cast<uint16_t>(revision), 0, 0}), table,
                                                  nullptr)
                                 : NyxSynthesiser());
    }

    // Stores the file table on the unit and identifies the synthesiser with it, as a scan would.
    void Install(const std::vector<Sim::FileEntry>& entries, const std::string& model,
                 int revision) {
        Sim::WriteFileTable(unit, entries);
        Identify(model, revision);
        Identify(model, revision, true, FileSystemTableReader(sys).Read());
        ASSERT_TRUE(sys.GetSynthesiser().GetFST().IsValid());
        unit.Log().Clear();
    }

    // A measurement that cannot start says why in one error line led by `lead`: without an
    // identified synthesiser, then on a closed connection (which stays closed).
    void ExpectRefusedStartsSayWhy(const std::function<bool()>& start, const std::string& lead) {
        ExpectRefusedStartsSayWhy({{start, lead}});
    }
    // The same for several starts, each refused in turn with its own line.
    void ExpectRefusedStartsSayWhy(
        const std::vector<std::pair<std::function<bool()>, std::string>>& starts) {
        for (const char* why : {"no identified synthesiser", "the system is not connected"}) {
            SCOPED_TRACE(why);
            if (why == std::string("no identified synthesiser"))
                Identify("Nyx4", 60, false);
            else
                cm.Disconnect();
            LogCapture log;
            std::vector<std::string> lines;
            for (const auto& [start, lead] : starts) {
                EXPECT_FALSE(start()) << lead;
                lines.push_back("error " + lead + why);
            }
            // Replies the identification drew may still be logged (info, trace) meanwhile.
            std::vector<std::string> errors;
            for (const std::string& l : log.Lines())
                if (l.rfind("error ", 0) == 0) errors.push_back(l);
            EXPECT_EQ(errors, lines);
        }
    }

    // Waits until the unit has logged a request the predicate accepts.
    bool WaitRequest(const std::function<bool(const Sim::Request&)>& pred,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& r : unit.Log().Snapshot())
                if (pred(r)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    std::vector<Sim::Request> Writes(int fc, std::optional<uint16_t> addr = std::nullopt) const {
        std::vector<Sim::Request> out;
        for (const auto& r : unit.Log().Matching(fc, addr))
            if (!r.read) out.push_back(r);
        return out;
    }
    std::size_t Reads(int fc) const {
        std::size_t n = 0;
        for (const auto& r : unit.Log().Matching(fc)) n += r.read;
        return n;
    }

    LoggingOff quiet_;
    NyxSystem sys{&cm, "link"};
};

}  // namespace Nyx::Testing
