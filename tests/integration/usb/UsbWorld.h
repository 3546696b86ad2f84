/*
 * Lets the FTDI and Cypress connection modules run against simulated units inside the test
 * process. Both fixtures take the same path: the constructor installs the fake bus, AddUnit puts a
 * unit with its device and front on it, MakeModule creates the module, and ConnectOne does all of
 * this for a single unit. Requests then pass from the module through the fake device and the front
 * to the unit, while the shared recorder collects the module's events. The recorder follows one
 * module at a time, so it is detached before that module is replaced or disconnected.
 */
#pragma once
// The worlds "units behind fake FTDI bridges" and "units behind fake USB devices": each unit is a
// simulated unit wired to its fake device through its front, the fake buses are installed in the
// platform registry, and the connection module is made after them, with short time-outs and the
// logging core off.

#include <gtest/gtest.h>

#include <boost/log/core.hpp>
#include <boost/uuid/nil_generator.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/UnitOnLink.h"
#include "common/WaitUntil.h"
#include "nyx/connection/CM_CYUSB.h"
#include "nyx/connection/CM_FTDI.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/messages/MessageEventTrigger.h"
#include "platform/FakeFtdiAccess.h"
#include "platform/FakeUsbAccess.h"
#include "platform/PlatformRegistry.h"
#include "unitsim/MemoryBlocks.h"
#include "unitsim/SettingsBlocks.h"
#include "unitsim/Unit.h"
#include "unitsim/usb/FtdiFront.h"
#include "unitsim/usb/UsbFront.h"

namespace Nyx::Testing {

// Milliseconds. Tests fill these by position, as in {100, 300, 2000}, so the order of the fields
// must not change.
struct UsbTimeouts {
    int sendMs = 200;
    int receiveMs = 300;
    int freeMs = 2000;
};

inline TrackedList<std::string> NoMask() {
    return TrackedList<std::string>();
}

// The function-local static is made once and outlives every caller, so the returned reference
// stays valid.
inline const boost::uuids::uuid& NilId() {
    static const boost::uuids::uuid id = boost::uuids::nil_uuid();
    return id;
}

// A deque of the given bytes, for the transfer calls.
inline boost::container::deque<uint8_t> DequeOf(const std::vector<uint8_t>& bytes) {
    return boost::container::deque<uint8_t>(bytes.begin(), bytes.end());
}

// i * 7 alone would repeat every 256 bytes; i / 251 shifts each stretch, so misplaced blocks show
// up. With seed 3, byte 0 is 3 and byte 256 is 4. The whole pattern repeats only after 64256
// bytes.
inline std::vector<uint8_t> Pattern(std::size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
    return out;
}

class FtdiWorld : public ::testing::Test {
  protected:
    // Members are destroyed in reverse order, so the front goes before the unit it was built on.
    struct Bridge {
        std::unique_ptr<Sim::Unit> unit;
        std::shared_ptr<FakeFtdiDevice> device;
        std::unique_ptr<Sim::FtdiFront> front;
    };

    FtdiWorld() {
        boost::log::core::get()->set_logging_enabled(false);
        PlatformRegistry::SetFtdiAccess(bus);
    }
    void TearDown() override {
        // Detached first, so that the recorder hears nothing of the disconnect. A test that never
        // made a module leaves cm null.
        recorder.Detach();
        if (cm) cm->Disconnect();
    }

    // A bridge with a unit behind it, at the end of the bus.
    Bridge& AddUnit(const std::string& serial, const std::string& description = "USB Lite") {
        Bridge b;
        b.unit = std::make_unique<Sim::Unit>();
        Sim::InstallMemoryBlocks(*b.unit);
        b.device = bus->AddDevice(serial, description);
        b.front = std::make_unique<Sim::FtdiFront>(*b.unit, b.device);
        // Moving the Bridge moves only pointers, so the unit stays where the front was told it is.
        // The returned reference is good until the next AddUnit, which may reallocate the vector.
        bridges.push_back(std::move(b));
        return bridges.back();
    }

