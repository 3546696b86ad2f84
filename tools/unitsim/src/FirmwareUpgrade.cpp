/*
 * Simulates two boards that take a firmware image through registers, with faults that can be
 * configured per board. Handle answers the requests: Begin or Continue starts a run, data blocks
 * extend the received image, and status reads report progress and free the block buffer. Start and
 * AfterData make the state changes those requests have in common. One mutex guards configuration
 * and state, and each handled request wakes WaitFor so that it tests its condition again.
 */
#include "unitsim/FirmwareUpgrade.h"

namespace Nyx::Sim {

namespace {

constexpr std::size_t MinBlock = 16;
constexpr std::size_t MaxBlock = 64;

// Resets what belongs to one run and leaves received, the block counters and failedOnce alone, so
// Continue goes on from the bytes already held. Begin clears those itself before calling this. The
// caller holds m_.
void Start(const UpgradeBoardConfig& c, UpgradeBoardState& s) {
    s.running = true;
    s.failed = false;
    s.done = false;
    s.errors = 0;
    s.buffered = 0;
    s.busyLeft = c.busyPolls;
    s.flagStatusUntil = std::chrono::steady_clock::now() + c.flagStatusFor;
    // Busy is set only with polls left to count, because Handle clears the bit on the step of
    // busyLeft from 1 to 0.
    s.status = static_cast<uint8_t>(Upgrade::Ready | (s.busyLeft > 0 ? Upgrade::Busy : 0));
}

// What the board does with the bytes it holds: fail once at the configured point, turn busy
// for good, or finish when the whole image is in.
void AfterData(const UpgradeBoardConfig& c, UpgradeBoardState& s) {
    const std::size_t have = s.received.size();
    // With failAfter at 100 and blocks of 64 bytes, the second block brings have to 128 and fails
    // the run. That block stays in received, and failedOnce lets the run after a Continue get past
    // this point.
    if (c.failAfter && !s.failedOnce && have >= *c.failAfter) {
        s.failedOnce = true;
        s.failed = true;
        s.errors = c.failErrors;
        s.status &= static_cast<uint8_t>(~Upgrade::Ready);
        return;
    }
    if (c.busyAfter && have >= *c.busyAfter) s.status |= Upgrade::Busy;
    if (!c.neverDone && have >= c.imageSize) {
        s.done = true;
        s.status &= static_cast<uint8_t>(~Upgrade::Ready);
    }
}

}  // namespace

// The handlers share ownership of the model, so it lives as long as the unit keeps them, even if
// the caller drops the returned pointer.
std::shared_ptr<UpgradeBoards> UpgradeBoards::Install(Unit& unit) {
    auto model = std::make_shared<UpgradeBoards>();
    unit.SetHandler(Upgrade::SynthesiserFc, [model](UnitState&, const Request& r) {
        return model->Handle(Board::Synthesiser, r);
    });
    unit.SetHandler(Upgrade::ControllerFc, [model](UnitState&, const Request& r) {
        return model->Handle(Board::Controller, r);
    });
    return model;
}

// Leaves the state as it is. Start alone reads busyPolls and flagStatusFor, so new values for
// those count from the next Begin or Continue.
void UpgradeBoards::Configure(Board b, const UpgradeBoardConfig& config) {
    std::lock_guard<std::mutex> lk(m_);
    Of(b).config = config;
}

UpgradeBoardState UpgradeBoards::State(Board b) const {
    std::lock_guard<std::mutex> lk(m_);
    return Of(b).state;
}

Bytes UpgradeBoards::Received(Board b) const {
    std::lock_guard<std::mutex> lk(m_);
    return Of(b).state.received;
}

// The predicate runs with m_ held, so it must not call State, Received or Configure. The result is
// false if the predicate still fails at the timeout.
bool UpgradeBoards::WaitFor(Board b, const std::function<bool(const UpgradeBoardState&)>& pred,
                            std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return pred(Of(b).state); });
}

