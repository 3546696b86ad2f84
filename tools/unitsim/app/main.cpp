// unitsim: serves a simulated unit on a front end until interrupted, logging every request it
// receives. Prints "READY" once it listens, so that whoever started it knows when to go on.

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "unitsim/Playback.h"
#include "unitsim/Sequences.h"
#include "unitsim/Unit.h"
#include "unitsim/ethernet/EthernetFront.h"

namespace {

using namespace Nyx::Sim;

const char kUsage[] =
    "usage: unitsim [options]\n"
    "  --front ethernet          front end to serve (only Ethernet so far)\n"
    "  --model NAME              catalogue model: a controller (NyxP, NyxC, NyxX), a synthesiser\n"
    "                            (Nyx4, Nyx4b, Nyx4c, Nyx1) or the stand-alone unit NyxS\n"
    "  --controller MAGIC        controller magic number or model name (default NyxP, 0x7A01)\n"
    "  --synthesiser MAGIC       synthesiser magic number or model name (default Nyx4, 0x7B04)\n"
    "  --address A.B.C.D         the unit's own address (default 0.0.0.0: any)\n"
    "  --serial TEXT             serial number in the discovery answer (default NyxSim01)\n"
    "  --mac XX:XX:XX:XX:XX:XX   MAC in the discovery answer\n"
    "  --req-ip TEXT             ReqIP in the discovery answer (default 0.0.0.0)\n"
    "  --discovery-port N        UDP discovery port (28242)\n"
    "  --message-port N          TCP message port (28244)\n"
    "  --interrupt-port N        host's TCP interrupt port (28245)\n"
    "  --tftp-port N             UDP TFTP port (69)\n"
    "  --no-interrupts           never open the interrupt connection\n"
    "  --sequences               the controller keeps sequences (function codes 23 and 24) and,\n"
    "                            with its interrupt connection and firmware revision 47 or above\n"
    "                            (the default 80), takes them by memory transfer\n"
    "  --netns PATH              serve from this network namespace\n"
    "  --quiet                   log nothing but READY\n";

// Names are matched exactly, including case. ParseMagic tries this table before it reads the text
// as a number.
const std::map<std::string, uint16_t> kModels = {
    {"NyxP", Magic::NyxP},   {"NyxC", Magic::NyxC},   {"NyxX", Magic::NyxX}, {"Nyx4", Magic::Nyx4},
    {"Nyx4b", Magic::Nyx4b}, {"Nyx4c", Magic::Nyx4c}, {"Nyx1", Magic::Nyx1}, {"NyxS", Magic::NyxS},
};

// Reads the whole text as an unsigned number in C notation: 0x7A01 and 31233 give the same value,
// and a leading zero means octal, so 010 is 8. Empty text, trailing characters and values above
// `max` fail. `value` is overwritten even on failure.
bool ParseNumber(const std::string& text, unsigned long max, unsigned long& value) {
    char* end = nullptr;
    // strtoul reports overflow through errno and does not reset it on success, so it is cleared
    // first.
    errno = 0;
    value = std::strtoul(text.c_str(), &end, 0);
    return !text.empty() && errno == 0 && end != nullptr && *end == '\0' && value <= max;
}

bool ParseMagic(const std::string& text, uint16_t& magic) {
    auto it = kModels.find(text);
    if (it != kModels.end()) {
        magic = it->second;
        return true;
    }
    unsigned long v = 0;
    if (!ParseNumber(text, 0xFFFF, v)) return false;
    magic = static_cast<uint16_t>(v);
    return true;
}

bool ParsePort(const std::string& text, uint16_t& port) {
    unsigned long v = 0;
    // Port 0 is refused, so a port given on the command line lies between 1 and 65535.
    if (!ParseNumber(text, 0xFFFF, v) || v == 0) return false;
    port = static_cast<uint16_t>(v);
    return true;
}

// The extra %c catches trailing text: six conversions mean the string ended after the sixth
// number, while 02:00:00:00:00:01x gives seven and fails. Since %x sets no limit on digits, a part
// such as 100 (256) is refused by the range check.
bool ParseMac(const std::string& text, std::array<uint8_t, 6>& mac) {
    unsigned b[6];
    char tail;
    if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
                    &tail) != 6)
        return false;
    for (int i = 0; i < 6; ++i) {
        if (b[i] > 0xFF) return false;
        mac[i] = static_cast<uint8_t>(b[i]);
    }
    return true;
}

