// A UDS ECU on the virtual bus, speaking ISO 15765-2 with its own transport
// state machine (deliberately independent of the tester's implementation).
// It reassembles segmented requests with the flow control it is configured
// for (block size, STmin, WAIT frames), answers from a table (several answers
// per request with a delay before each, so 0x78 "response pending" before the
// final answer is just two answers), segments long answers honouring the
// tester's flow control, and misbehaves on demand.
#pragma once

#include "sim/vbus/can_frame.h"
#include "sim/vbus/virtual_bus.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace zv::sim {

// Misbehaviour of an ECU, for all its transfers or for one table entry.
struct EcuFaults {
    bool noFlowControl = false;  // never answers a first frame
    bool flowOverflow = false;   // answers a first frame with FC overflow
    uint32_t flowDelayMs = 0;    // delay before each flow control it sends
    int waitFrames = 0;          // FC WAIT frames before each CTS
    uint32_t waitIntervalMs = 20;  // spacing of those WAIT frames
    int loseFrame = 0;           // the n-th consecutive frame (from 1) of an answer is not sent
    int wrongSequence = 0;       // the n-th consecutive frame carries a wrong sequence number
    uint32_t cfDelayMs = 0;      // extra gap before every consecutive frame of an answer
    int noEcho = 0;              // echoes of the tester's requests it hides: n times, -1 always
};

struct UdsAnswer {
    Bytes data;
    uint32_t delayMs = 0;  // before this answer: after the request, or after the previous answer
};

struct UdsEntry {
    Bytes request;
    bool prefix = false;            // matches requests that start with `request`
    std::vector<UdsAnswer> answers; // empty: no answer at all
    int times = -1;                 // entry used at most this often, then the next match applies
    std::optional<EcuFaults> faults;  // overrides the ECU's faults for this answer
};

struct UdsEcuConfig {
    std::string name = "ecu";
    CanId requestId{0x7E0, false};
    CanId responseId{0x7E8, false};
    std::optional<CanId> functionalId;
    // Extended addressing: the first byte of every frame the tester sends
    // to the ECU (physical and functional), and of every frame it answers with.
    std::optional<uint8_t> requestAddress;
    std::optional<uint8_t> responseAddress;
    uint8_t blockSize = 0;
    uint8_t stMin = 0;                 // the STmin byte the ECU sends in its flow control
    std::optional<uint8_t> padding;    // frames are padded to 8 bytes with it; none: shortest frames
    // CAN FD: every frame the ECU sends is a CAN FD frame of up to
    // fdFrameLength bytes (single frames above 8 bytes in the escape form,
    // frames above 8 bytes padded to the next CAN FD length).
    bool canFd = false;
    bool fdBrs = true;
    uint8_t fdFrameLength = kMaxFdLength;
    uint32_t maxRequestLength = 4095;  // longer first frames get FC overflow
    uint32_t nBsTimeoutMs = 1000;      // waiting for the tester's flow control
    uint32_t nCrTimeoutMs = 1000;      // waiting for the tester's next consecutive frame
    std::optional<uint8_t> unknownRequestNrc = 0x11;  // none: unknown requests stay unanswered
    // A new request's answers wait behind those the ECU still owes to an
    // earlier one, which it finishes, instead of replacing them.
    bool finishAnswers = false;
    EcuFaults faults;
    std::vector<UdsEntry> table;
};

class IsoTpEcu final : public BusNode {
public:
    IsoTpEcu(VirtualBus& bus, UdsEcuConfig config);
    ~IsoTpEcu() override;
    IsoTpEcu(const IsoTpEcu&) = delete;
    IsoTpEcu& operator=(const IsoTpEcu&) = delete;

    const UdsEcuConfig& config() const { return config_; }
    // Requests reassembled so far (for tests).
    // Requests reassembled so far, the last 1000 (for tests).
    const std::vector<Bytes>& requestsSeen() const { return requests_; }

    void onBusFrame(const CanFrame& frame, uint64_t timeUs) override;
    void onTransmitted(const CanFrame& frame, uint64_t timeUs) override;
    bool hidesEcho(const CanFrame& frame) override;
    uint64_t nextWakeUs() const override;
    void wake(uint64_t timeUs) override;

private:
    enum class RxState { Idle, Receiving };
    enum class TxState { Idle, Delay, WaitSent, WaitFlow, Consecutive };
    enum class FlowKind { Continue, Wait, Overflow };
    enum class FrameKind { Flow, FirstFrame, Consecutive, AnswerEnd };

    struct InFlight {
        FrameKind kind;
        uint64_t generation;  // answers replaced by a newer request are ignored
    };

    struct PendingFlow {
        uint64_t atUs;
        FlowKind kind;
    };

    // Receiving requests.
    void handleRequestFrame(const CanFrame& frame, bool functional, uint64_t timeUs);
    void handleFirstFrame(const uint8_t* d, size_t n, uint64_t timeUs);
    void handleConsecutiveFrame(const uint8_t* d, size_t n, uint64_t timeUs);
    void scheduleFlowControl(uint64_t timeUs);
    void requestComplete(const Bytes& request, bool functional, uint64_t timeUs);

    // Sending answers.
    void handleFlowControl(const uint8_t* d, size_t n, uint64_t timeUs);
    void startNextAnswer(uint64_t timeUs);
    void sendNextConsecutive(uint64_t timeUs);
    void send(Bytes pdu, FrameKind kind, uint64_t timeUs);
    void afterSent(FrameKind kind, uint64_t timeUs);
    const EcuFaults& activeFaults() const;
    // The faults of the request being received: its table entry's, known
    // by the first frame's leading bytes, else the ECU's.
    const EcuFaults& receiveFaults() const;
    const EcuFaults* entryFaultsFor(const uint8_t* data, size_t n) const;
    // Payload bytes of a frame the ECU sends (8 or the CAN FD frame length,
    // less the address byte).
    size_t frameRoom() const
    {
        return (config_.canFd ? config_.fdFrameLength : kMaxClassicLength) - (config_.responseAddress ? 1 : 0);
    }

    VirtualBus& bus_;
    UdsEcuConfig config_;
    std::vector<int> entryUses_;
    std::vector<Bytes> requests_;

    RxState rx_ = RxState::Idle;
    Bytes rxData_;
    size_t rxExpected_ = 0;
    uint8_t rxNextSn_ = 0;
    int rxBlockCount_ = 0;
    uint64_t rxDeadlineUs_ = kNever;
    std::optional<PendingFlow> flow_;
    int waitsLeft_ = 0;

    TxState tx_ = TxState::Idle;
    std::deque<UdsAnswer> answers_;
    std::deque<std::optional<EcuFaults>> answersFaults_;  // the faults of each answer in answers_
    std::optional<EcuFaults> answerFaults_;
    const EcuFaults* rxFaults_ = nullptr;  // of the request being received (null: the ECU's)
    uint64_t txAtUs_ = kNever;     // Delay: when the next answer starts; Consecutive: next CF
    uint64_t txDeadlineUs_ = kNever;  // WaitFlow: N_Bs
    Bytes txData_;
    size_t txOffset_ = 0;
    uint8_t txSn_ = 0;
    int txCfCount_ = 0;
    int txBlockLeft_ = 0;          // CFs until the next flow control; 0 = unlimited
    uint64_t txStMinUs_ = 0;
    int hiddenEchoes_ = 0;
    uint64_t txGeneration_ = 0;
    std::deque<InFlight> inFlight_;
};

// STmin byte of a flow control as microseconds (reserved values count as 127 ms).
uint64_t stMinToUs(uint8_t stMin);

}  // namespace zv::sim
