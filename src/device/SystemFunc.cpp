#include "nyx/device/SystemFunc.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "connection/exchange/OpenUnit.h"
#include "connection/exchange/WorkerThread.h"
#include "connection/exchange/Exchange.h"
#include "nyx/messages/FunctionCodes.h"
#include "connection/exchange/Request.h"
#include "connection/exchange/CallsUnderWay.h"
#include "connection/exchange/ResponseReceiver.h"
#include "connection/exchange/SynthesiserWrites.h"
#include "device/EepromSession.h"
#include "device/ScriptFiles.h"
#include "device/StartupBlock.h"
#include "messages/privateutil.h"
#include "nyx/connection/IConnectionManager.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/device/DDSScript.h"
#include "nyx/device/FileSystemManager.h"
#include "nyx/device/FileSystemReader.h"
#include "nyx/device/FileSystemTable.h"
#include "nyx/device/FileSystemTableViewer.h"
#include "nyx/device/FileSystemTableWriter.h"
#include "nyx/messages/EventTriggers.h"

namespace Nyx {

namespace {

constexpr uint16_t kRegister13 = 13;
constexpr uint16_t kRegister18 = 18;
constexpr uint16_t kRegister19 = 19;
constexpr uint16_t kRegister20 = 20;
constexpr uint16_t kRegister48 = 48;
constexpr uint16_t kRegister13Bit3 = 0x0008;
constexpr uint16_t kReadbackBytes = 2;

// The synthesiser runs the default one of these at power-up, from the firmware revisions on
// that run scripts at all.
constexpr char kPaccClear[] = "pacc_clr";
constexpr char kPaccNoClear[] = "paccnclr";
constexpr uint8_t kScriptType = 3;
// Names as the table keeps them: cut or NUL-padded to 8 characters.
constexpr std::size_t kNameChars = 8;

constexpr uint8_t kPaccClearByte = 0x20;
constexpr uint8_t kPaccNoClearByte = 0x00;
constexpr uint32_t kFileMagicBytes = 2;
constexpr int kFileSlots = static_cast<int>(FileSystemTable::kSlots);

DDSScriptRegister Fr2Write(uint8_t firstByte) {
    return DDSScriptRegister(DDSScriptRegister::FR2, {firstByte, 0x00});
}

// Stores the script with one write of FR2; the slot, or -1.
int StoreFr2Script(NyxSystem& system, const char* name, uint8_t firstByte) {
    const DDSScript script{Fr2Write(firstByte)};
    return DDSScriptDownload(system, script).Store(name, false);
}

bool IsPaccScript(const FileSystemTableEntry& e) {
    return e.GetType() == kScriptType &&
           (ScriptFiles::NameMatches(e.GetName(), kPaccClear, kNameChars) ||
            ScriptFiles::NameMatches(e.GetName(), kPaccNoClear, kNameChars));
}

// The first script slot of that name whose file holds exactly the script; -1 when none.
int HeldCopy(NyxSystem& system, const char* name, uint8_t firstByte) {
    const std::vector<uint8_t> want = Fr2Write(firstByte).GetBytes();
    const FileSystemTableViewer viewer(system);
    for (int i = 0; i < kFileSlots; ++i) {
        const FileSystemTableEntry e = viewer.GetEntry(i);
        if (e.GetType() != kScriptType || !ScriptFiles::NameMatches(e.GetName(), name, kNameChars))
            continue;
        std::vector<uint8_t> held;
        if (FileSystemReader(system, i).Read(held) && held == want) return i;
    }
    return -1;
}

// Every copy of either script the table holds, whatever its contents.
std::vector<int> PaccScriptSlots(const NyxSystem& system) {
    std::vector<int> slots;
    const FileSystemTableViewer viewer(system);
    for (int i = 0; i < kFileSlots; ++i)
        if (IsPaccScript(viewer.GetEntry(i))) slots.push_back(i);
    return slots;
}

// The held table without the files in the slots.
FileSystemTable Without(const NyxSystem& system, const std::vector<int>& slots) {
    FileSystemTable table = system.GetSynthesiser().GetFST();
    for (int slot : slots) table[static_cast<unsigned>(slot)] = FileSystemTableEntry();
    table.Recount();
    return table;
}

// Whether both scripts fit as new files once the slots given are freed: a slot and a place in
// the file area each, the second beside the first, found as the stores will find them.
bool RoomForBothScripts(const NyxSystem& system, const std::vector<int>& freed) {
    FileSystemTable table = Without(system, freed);
    for (uint8_t firstByte : {kPaccClearByte, kPaccNoClearByte}) {
        const uint32_t length =
            static_cast<uint32_t>(Fr2Write(firstByte).GetBytes().size()) + kFileMagicBytes;
        const int slot = table.FirstFreeSlot();
        uint32_t address = 0;
        if (slot < 0 || !table.FindSpace(address, length)) return false;
        table[static_cast<unsigned>(slot)] =
            FileSystemTableEntry(kScriptType, address, length, false);
        table.Recount();
    }
    return true;
}

// How the start-up script is chosen: by the default flags of copies the unit already holds, or
// by storing both scripts anew in place of every old copy. Decided before anything is sent or
// erased, so that a choice that cannot be made leaves the unit's start-up block and its
// scripts as they were.
struct ScriptChoice {
    int heldSlot = -1;     // the held copy to make the default; -1: store both anew
    std::vector<int> old;  // when storing anew: the copies whose room the new pair takes
};

std::optional<ScriptChoice> ChooseScripts(NyxSystem& system, bool clear) {
    const int wanted = HeldCopy(system, clear ? kPaccClear : kPaccNoClear,
                                clear ? kPaccClearByte : kPaccNoClearByte);
    const int other = HeldCopy(system, clear ? kPaccNoClear : kPaccClear,
                               clear ? kPaccNoClearByte : kPaccClearByte);
    if (wanted >= 0 && other >= 0) return ScriptChoice{wanted, {}};
    std::vector<int> old = PaccScriptSlots(system);
    if (RoomForBothScripts(system, old)) return ScriptChoice{-1, std::move(old)};
    // No room for a new pair, but the copy wanted is there: switching the flags is enough.
    if (wanted >= 0) return ScriptChoice{wanted, {}};
    return std::nullopt;
}

// Makes the held copy the default and takes the flag from every other copy of either script.
bool SwitchDefaultScript(NyxSystem& system, int slot) {
    FileSystemManager manager(system);
    // The table lives in an EEPROM: a flag already right is not written again.
    if (!FileSystemTableViewer(system).GetEntry(slot).IsDefault() && !manager.SetDefault(slot))
        return false;
    std::vector<int> flagged;
    {
        const FileSystemTableViewer viewer(system);
        for (int i = 0; i < kFileSlots; ++i) {
            const FileSystemTableEntry e = viewer.GetEntry(i);
            if (i != slot && IsPaccScript(e) && e.IsDefault()) flagged.push_back(i);
        }
    }
    bool ok = true;
    for (int i : flagged) ok = manager.ClearDefault(i) && ok;
    return ok;
}

// Deletes the old copies, stores both scripts and makes the one asked for the default. The
// choice has checked that the table, with the old copies' room freed, takes both, so the old
// ones go first (in one table write) and a table too full to hold both pairs at once still
// takes the new one.
//
// A store can still fail after that (the link goes, the EEPROM does not take a write). The old
// copies are then not put back: the new files may already lie over their bytes. What was stored
// stays, without the default flag, so the unit starts with no phase-accumulator script rather
// than a wrong one; the call reports the failure and a later one makes the pair again.
bool ReplacePhaseAccumulatorScripts(NyxSystem& system, bool clear, const std::vector<int>& old) {
    if (!old.empty() && !FileSystemTableWriter(system, Without(system, old)).Write()) return false;
    const int clearSlot = StoreFr2Script(system, kPaccClear, kPaccClearByte);
    if (clearSlot < 0) return false;
    const int noClearSlot = StoreFr2Script(system, kPaccNoClear, kPaccNoClearByte);
    if (noClearSlot < 0) return false;
    // Both were stored without the default flag; only the chosen one gets it.
    return FileSystemManager(system).SetDefault(clear ? clearSlot : noClearSlot);
}

// The readbacks, in the order the thread reports them when several are waiting.
enum Readback : std::size_t {
    Register48,
    Function0Address1,
    Function0Address2,
    Function0Address0,
    Function15Address0,
    Function15Address1,
    kReadbacks
};

constexpr int kEventOf[kReadbacks] = {
    SystemFuncEvent::Register48Read,         SystemFuncEvent::Function0Address1Read,
    SystemFuncEvent::Function0Address2Read,  SystemFuncEvent::Function0Address0Read,
    SystemFuncEvent::Function15Address0Read, SystemFuncEvent::Function15Address1Read};

constexpr const char* kNameOf[kReadbacks] = {"register 48",           "function 0 address 1",
                                             "function 0 address 2",  "function 0 address 0",
                                             "function 15 address 0", "function 15 address 1"};

}  // namespace

struct SystemFunc::Impl {
    explicit Impl(NyxSystem& system)
        : system(&system),
          connection(system.GetConnection()),
          receiver(connection, [this](int id, ResponseOutcome o) { OnOutcome(id, o); }) {}