// Keeps the write and the flush of one line together, whichever thread calls Line.
std::mutex gOut;

void Line(const std::string& s) {
    std::lock_guard<std::mutex> lk(gOut);
    std::fprintf(stdout, "%s\n", s.c_str());
    // Flushed line by line because stdout is usually buffered in blocks when it is a pipe, and a
    // program waiting for READY would not see it.
    std::fflush(stdout);
}

// Function 23 tells its operations apart by CONTEXT alone: a create, a commit, a cleared queue
// and a queue again all write to address 0.
const char* SequenceOperation(const Request& r) {
    namespace C = Sequences::Context;
    // For two of the contexts the direction matters as well: reading Create asks for the status,
    // and reading QueueEntry asks for the queued sequence.
    switch (r.context) {
        case C::Create:
            return r.read ? "status" : "create";
        case C::QueueEntry:
            return r.read ? "queued sequence" : "entry";
        case 6:
        case 7:
            return "entry";
        case C::Commit:
            return "commit";
        case C::Termination:
            return "termination";
        case C::Requeue:
            return "queue again";
        case C::ClearQueue:
            return "clear queue";
        case C::Record:
            return "record";
        default:
            return "other";
    }
}

// Formats one request as a log line, adding the context and its meaning for the sequence function
// only. At most 16 payload bytes are shown: a payload of 20 bytes prints 16 in hex followed by "
// ...".
std::string Describe(const Request& r) {
    char head[96];
    std::snprintf(head, sizeof head, "request %llu: fc %d %s addr 0x%04x len %u",
                  static_cast<unsigned long long>(r.seq), r.fc, r.read ? "R" : "W", r.addr, r.len);
    std::string s = head;
    if (r.fc == Sequences::Fc)
        s += " ctx " + std::to_string(r.context) + " (" + SequenceOperation(r) + ")";
    if (!r.payload.empty()) {
        s += " data";
        const std::size_t shown = std::min<std::size_t>(r.payload.size(), 16);
        for (std::size_t i = 0; i < shown; ++i) {
            // Room for a space, two hex digits and the terminator.
            char b[4];
            std::snprintf(b, sizeof b, " %02x", r.payload[i]);
            s += b;
        }
        if (shown < r.payload.size()) s += " ...";
    }
    return s;
}

}  // namespace

