// An ECU on the virtual bus behind the vehicle maker's TP1.6 transport,
// written from the frame formats alone (independent of the tester's
// layers): connection set-up on the set-up identifiers of its bus class,
// parameter exchange, the emulated 5-baud initialisation, data frames with
// sequence numbers and acknowledgements, and the disconnect frame. Above
// the transport it speaks either KWP2000 (a service table) or KW1281
// (blocks with counter, title and end byte; identification blocks after
// the connection; ACK and NoAck blocks). Faults on demand.
#pragma once

#include "sim/vbus/can_frame.h"
#include "sim/vbus/virtual_bus.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace zv::sim {

struct Tp16Faults {
    bool refuseSetup = false;       // answers the set-up request with D6
    bool silentSetup = false;       // never answers the set-up request
    bool wrongTesterAddress = false;  // the set-up answer names another tester
    int notReadyBeforeKeyBytes = 0; // 9x frames before the key bytes
    int loseAck = 0;                // the n-th acknowledgement it owes (from 1) is not sent
    int repeatAck = 0;              // the n-th acknowledgement it owes (from 1) is sent twice
    int wrongSequence = 0;          // the n-th answer frame (from 1) carries a wrong SN
    int badChecksum = 0;            // the n-th KWP2000 answer (from 1) has a wrong checksum
    int disconnectAtRequest = 0;    // the n-th request (from 1) is answered with A8
    int disconnectMidAnswer = 0;    // the n-th answer is cut by A8 after its first frame
    int noAnswer = 0;               // the n-th request gets no answer at all; -1 every request
    int wrongBlockCounter = 0;      // KW1281: the n-th answer block carries a wrong counter
    int noAckBlocks = 0;            // KW1281: each request is first answered with that many NoAck blocks
    int leadingAckBlocks = 0;       // KW1281: ACK blocks before each answer
    bool noDisconnect = false;      // KW1281: no A8 after the end of communication
    uint32_t disconnectAfterMs = 0; // clears the connection down (A8) this long after it opened (0 never)
    uint32_t keepAliveAfterRequestMs = 0;  // KWP2000: its keep-alive 10 this long after each request, ahead of the answer
    int lateAnswer = 0;             // KW1281: the n-th request's (from 1; -1 every) answer comes lateAnswerMs late
    uint32_t lateAnswerMs = 0;
};

struct Tp16Answer {
    Bytes data;             // KWP2000: the answer's data; KW1281: title and data of one block
    uint32_t delayMs = 0;   // before this answer
};

struct Tp16Entry {
    Bytes request;          // KWP2000: service bytes; KW1281: the title (and data)
    bool prefix = false;
    std::vector<Tp16Answer> answers;
    // KW1281: blocks it sends on its own once the answer is out, each
    // delay_ms after the request, without waiting for an ACK block.
    std::vector<Tp16Answer> unasked;
};

struct Tp16EcuConfig {
    std::string name = "tp16";
    bool kw1281 = false;            // false: KWP2000 on TP1.6
    uint8_t busClass = 1;
    uint8_t address = 1;            // destination address of the set-up request
    uint8_t testerAddress = 0;
    uint8_t txLow = 0x40;           // low byte of the ECU's transmit identifier
    uint8_t fiveBaudAddress = 0x01; // the address frame it expects (0: any)
    uint8_t syncByte = 0x55;
    uint8_t keyByte1 = 0x6B;
    uint8_t keyByte2 = 0x8F;
    uint8_t kwInitMode = 1;         // KW1281: the tester's CP_5BaudMode it expects
    uint8_t blockSize = 15;         // parameter response
    uint8_t t1 = 0x8A, t2 = 0xFF, t3 = 0x05, t4 = 0xFF;
    bool asksAck = true;            // its last frames ask for an acknowledgement
    uint8_t ackEvery = 0;           // also ask after every n-th frame (0: only the last)
    uint32_t reactionUs = 500;      // delay of every reaction
    uint32_t keepAliveMs = 0;       // KWP2000: an empty frame 10 every so often while idle
    // A new request does not replace answers still due or under way: they
    // are sent whole and the new request's answers follow them.
    bool finishAnswers = false;
    uint8_t kwpAddress = 0x10;      // KWP2000 source address of its answers
    uint8_t firstCounter = 0x01;    // KW1281: counter of its first block
    std::vector<Tp16Answer> identification;  // KW1281: blocks after the connection
    std::vector<Tp16Entry> table;
    Tp16Faults faults;
};