    // Every call that returns false says why in one log line, which begins with this.
    static constexpr const char* kPrefix = "SystemFunc: ";
    static bool Refuse(const std::string& call, const char* why) {
        NYX_LOG(error) << kPrefix << call << " not sent, " << why;
        return false;
    }
    bool Ready(const std::string& call) const {
        if (connection == nullptr || !connection->IsOpen())
            return Refuse(call, "the system is not connected");
        if (!system->GetSynthesiser().IsValid()) return Refuse(call, "no identified synthesiser");
        return !RefusedForAnotherUnit(*system, (kPrefix + call).c_str());
    }
    static bool Queued(const std::string& call, bool queued) {
        return queued || Refuse(call, "the connection took no request");
    }
    // `then`, when given, is posted right behind the request, inside the same call.
    bool Request(const HostReport& request, Readback kind, const HostReport* then = nullptr);
    void OnOutcome(int id, ResponseOutcome outcome);
    void Raise(Readback kind, uint16_t value);
    void Loop();

    NyxSystem* const system;
    IConnectionManager* const connection;
    SystemFuncEventTrigger trigger;

    std::mutex lock;
    std::condition_variable wake;
    bool running = true;
    std::unordered_map<int, Readback> pending;  // readbacks asked for, by message id
    // The value of each readback the thread has not reported yet; a newer one replaces it.
    std::optional<uint16_t> results[kReadbacks];
    // Readback requests under way: their values wait until the request has returned.
    CallsUnderWay calls{lock, wake};