// Parses the options, builds the unit and its models, starts the front, then prints requests until
// a stop signal comes. Exit codes: 0 after a normal stop or --help, 1 if the front could not
// start, 2 for a bad option.
int main(int argc, char** argv) {
    UnitConfig unitConfig;
    EthernetConfig eth;
    bool quiet = false;
    bool sequences = false;

    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        // Takes the next argument as the option's value and moves `i` past it, so the loop does
        // not read it as an option. The argument is taken whatever it looks like, even with
        // leading dashes; it fails only if none is left.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        bool good = true;
        if (opt == "--help" || opt == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (opt == "--front") {
            good = value(v) && v == "ethernet";
        } else if (opt == "--model") {
            uint16_t m = 0;
            good = value(v) && ParseMagic(v, m);
            // NyxS given by name sets both magic numbers. Otherwise the high byte decides which
            // half is meant: 0x7A01 has 0x7A and sets the controller, 0x7B04 has 0x7B and sets the
            // synthesiser, and 0x1234 is refused.
            if (good && v == "NyxS") {
                unitConfig.controllerMagic = unitConfig.synthesiserMagic = m;
            } else if (good && (m >> 8) == 0x7A) {
                unitConfig.controllerMagic = m;
            } else if (good && (m >> 8) == 0x7B) {
                unitConfig.synthesiserMagic = m;
            } else {
                good = false;
            }
        } else if (opt == "--controller") {
            // Unlike --model, this accepts any 16-bit number without looking at its high byte.
            // Options apply from left to right, so a later one replaces what an earlier --model
            // set.
            good = value(v) && ParseMagic(v, unitConfig.controllerMagic);
        } else if (opt == "--synthesiser") {
            good = value(v) && ParseMagic(v, unitConfig.synthesiserMagic);
        } else if (opt == "--address") {
            good = value(eth.address);
        } else if (opt == "--serial") {
            good = value(eth.serial);
        } else if (opt == "--mac") {
            good = value(v) && ParseMac(v, eth.mac);
        } else if (opt == "--req-ip") {
            good = value(eth.reqIp);
        } else if (opt == "--discovery-port") {
            good = value(v) && ParsePort(v, eth.discoveryPort);
        } else if (opt == "--message-port") {
            good = value(v) && ParsePort(v, eth.messagePort);
        } else if (opt == "--interrupt-port") {
            good = value(v) && ParsePort(v, eth.interruptPort);
        } else if (opt == "--tftp-port") {
            good = value(v) && ParsePort(v, eth.tftpPort);
        } else if (opt == "--no-interrupts") {
            eth.connectBack = false;
        } else if (opt == "--sequences") {
            sequences = true;
        } else if (opt == "--netns") {
            good = value(eth.netns);
        } else if (opt == "--quiet") {
            quiet = true;
        } else {
            good = false;
        }
        if (!good) {
            std::fprintf(stderr, "unitsim: bad option %s\n%s", opt.c_str(), kUsage);
            return 2;
        }
    }

    // Signals are taken by the main loop alone; the front's threads inherit the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    // Has to happen before the front is created, because a thread takes over the mask in force
    // when it starts. Blocking also keeps the signals pending for sigtimedwait below; unblocked,
    // their default action would end the process at once.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Locals are destroyed in reverse order, so the front goes first, then the models, and the
    // unit they were built on goes last.
    Unit unit(unitConfig);
    // A unit someone talks to by hand runs on its own: playbacks end, bits clear, in real time.
    unit.SetRealTime(true);
    // Images play on that clock: the status shows them playing, and their end raises the
    // playback-ended interrupt.
    PlaybackModel playback(unit);
    std::unique_ptr<SequenceModel> sequenceModel;
    // Created only on request, and before the front, so the model is in place when serving starts.
    if (sequences) sequenceModel = std::make_unique<SequenceModel>(unit);
    EthernetFront front(unit, eth);
    if (!front.Ok()) {
        std::fprintf(stderr, "unitsim: %s\n", front.Error().c_str());
        return 1;
    }
    if (!quiet) front.OnEvent(Line);
    char intro[160];
    std::snprintf(intro, sizeof intro,
                  "unitsim: controller 0x%04X, synthesiser 0x%04X, serial %s, address %s",
                  unitConfig.controllerMagic, unitConfig.synthesiserMagic, eth.serial.c_str(),
                  eth.address.c_str());
    if (!quiet) Line(intro);
    // Printed even with --quiet, and only after the front has reported that it is up, since the
    // starting program waits for this line.
    Line("READY");

    // The sequence number after the last one handled. A snapshot can contain requests from earlier
    // rounds; after number 4 was printed, `next` is 5 and numbers 0 to 4 are skipped.
    uint64_t next = 0;
    for (;;) {
        // 100 million nanoseconds, a tenth of a second: the wait for a signal also sets the pace
        // at which the log is polled.
        timespec slice{0, 100 * 1000 * 1000};
        const int sig = sigtimedwait(&stopSignals, nullptr, &slice);
        // On a time-out sigtimedwait returns -1, and the loop goes on to print new requests; a
        // positive result is the number of the stop signal.
        if (sig > 0) break;
        const auto requests = unit.Log().Snapshot();
        for (const auto& r : requests) {
            if (r.seq < next) continue;
            if (!quiet) Line(Describe(r));
            next = r.seq + 1;
        }
        // The log is only a window for printing: keep it from growing without end.
        if (requests.size() > 4096) unit.Log().Clear();
    }
    if (!quiet) Line("unitsim: stopped");
    return 0;
}