    void MakeModule(UsbTimeouts t = {}) {
        recorder.Detach();
        // The new module is built before the assignment destroys the old one.
        cm = std::make_unique<CM_FTDI>();
        cm->SetTimeouts(t.sendMs, t.receiveMs, t.freeMs, 0);
        recorder.Attach(*cm);
    }

    // One unit "Nyx0001", connected, its log cleared.
    void ConnectOne(UsbTimeouts t = {}) {
        AddUnit("Nyx0001");
        MakeModule(t);
        cm->Connect("Nyx0001");
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(cm->IsOpen());
        Unit().Log().Clear();
        recorder.Clear();
    }

    Sim::Unit& Unit(std::size_t i = 0) { return *bridges.at(i).unit; }

    // Declaration order matters: cm is destroyed first and the registry scope last, so the module
    // never outlives the units or the bus.
    PlatformRegistry::Scope registry;
    std::shared_ptr<FakeFtdiAccess> bus = std::make_shared<FakeFtdiAccess>();
    std::vector<Bridge> bridges;
    EventRecorder recorder;
    std::unique_ptr<CM_FTDI> cm;
};

class CypressWorld : public ::testing::Test {
  protected:
    struct Device {
        std::unique_ptr<Sim::Unit> unit;
        std::shared_ptr<FakeUsbDevice> device;
        std::unique_ptr<Sim::UsbFront> front;
    };

    CypressWorld() {
        boost::log::core::get()->set_logging_enabled(false);
        PlatformRegistry::SetUsbAccess(bus);
    }
    void TearDown() override {
        recorder.Detach();
        if (cm) cm->Disconnect();
    }

    // The default argument is evaluated on each call, so every unit gets a fake device of its own.
    Device& AddUnit(const std::string& name = Sim::Settings::DefaultName,
                    std::shared_ptr<FakeUsbDevice> device = std::make_shared<FakeUsbDevice>()) {
        Device d;
        d.unit = std::make_unique<Sim::Unit>();
        Sim::SetUnitName(*d.unit, name);
        d.device = std::move(device);
        bus->AddDevice(d.device);
        d.front = std::make_unique<Sim::UsbFront>(*d.unit, d.device);
        devices.push_back(std::move(d));
        return devices.back();
    }

    void MakeModule(UsbTimeouts t = {}) {
        recorder.Detach();
        cm = std::make_unique<CM_CYUSB>();
        cm->SetTimeouts(t.sendMs, t.receiveMs, t.freeMs, 0);
        recorder.Attach(*cm);
    }

    // "NyxSim01" gives "NyxSim01:USB". A second unit of the same name is listed with "#2"
    // appended, which this does not produce.
    static std::string PortOf(const std::string& name) { return name + ":USB"; }

    // One unit, discovered and connected, its log cleared.
    void ConnectOne(UsbTimeouts t = {}) {
        AddUnit();
        MakeModule(t);
        ASSERT_EQ(cm->Discover(NoMask()).size(), 1u);
        cm->Connect(PortOf(Sim::Settings::DefaultName));
        ASSERT_TRUE(cm->IsOpen());
        Unit().Log().Clear();
        recorder.Clear();
    }

    // The index counts AddUnit calls from 0; at() throws when there is no such unit.
    Sim::Unit& Unit(std::size_t i = 0) { return *devices.at(i).unit; }
    Sim::UsbFront& Front(std::size_t i = 0) { return *devices.at(i).front; }
    FakeUsbDevice& Fake(std::size_t i = 0) { return *devices.at(i).device; }

    PlatformRegistry::Scope registry;
    std::shared_ptr<FakeUsbAccess> bus = std::make_shared<FakeUsbAccess>();
    std::vector<Device> devices;
    EventRecorder recorder;
    std::unique_ptr<CM_CYUSB> cm;
};

}  // namespace Nyx::Testing
