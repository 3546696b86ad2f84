#pragma once
// Ethernet front end: the unit as the host reaches it over IPv4. It answers the discovery
// broadcast on UDP 28242, serves requests on TCP 28244 (one session at a time; a new connection
// replaces the old, as a unit that the host reconnects to), opens its interrupt connection back
// to the host's TCP 28245, and keeps TFTP files on UDP 69.
//
// Tests run it inside a network namespace of their own: every socket of the front is made in the
// namespace named by the configuration, so the host side stays in the caller's namespace.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "unitsim/Codec.h"
#include "unitsim/Fd.h"
#include "unitsim/Unit.h"

namespace Nyx::Sim {

class StreamServer;

struct EthernetConfig {
    std::string serial = "NyxSim01";
    std::array<uint8_t, 6> mac{0x02, 0x4E, 0x59, 0x58, 0x00, 0x01};
    std::string reqIp = "0.0.0.0";
    // The unit's own address. Its servers bind to it and its interrupt connection leaves from
    // it; discovery datagrams from it are ignored (where host and unit share a namespace the kit
    // broadcasts from the unit's end too). "0.0.0.0": any address, nothing ignored.
    std::string address = "0.0.0.0";
    uint16_t discoveryPort = 28242;
    uint16_t messagePort = 28244;
    uint16_t interruptPort = 28245;
    uint16_t tftpPort = 69;
    // Opens the interrupt connection back to the host after accepting a session.
    bool connectBack = true;
    // Datagrams sent in answer to one discovery request (a unit that repeats itself).
    int answerRepeats = 1;
    // A path such as /var/run/netns/NAME; empty: the caller's network namespace.
    std::string netns;
    // Files larger than this are refused (the unit's memory is finite).
    std::size_t maxFileSize = 16u << 20;
    // Per TFTP packet.
    std::chrono::milliseconds tftpTimeout{1000};
    int tftpRetries = 3;
};

// One TFTP transfer as the unit saw it.
struct TftpTransfer {
    std::string file;
    bool write = false;  // true: the host sent the file (WRQ)
    std::string mode;
    std::size_t bytes = 0;
    bool complete = false;
};

class EthernetFront {
  public:
    // Borrows the unit, which must outlive the front. Check Ok(): the front serves nothing when
    // a socket could not be bound or the namespace could not be entered.
    explicit EthernetFront(Unit& unit, EthernetConfig config = {});
    ~EthernetFront();
    EthernetFront(const EthernetFront&) = delete;
    EthernetFront& operator=(const EthernetFront&) = delete;

    bool Ok() const { return ok_; }
    const std::string& Error() const { return error_; }
    const EthernetConfig& Config() const { return config_; }

    // One line per thing the front does (discovery answered, session opened, TFTP transfer),
    // called on the front's threads; for the program's log. Set before traffic starts.
    void OnEvent(std::function<void(const std::string&)> sink);

    // The discovery answer as sent; Answer() gives the standard "SNO/MAC/ReqIP" text.
    std::string Answer() const;
    // Replaces the answer (malformed answers), or silences discovery with an empty string;
    // nullopt restores the standard one.
    void SetAnswer(std::optional<std::string> answer);
    void SetConnectBack(bool connect);

    std::size_t DiscoveryRequests() const;
    std::size_t Sessions() const;
    bool WaitForSessions(std::size_t n, std::chrono::milliseconds timeout) const;
    // A session is open and has its interrupt connection.
    bool Serving() const;
    bool InterruptConnected() const;
    // Waits until the current session has ended (either side hung up).
    bool WaitUntilClosed(std::chrono::milliseconds timeout) const;

    bool SendInterrupt(uint16_t type, const Bytes& payload = {});
    bool SendInterruptFrame(Bytes frame);
    void DropInterruptLink();
    // The unit hangs up the current session.
    void Close();

    // Files live in the unit's one memory (see unitsim/Memory.h): a file sent here reads back
    // over any front, and blocks written elsewhere into an image read back here by its UUID.
    std::optional<Bytes> File(const std::string& name) const;
    void SetFile(const std::string& name, Bytes bytes);
    std::vector<TftpTransfer> Transfers() const;
    // Faults of the TFTP server, for the transfers that start from now on: a smaller memory (a
    // longer file is refused part-way), and a unit that acknowledges each block late.
    void SetMaxFileSize(std::size_t bytes) { maxFileSize_ = bytes; }
    void SetTftpBlockDelay(std::chrono::milliseconds delay) { tftpBlockDelay_ = delay; }
    // Data blocks the TFTP server has received, ever.
    std::size_t TftpBlocksReceived() const { return tftpBlocks_; }
    bool WaitForTransfers(std::size_t n, std::chrono::milliseconds timeout) const;

  private:
    bool EnterNamespace();
    void Ready(bool ok, const std::string& error);
    void DiscoveryLoop();
    void SessionLoop();
    void TftpLoop();
    void StartSession(Fd message, uint32_t hostAddress);
    void ServeTftp(const uint8_t* request, std::size_t size, const void* from);
    void Emit(const std::string& line);
    void AddTransfer(TftpTransfer t);

    Unit& unit_;
    int interruptSink_ = 0;
    EthernetConfig config_;
    std::atomic<std::size_t> maxFileSize_{config_.maxFileSize};
    std::atomic<std::chrono::milliseconds> tftpBlockDelay_{std::chrono::milliseconds(0)};
    std::atomic<std::size_t> tftpBlocks_{0};
    uint32_t ownAddress_ = 0;  // network order
    Fd netns_;
    std::atomic<bool> stop_{false};
    bool ok_ = false;
    std::string error_;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    int readyCount_ = 0;
    bool readyOk_ = true;
    std::string readyError_;
    std::function<void(const std::string&)> sink_;
    std::optional<std::string> answer_;
    bool connectBack_ = true;
    std::size_t discoveryRequests_ = 0;
    std::size_t sessions_ = 0;
    bool interruptConnected_ = false;
    std::unique_ptr<StreamServer> server_;
    std::vector<TftpTransfer> transfers_;

    Fd udp_;
    Fd tcp_;
    Fd tftp_;
    std::thread discovery_;
    std::thread session_;
    std::thread tftpThread_;
};

}  // namespace Nyx::Sim