Answer UpgradeBoards::Handle(Board b, const Request& r) {
    // Refusal is the default answer, so a path that leaves the switch early without setting
    // another one refuses the request.
    Answer a = Answer::Refuse();
    {
        std::lock_guard<std::mutex> lk(m_);
        const UpgradeBoardConfig& c = Of(b).config;
        UpgradeBoardState& s = Of(b).state;
        switch (r.addr) {
            case Upgrade::CommandRegister:
                // A flagged read is not a poll: it neither empties the buffer nor counts busyLeft
                // down.
                if (r.read && std::chrono::steady_clock::now() < s.flagStatusUntil) {
                    a = Answer::Ack();
                    a.flags = Flag::Ack | Flag::Error;
                    ++s.flaggedStatusReads;
                } else if (r.read) {
                    // The reply shows the state before this poll changes it. With busyPolls at 2,
                    // the first two polls report Busy and the third does not.
                    a = Answer::Ack({s.failed ? uint8_t{1} : uint8_t{0},
                                     s.done ? uint8_t{1} : uint8_t{0}, s.status, s.errors});
                    // Between two polls the board has worked through its buffer.
                    s.buffered = 0;
                    if (s.busyLeft > 0 && --s.busyLeft == 0) {
                        s.status &= static_cast<uint8_t>(~Upgrade::Busy);
                    }
                } else if (r.payload.size() == 1) {
                    switch (r.payload[0]) {
                        case Upgrade::Stop:
                            // A configured ending answer leaves the run going, so a repeated Stop
                            // gets the same answer. A Stop with no run active is acknowledged.
                            if (s.running && c.endingStop != StopAnswer::Ack) {
                                if (c.endingStop == StopAnswer::Silent) {
                                    a.silent = true;
                                } else if (c.endingStop == StopAnswer::Flagged) {
                                    a = Answer::Ack();
                                    a.flags = Flag::Ack | Flag::Error;
                                }
                                break;
                            }
                            s.running = false;
                            s.status = 0;
                            a = Answer::Ack();
                            break;
                        case Upgrade::Begin:
                            s.received.clear();
                            s.blocks = 0;
                            s.refusedBlocks = 0;
                            s.ignoredBlocks = 0;
                            // Clearing this lets the configured failure strike again in the new
                            // upload.
                            s.failedOnce = false;
                            Start(c, s);
                            a = Answer::Ack();
                            break;
                        case Upgrade::Continue:
                            Start(c, s);
                            a = Answer::Ack();
                            break;
                        default:
                            break;
                    }
                }
                break;
            case Upgrade::DataRegister:
                if (r.read) {
                    // Reports the free bytes: 256 with 192 buffered gives 64. Configure can shrink
                    // the buffer below what is held, and the unsigned subtraction would then wrap,
                    // hence the zero.
                    const std::size_t room =
                        c.bufferSize > s.buffered ? c.bufferSize - s.buffered : 0;
                    a = Answer::Ack(Le16(static_cast<uint16_t>(room)));
                } else {
                    // The host writes as much as the free space it last read allows without
                    // polling in between, so a block within that room is taken whatever the
                    // status bits say now; one that ends or fails the image is dropped.
                    const std::size_t n = r.payload.size();
                    // Accepts blocks of 16, 32, 48 or 64 bytes.
                    const bool sized = n >= MinBlock && n <= MaxBlock && n % MinBlock == 0;
                    if (!sized || !s.running || s.buffered + n > c.bufferSize) {
                        ++s.refusedBlocks;
                        break;
                    }
                    // Counted before the checks below, so a dropped or flagged block also uses up
                    // room until the next status poll.
                    s.buffered += n;
                    if (s.failed || s.done) {
                        ++s.ignoredBlocks;
                        a = Answer::Ack();
                        break;
                    }
                    // Blocks count from 0. The flagged block is not stored and blocks does not
                    // advance, so sending it again is flagged again.
                    if (c.flagBlock && *c.flagBlock == s.blocks) {
                        a = Answer::Ack();
                        a.flags = Flag::Ack | Flag::Error;
                        break;
                    }
                    s.received.insert(s.received.end(), r.payload.begin(), r.payload.end());
                    ++s.blocks;
                    AfterData(c, s);
                    a = Answer::Ack();
                }
                break;
            case Upgrade::SizeRegister:
                if (r.read) a = Answer::Ack(Le32(c.imageSize));
                break;
            default:
                break;
        }
    }
    // Notifying after the lock is released lets a woken waiter take m_ at once.
    cv_.notify_all();
    return a;
}

}  // namespace Nyx::Sim