class Tp16Ecu final : public BusNode {
public:
    Tp16Ecu(VirtualBus& bus, Tp16EcuConfig config);
    ~Tp16Ecu() override;
    Tp16Ecu(const Tp16Ecu&) = delete;
    Tp16Ecu& operator=(const Tp16Ecu&) = delete;

    void onBusFrame(const CanFrame& frame, uint64_t timeUs) override;
    uint64_t nextWakeUs() const override;
    void wake(uint64_t timeUs) override;

    const std::vector<Bytes>& requestsSeen() const { return requests_; }

private:
    enum class Phase { Idle, Parameters, Address, KeyBytesAck, KeyInverted, AddressAck, Extra, Open };
    struct Out {
        uint64_t atUs;
        uint32_t id;
        Bytes data;
    };

    void handleSetup(const Bytes& d, uint64_t t);
    void handleConnection(const Bytes& d, uint64_t t);
    void handleInit(const Bytes& d, uint64_t t);
    void handleData(const Bytes& d, uint64_t t);
    void messageComplete(uint64_t t);
    void kwpRequest(const Bytes& msg, uint64_t t);
    void kwRequest(const Bytes& block, uint64_t t);
    void opened(uint64_t t);
    void queueMessage(const Bytes& msg, uint64_t t, bool cutAfterFirst = false);
    void pumpMessage(uint64_t t);
    void ack(uint8_t sn, uint64_t t);
    void owedAck(uint8_t sn, uint64_t t);
    void sendRaw(const Bytes& d, uint64_t t);
    void sendOn(uint32_t id, const Bytes& d, uint64_t t);
    void sendKwBlock(const Bytes& titleAndData, uint64_t t, bool wrongCounter = false);
    void sendKwAck(uint64_t t);
    bool sending() const { return !txFrames_.empty() || waitingAck_ || !pendingMessages_.empty(); }
    void reset();
    void replaceOwed();
    const Tp16Entry* lookup(const Bytes& request) const;

    VirtualBus& bus_;
    Tp16EcuConfig config_;
    std::vector<Bytes> requests_;
    std::deque<Out> out_;

    Phase phase_ = Phase::Idle;
    uint32_t testerTxId_ = 0;
    uint32_t ownTxId_ = 0;
    int notReadyLeft_ = 0;
    int acksOwed_ = 0;
    int answerFrames_ = 0;
    int requestCount_ = 0;
    int answerCount_ = 0;
    int blockAnswers_ = 0;

    // Receiving.
    Bytes rx_;
    uint8_t rxSn_ = 0;

    // Sending: the message, its frames and the acknowledgement awaited.
    struct TxMessage {
        Bytes data;
        uint64_t atUs;
        bool cut;
    };
    std::deque<TxMessage> pendingMessages_;
    std::vector<Bytes> txFrames_;
    size_t txNext_ = 0;
    bool waitingAck_ = false;
    uint8_t awaitedAck_ = 0;
    uint8_t txSn_ = 0;
    uint64_t txReadyUs_ = kNever;
    // A frame of ours whose acknowledgement a request of the tester's
    // crossed: sent again only when that acknowledgement has not come by then.
    uint64_t resendUs_ = kNever;
    uint64_t keepAliveUs_ = kNever;
    uint64_t disconnectAtUs_ = kNever;

    // KW1281.
    uint8_t counter_ = 0;     // counter of the last block sent
    Bytes lastBlock_;
    std::deque<Tp16Answer> kwQueue_;  // blocks still to send, each after the tester's ACK block
    std::deque<Out> unasked_;         // blocks of its own, each at its time once nothing else is sent
    bool endOfComm_ = false;
    int noAcksLeft_ = 0;
};

}  // namespace zv::sim
