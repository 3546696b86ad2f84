#pragma once
// A unit on the in-process link with an identified synthesiser, for the EEPROM and file-system
// suites. The connection can be told to misbehave the ways the kit must survive: hold every
// request back until the unit's answer has been reported (so outcomes precede the sender's
// bookkeeping), refuse to queue after a number of requests, or lose requests altogether.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/log/core.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "common/UnitOnLink.h"
#include "nyx/connection/NyxSynthesiser.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/device/FileSystemTable.h"
#include "nyx/device/FileSystemTableReader.h"
#include "unitsim/Eeprom.h"
#include "unitsim/LinkFront.h"
#include "unitsim/Unit.h"
#include "unitsim/link/LinkConnection.h"

namespace Nyx::Testing {

class ScriptedConnection : public Nyx::Sim::LinkConnection {
  public:
    using LinkConnection::LinkConnection;

    int SendMsg(const HostReport& request) override {
        if (lose_) return lostId_++;
        if (refuseAfter_ >= 0 && sent_ >= refuseAfter_) return -1;
        const int id = LinkConnection::SendMsg(request);
        if (id > 0) ++sent_;
        EventRecorder* watcher = answerFirst_;
        if (id > 0 && watcher != nullptr) {
            // The watcher is subscribed after the operation's own receiver, so once it has seen
            // the outcome the receiver has seen it too: before this id reaches the caller.
            watcher->WaitFor([id](const std::vector<RecordedEvent>& ev) {
                for (const auto& e : ev)
                    if (e.param == id && e.event >= 1 && e.event <= 7) return true;
                return false;
            });
        }
        return id;
    }

    void AnswerBeforeReturning(EventRecorder* watcher) { answerFirst_ = watcher; }
    void RefuseAfter(int n) {
        sent_ = 0;
        refuseAfter_ = n;
    }
    void LoseRequests(bool lose) { lose_ = lose; }

  private:
    std::atomic<EventRecorder*> answerFirst_{nullptr};
    std::atomic<int> refuseAfter_{-1};
    std::atomic<int> sent_{0};
    std::atomic<bool> lose_{false};
    std::atomic<int> lostId_{1000000};
};

class FileSystemWorld : public ::testing::Test {
  protected:
    void SetUp() override {
        boost::log::core::get()->set_logging_enabled(false);
        Connect();
        Identify();
    }
    void TearDown() override { cm.Disconnect(); }

    // Time-outs of seconds (LinkTimeouts).
    void Connect(LinkTimeouts t = {}) {
        cm.SetTimeouts(t.sendMs, t.receiveMs, t.freeMs, 0);
        cm.Connect("link");
        ASSERT_TRUE(cm.IsOpen());
    }
    // Short send and receive time-outs from now on, for replies that do not come.
    void UseShortTimeouts() { ShortenTimeouts(cm); }

    // A valid synthesiser holding the given table (an empty, invalid one by default).
    void Identify(const FileSystemTable& table = FileSystemTable()) {
        sys.SetSynthesiser(NyxSynthesiser("Nyx4", "Test synthesiser",
                                          NyxSynthesiser::Capabilities(), FWVersion(), table,
                                          nullptr));
    }

    // Stores the table on the unit, has the kit read it as a scan would, and forgets the
    // requests that took.
    void Install(const std::vector<Sim::FileEntry>& entries) {
        Sim::WriteFileTable(unit, entries);
        Identify(FileSystemTableReader(sys).Read());
        ASSERT_TRUE(Held().IsValid());
        unit.Log().Clear();
    }

    const FileSystemTable& Held() const { return sys.GetSynthesiser().GetFST(); }

    std::vector<Sim::Request> Sent(int fc) const { return unit.Log().Matching(fc); }
    std::size_t EepromWrites() const {
        std::size_t n = 0;
        for (const auto& r : Sent(2)) n += !r.read;
        return n;
    }

    Sim::Unit unit;
    Sim::LinkFront front{unit};
    ScriptedConnection cm{front};
    NyxSystem sys{&cm, "link"};
};

inline std::vector<uint8_t> Pattern(std::size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

inline std::string Name8(const std::string& s) {
    std::string n = s.substr(0, 8);
    n.resize(8, '\0');
    return n;
}

}  // namespace Nyx::Testing