    // Last, so that they go first: their callbacks and loop touch everything above.
    ResponseReceiver receiver;
    WorkerThread thread;
};

bool SystemFunc::Impl::Request(const HostReport& request, Readback kind, const HostReport* then) {
    const CallsUnderWay::Call call(calls);
    const std::string name = std::string("readback of ") + kNameOf[kind];
    if (!Ready(name)) return false;
    // The unit may answer before SendMsg returns; the batch keeps that outcome for Track.
    receiver.BeginBatch();
    const int id = connection->SendMsg(request);
    if (id != -1) {
        {
            std::lock_guard<std::mutex> lk(lock);
            pending[id] = kind;
        }
        receiver.Track(id);
    }
    receiver.EndBatch();
    if (id == -1) return Refuse(name, "the connection took no request");
    return then == nullptr || Queued(name + "'s clear", Post(connection, *then));
}

void SystemFunc::Impl::OnOutcome(int id, ResponseOutcome outcome) {
    // Only a good reply of the two bytes asked for is a value: what a refused or flagged one
    // carries is not the register's.
    std::optional<uint16_t> value;
    if (outcome == ResponseOutcome::Answered) value = TakeWord(connection, id);
    {
        std::lock_guard<std::mutex> lk(lock);
        auto it = pending.find(id);
        if (it == pending.end()) return;
        const Readback kind = it->second;
        pending.erase(it);
        if (!value) {
            // No failure event to raise: the log line is all that says so.
            NYX_LOG(error) << "SystemFunc: readback " << kNameOf[kind] << " (message " << id
                           << ") gives no value, its reply " << ReplyFault(connection, id);
            return;
        }
        results[kind] = value;
    }
    wake.notify_all();
}

void SystemFunc::Impl::Raise(Readback kind, uint16_t v) {
    const int event = kEventOf[kind];
    switch (kind) {
        case Register48:
            trigger.Trigger(this, event, static_cast<int>(v));
            break;
        case Function0Address1:
            trigger.Trigger(this, event, v * 20000.0);
            break;
        case Function0Address2:
            trigger.Trigger(this, event, static_cast<int>(v & 0xFF));
            break;
        case Function0Address0: {
            int b = v & 0xFF & ~0x02;
            if (b & 0x04) b &= ~0x08;
            trigger.Trigger(this, event, b);
            break;
        }
        case Function15Address0:
        case Function15Address1:
            trigger.Trigger(this, event, static_cast<int16_t>(v) / 8.0);
            break;
        default:
            break;
    }
}

void SystemFunc::Impl::Loop() {
    std::unique_lock<std::mutex> lk(lock);
    for (;;) {
        wake.wait(lk, [this] {
            if (!running) return true;
            if (!calls.None()) return false;
            for (const auto& r : results)
                if (r) return true;
            return false;
        });
        if (!running) return;
        for (std::size_t k = 0; k < kReadbacks; ++k) {
            if (!results[k] || !calls.None()) continue;
            const uint16_t v = *results[k];
            results[k].reset();
            lk.unlock();
            try {
                Raise(static_cast<Readback>(k), v);
            } catch (...) {
                // A handler's exception must not end the program from this thread.
            }
            lk.lock();
            // A handler may destroy the object: the readbacks after it are not raised.
            if (!running) return;
        }
    }
}

SystemFunc::SystemFunc(NyxSystem& system) : p_(std::make_unique<Impl>(system)) {
    NYX_LOG(trace) << "SystemFunc::SystemFunc()";
    p_->thread.Start([impl = p_.get()] { impl->Loop(); });
}

SystemFunc::~SystemFunc() {
    NYX_LOG(trace) << "SystemFunc::~SystemFunc()";
    {
        std::lock_guard<std::mutex> lk(p_->lock);
        p_->running = false;
    }
    p_->wake.notify_all();
    // From a handler on the readback thread the state outlives this destructor, perhaps the
    // connection too: the connection is let go of here.
    p_->receiver.Close();
    Retire(p_, {&p_->thread});
}

bool SystemFunc::SetRegister19() {
    constexpr const char* kCall = "SetRegister19";
    if (!p_->Ready(kCall)) return false;
    return p_->Queued(kCall, PostRegister(p_->connection, kRegister19, 1));
}

bool SystemFunc::SetRegisters18And20(bool enable, int count, int value) {
    constexpr const char* kCall = "SetRegisters18And20";
    if (!p_->Ready(kCall)) return false;
    const auto reg18 = enable ? static_cast<uint16_t>(count / 10) : uint16_t{0};
    return p_->Queued(kCall,
                      PostRegister(p_->connection, kRegister18, reg18) &&
                          PostRegister(p_->connection, kRegister20, static_cast<uint16_t>(value)));
}

bool SystemFunc::SetControlBit0(bool on) {
    constexpr const char* kCall = "SetControlBit0";
    if (!p_->Ready(kCall)) return false;
    return p_->Queued(kCall, PostControlBits(p_->connection, 0x0001, on ? 1 : 0));
}

bool SystemFunc::SetControlBit1(bool on) {
    constexpr const char* kCall = "SetControlBit1";
    if (!p_->Ready(kCall)) return false;
    return p_->Queued(kCall, PostControlBits(p_->connection, 0x0002, on ? 0 : 2));
}

bool SystemFunc::SetControlBits4And5(bool bit4, bool bit5) {
    constexpr const char* kCall = "SetControlBits4And5";
    if (!p_->Ready(kCall)) return false;
    const auto payload = static_cast<uint16_t>((bit4 ? 0 : 0x10) | (bit5 ? 0 : 0x20));
    return p_->Queued(kCall, PostControlBits(p_->connection, 0x0030, payload));
}

bool SystemFunc::SetRegister13Bit3(int state) {
    constexpr const char* kCall = "SetRegister13Bit3";
    if (!p_->Ready(kCall)) return false;
    return p_->Queued(kCall, PostMaskedRegister(p_->connection, kRegister13, kRegister13Bit3,
                                                state == 1 ? kRegister13Bit3 : 0));
}

bool SystemFunc::SetStartupConfiguration(const StartupConfiguration& config) {
    constexpr const char* kCall = "SetStartupConfiguration";
    if (!p_->Ready(kCall)) return false;
    // The block must begin with the very bytes the file system's readers compare with.
    const auto magic =
        ReadSynthesiserMagicValue(*p_->system, (std::string(Impl::kPrefix) + kCall).c_str());
    if (!magic) return false;
    const auto words = StartupBlockWords(*p_->system, *magic, config);
    // The block and the default script must agree: what the scripts need is settled first.
    std::optional<ScriptChoice> choice;
    if (ScriptFiles::Supported(p_->system->GetSynthesiser())) {
        choice = ChooseScripts(*p_->system, config.PhaseAccumulatorClear);
        if (!choice) {
            return Impl::Refuse(kCall,
                                "there is no room for the phase-accumulator scripts and "
                                "the one wanted is not held");
        }
    }
    if (!Impl::Queued(kCall, Post(p_->connection, WriteRequest(FunctionCode::SynthesiserRegisters,
                                                               SynthesiserRegister::StartupBlock,
                                                               StartupBlockBytes(words)))))
        return false;
    if (!choice) return true;
    const bool scripts = choice->heldSlot >= 0
                             ? SwitchDefaultScript(*p_->system, choice->heldSlot)
                             : ReplacePhaseAccumulatorScripts(
                                   *p_->system, config.PhaseAccumulatorClear, choice->old);
    if (!scripts) {
        NYX_LOG(error) << "SystemFunc: SetStartupConfiguration sent the block, but the "
                          "phase-accumulator scripts could not be stored or made the default";
    }
    return scripts;
}

bool SystemFunc::SetFunction0Frequency(uint16_t address, kHz frequency) {
    constexpr const char* kCall = "SetFunction0Frequency";
    if (!p_->Ready(kCall)) return false;
    return p_->Queued(
        kCall, Post(p_->connection, WriteValueRequest<uint16_t>(
                                        FunctionCode::SystemClock, address,
                                        TwentyKhzSteps(static_cast<double>(frequency), 0xFFFF))));
}

bool SystemFunc::RequestRegister48(bool clear) {
    // The clear goes inside the request call: once that call has returned, a handler of the
    // value may already have destroyed the object.
    const HostReport clearing = SynthesiserRegisterWrite(kRegister48, {0});
    return p_->Request(ReadRequest(FunctionCode::SynthesiserRegisters, kRegister48, kReadbackBytes),
                       Register48, clear ? &clearing : nullptr);
}

bool SystemFunc::RequestFunction0Address0() {
    return p_->Request(ReadRequest(FunctionCode::SystemClock, 0, kReadbackBytes), Function0Address0);
}

bool SystemFunc::RequestFunction0Address1() {
    return p_->Request(ReadRequest(FunctionCode::SystemClock, 1, kReadbackBytes), Function0Address1);
}

bool SystemFunc::RequestFunction0Address2() {
    return p_->Request(ReadRequest(FunctionCode::SystemClock, 2, kReadbackBytes), Function0Address2);
}

bool SystemFunc::RequestFunction15(int index) {
    if (index != 0 && index != 1) {
        NYX_LOG(error) << "SystemFunc: readback of function 15 address " << index
                       << " not sent, only 0 and 1 exist";
        return false;
    }
    return p_->Request(ReadRequest(FunctionCode::SystemReadback, static_cast<uint16_t>(index),
                                   kReadbackBytes),
                       index == 0 ? Function15Address0 : Function15Address1);
}

void SystemFunc::Subscribe(int event, IEventHandler* handler) {
    p_->trigger.Subscribe(event, handler);
}

void SystemFunc::Unsubscribe(int event, IEventHandler* handler) {
    p_->trigger.Unsubscribe(event, handler);
}

}  // namespace Nyx
