/*
 * Keeps one process-wide set of backends and USB ids behind a single mutex. Getters fill an empty
 * slot while holding the lock and return a shared pointer, so two threads asking at once get the
 * same default. Setters overwrite a slot, while RestoreDefaults and Scope exchange the whole set
 * at once.
 */
#include "platform/PlatformRegistry.h"

#include <mutex>

#include "platform/LibFtdiAccess.h"
#include "platform/LibUsbAccess.h"
#include "platform/LinuxSocket.h"

namespace Nyx {

namespace {

// A null entry stands for "the default", made on first use: the real USB backends initialise
// their libraries only when a module actually asks for them.
struct Entries {
    std::shared_ptr<ISerialPortLister> serialPorts;
    std::shared_ptr<IFtdiAccess> ftdi;
    std::shared_ptr<IUsbAccess> usb;
    std::shared_ptr<INetworkInterfaceLister> network;
    std::shared_ptr<ISocketFactory> sockets;
    // Unlike the backends, the id lists start out filled, because an empty list is a valid setting
    // and could not also stand for "use the default".
    std::vector<UsbId> ftdiIds = PlatformRegistry::DefaultFtdiIds();
    std::vector<UsbId> cypressIds = PlatformRegistry::DefaultCypressIds();
};

// Held in a function so that it is built on first use, which lets static initialisers in other
// source files call the registry. The mutex is not recursive: code run while it is held must not
// call back into the registry.
std::mutex& RegistryMutex() {
    static std::mutex m;
    return m;
}

Entries& TheEntries() {
    static Entries e;
    return e;
}

}  // namespace

std::vector<UsbId> PlatformRegistry::DefaultFtdiIds() {
    return {
        {0x0403, 0x6001}, {0x0403, 0x6010}, {0x0403, 0x6011}, {0x0403, 0x6014}, {0x0403, 0x6015}};
}

std::vector<UsbId> PlatformRegistry::DefaultCypressIds() {
    return {{0x04B4, 0x00F1}};
}

std::shared_ptr<ISerialPortLister> PlatformRegistry::SerialPortLister() {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto& e = TheEntries();
    if (!e.serialPorts) e.serialPorts = std::make_shared<SysfsSerialPortLister>();
    return e.serialPorts;
}

void PlatformRegistry::SetSerialPortLister(std::shared_ptr<ISerialPortLister> lister) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    TheEntries().serialPorts = std::move(lister);
}

std::shared_ptr<IFtdiAccess> PlatformRegistry::FtdiAccess() {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto& e = TheEntries();
    // The default is constructed with the lock held, so its constructor must not ask the registry
    // for ids; reading them later, at listing time, is fine.
    if (!e.ftdi) e.ftdi = std::make_shared<LibFtdiAccess>();
    return e.ftdi;
}

void PlatformRegistry::SetFtdiAccess(std::shared_ptr<IFtdiAccess> access) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    TheEntries().ftdi = std::move(access);
}

std::shared_ptr<IUsbAccess> PlatformRegistry::UsbAccess() {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto& e = TheEntries();
    if (!e.usb) e.usb = std::make_shared<LibUsbAccess>();
    return e.usb;
}

void PlatformRegistry::SetUsbAccess(std::shared_ptr<IUsbAccess> access) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    TheEntries().usb = std::move(access);
}

std::shared_ptr<INetworkInterfaceLister> PlatformRegistry::NetworkInterfaceLister() {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto& e = TheEntries();
    if (!e.network) e.network = std::make_shared<SystemNetworkInterfaceLister>();
    return e.network;
}

void PlatformRegistry::SetNetworkInterfaceLister(std::shared_ptr<INetworkInterfaceLister> lister) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    TheEntries().network = std::move(lister);
}

std::shared_ptr<ISocketFactory> PlatformRegistry::Sockets() {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto& e = TheEntries();
    if (!e.sockets) e.sockets = std::make_shared<LinuxSocketFactory>();
    return e.sockets;
}

void PlatformRegistry::SetSockets(std::shared_ptr<ISocketFactory> factory) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    TheEntries().sockets = std::move(factory);
}

// Returns a copy, so the caller can walk the list without the lock while another thread replaces
// it.
std::vector<UsbId> PlatformRegistry::FtdiIds() {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    return TheEntries().ftdiIds;
}

void PlatformRegistry::SetFtdiIds(std::vector<UsbId> ids) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    TheEntries().ftdiIds = std::move(ids);
}

std::vector<UsbId> PlatformRegistry::CypressIds() {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    return TheEntries().cypressIds;
}

void PlatformRegistry::SetCypressIds(std::vector<UsbId> ids) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    TheEntries().cypressIds = std::move(ids);
}

void PlatformRegistry::RestoreDefaults() {
    // Built before locking; its null slots and factory ids become the registry's contents through
    // the swap, and it leaves with the old ones.
    Entries fresh;
    {
        std::lock_guard<std::mutex> lock(RegistryMutex());
        std::swap(TheEntries(), fresh);
    }
    // The old backends are released here, outside the lock: a USB backend's destructor joins
    // its event thread.
}

// Defined here so that the header need not expose Entries; the out-of-line destructor is what lets
// unique_ptr hold the incomplete type there.
struct PlatformRegistry::Scope::Saved {
    Entries entries;
};

PlatformRegistry::Scope::Scope() : saved_(std::make_unique<Saved>()) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    // Copies the shared pointers, so the current backends stay alive even if they are replaced
    // during the scope. A slot that is still null is saved as null, and a default first created
    // inside the scope is dropped at its end.
    saved_->entries = TheEntries();
}

// Whatever was installed since construction is overwritten, id lists included, so nested scopes
// must end in reverse order of creation.
PlatformRegistry::Scope::~Scope() {
    {
        std::lock_guard<std::mutex> lock(RegistryMutex());
        std::swap(TheEntries(), saved_->entries);
    }
    // After the swap this holds the scope's own backends; releasing them after the lock is gone
    // lets their destructors join threads that may need the registry.
    saved_.reset();
}

}  // namespace Nyx
