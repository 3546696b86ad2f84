// Finding units on the injected port list: which ports are probed, what a unit's port string
// becomes, and which port strings Connect opens.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "SerialWorld.h"
#include "nyx/connection/NyxSystem.h"
#include "unitsim/SettingsBlocks.h"

namespace Nyx::Testing {
namespace {

using Sim::Fault;

// Requests that reached a pseudo-terminal that no unit serves.
std::vector<Sim::Request> Drain(const Sim::Pty& pty) {
    Sim::RequestFramer framer;
    std::vector<Sim::Request> out;
    uint8_t buf[512];
    for (;;) {
        pollfd p{pty.Master(), POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
        const ssize_t n = ::read(pty.Master(), buf, sizeof buf);
        if (n <= 0) break;
        for (auto& r : framer.Push(buf, static_cast<std::size_t>(n))) out.push_back(r);
    }
    return out;
}

TrackedList<std::string> Mask(std::vector<std::string> entries) {
    TrackedList<std::string> m;
    for (auto& e : entries) m.push_back(e);
    return m;
}

class SerialDiscovery : public SerialWorld {
  protected:
    void SetUp() override {
        SerialWorld::SetUp();
        ASSERT_TRUE(dead.Valid());
        UsePorts({"/nonexistent/ttyNYX0", dead.DevicePath(), Path()});
    }
    Sim::Pty dead;  // a port with nothing behind it
};

TEST_F(SerialDiscovery, FindsTheUnitAndPassesOverPortsWithoutOne) {
    const auto found = cm->Discover(Mask({}));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].GetPort(), PortString());
    EXPECT_EQ(found[0].GetConnection(), cm.get());
    EXPECT_TRUE(found[0].GetController().IsValid());
    EXPECT_EQ(found[0].GetController().GetModel(), "NyxP");
    EXPECT_FALSE(cm->IsOpen());

    // The silent port was opened and asked for a name, then left; the unit was asked once and
    // left with the closing request.
    const auto asked = Drain(dead);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front().fc, Sim::Settings::Fc);
    EXPECT_EQ(asked.front().addr, 0);
    EXPECT_TRUE(asked.front().read);
    EXPECT_EQ(asked.front().len, 16);
    const auto names = unit.Log().Matching(Sim::Settings::Fc, Sim::Settings::NameRegister);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].len, 16);
    EXPECT_EQ(unit.Log().Snapshot().back().fc, Sim::Fc::InterruptMask);
}

TEST_F(SerialDiscovery, PortMaskProbesOnlyItsEntries) {
    struct Case {
        const char* what;
        std::function<std::string()> entry;
        std::size_t found;
        bool unitAsked, deadAsked;
    } const cases[] = {
        {"the unit's port", [&] { return Path(); }, 1, true, false},
        {"the silent port", [&] { return dead.DevicePath(); }, 0, false, true},
        {"a port not listed", [] { return std::string("/dev/ttyNYX9"); }, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unit.Log().Clear();
        Drain(dead);
        EXPECT_EQ(cm->Discover(Mask({c.entry()})).size(), c.found);
        EXPECT_EQ(unit.Log().Size() > 0, c.unitAsked);
        EXPECT_EQ(!Drain(dead).empty(), c.deadAsked);
    }
}

TEST_F(SerialDiscovery, UnitNameComesOnlyFromAGoodReply) {
    UsePorts({Path()});
    struct Case {
        const char* stored;
        std::optional<Fault> fault;
        std::string name;
    } const cases[] = {
        {"NYX01", std::nullopt, "NYX01"},
        // Only the leading letters and digits name the unit.
        {"AB-12", std::nullopt, "AB"},
        // Something answered, but what it said is not to be trusted: the unit is still
        // identified, without a name.
        {"NYX01", Fault::BadCrc(), ""},
        {"NYX01", Fault::Refused(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sim::SetUnitName(unit, c.stored);
        if (c.fault) unit.Inject(Fault(*c.fault).At(Sim::Settings::Fc, 0));
        const auto found = cm->Discover(Mask({}));
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].GetPort(), c.name + ":" + Path());
        // The port string opens the unit again.
        cm->Connect(found[0].GetPort());
        EXPECT_TRUE(cm->IsOpen());
        cm->Disconnect();
    }
}

TEST_F(SerialDiscovery, ConnectBeforeAnyDiscoveryScansFirst) {
    cm->Connect(PortString());
    ASSERT_TRUE(cm->IsOpen());
    // The scan asked for the name and closed again before this connection was opened.
    EXPECT_EQ(unit.Log().Matching(Sim::Settings::Fc, 0).size(), 1u);
    EXPECT_EQ(unit.Log().Matching(Sim::Fc::InterruptMask).size(), 1u);
    EXPECT_FALSE(Drain(dead).empty());
}

TEST_F(SerialDiscovery, WhichPortStringsOpen) {
    cm->Discover(Mask({Path()}));
    struct Case {
        std::string port;
        bool opens;
    } const cases[] = {
        {PortString(), true},
        {"SOMEONE:" + Path(), true},
        {":" + Path(), true},
        // A bare device path names the port itself.
        {Path(), true},
        // A name without a path says nowhere to go.
        {Sim::Settings::DefaultName, false},
        {std::string(Sim::Settings::DefaultName) + ":", false},
        {"NYX01:/nonexistent/ttyNYX0", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        cm->Connect(c.port);
        EXPECT_EQ(cm->IsOpen(), c.opens);
        cm->Disconnect();
        EXPECT_FALSE(cm->IsOpen());
    }
}

TEST_F(SerialDiscovery, RefusedWhileConnected) {
    cm->Discover(Mask({Path()}));
    cm->Connect(PortString());
    ASSERT_TRUE(cm->IsOpen());
    unit.Log().Clear();
    EXPECT_TRUE(cm->Discover(Mask({})).empty());
    EXPECT_TRUE(cm->IsOpen());
    EXPECT_EQ(unit.Log().Size(), 0u);
    EXPECT_TRUE(Drain(dead).empty());
}

}  // namespace
}  // namespace Nyx::Testing
