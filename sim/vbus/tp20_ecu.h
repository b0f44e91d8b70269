// A KWP2000 ECU on the virtual bus behind a TP2.0 channel, written from the
// frame descriptions alone (its own code, independent of the tester's
// layer). It answers the set-up request on 0x200 + the tester's address with
// the identifiers of the channel, the parameter request with its block size
// and timings, channel tests and disconnects; reassembles requests with its
// acknowledgements after every block; answers from a table, segmenting long
// answers into blocks of the tester's block size and waiting for the
// tester's acknowledgements; and misbehaves on demand.
#pragma once

#include "sim/vbus/can_frame.h"
#include "sim/vbus/virtual_bus.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace zv::sim {

struct Tp20Faults {
    bool noSetupAnswer = false;       // the set-up request stays unanswered
    int silentSetups = 0;             // the first n set-up requests stay unanswered, later ones are answered
    uint8_t refuseSetup = 0;          // D6, D7 or D8: the set-up is refused
    bool noParamAnswer = false;       // the parameter request stays unanswered
    int loseAck = 0;                  // the n-th acknowledgement it owes (from 1) is not sent; -1 all
    int repeatAck = 0;                // the first n block acknowledgements name the block's first frame again
    int notReady = 0;                 // not-ready replies before the acknowledgement of each request's last frame
    int wrongSequence = 0;            // the n-th data frame of an answer (from 1) carries a wrong sequence number
    bool noChannelTestAnswer = false; // channel tests stay unanswered
    int disconnectMidAnswer = 0;      // after n data frames of an answer it disconnects instead
    int stallMidAnswer = 0;           // after n data frames of an answer it falls silent until the tester's
                                      // next request, then sends the rest of that answer before the new one
    bool noDisconnectAnswer = false;  // our disconnect is never answered
    int noAnswer = 0;                 // the n-th request (from 1) stays unanswered; -1 every one
    uint32_t disconnectAfterMs = 0;   // disconnects this long after the channel opened (0 never)
    bool padLastFrame = false;        // the last data frame of each answer is filled to 8 bytes
    uint8_t filler = 0x55;            // with this byte ("pad_last_frame": "55")
};

struct Tp20Answer {
    Bytes data;
    uint32_t delayMs = 0;   // before this answer
    bool disconnect = false;  // instead of an answer: the ECU disconnects
    // After this answer the ECU clears the channel: right behind its last
    // frame, before the tester's acknowledgement (disconnectBehind), or this
    // long after that acknowledgement (disconnectAfterAckMs, -1 never).
    bool disconnectBehind = false;
    int32_t disconnectAfterAckMs = -1;
};

struct Tp20Entry {
    Bytes request;
    bool prefix = false;
    std::vector<Tp20Answer> answers;
    bool more = false;      // all answers but the last announce a following message
};

struct Tp20EcuConfig {
    std::string name = "tp20";
    uint8_t address = 0x01;        // logical address (byte 0 of the set-up request)
    uint8_t testerAddress = 0x00;  // set-up requests come on 0x200 + it
    uint32_t receiveId = 0x740;    // the identifier it assigns for the tester's frames
    uint8_t applicationType = 0x01;
    uint8_t blockSize = 15;        // announced in its parameter response
    uint8_t t1 = 0x8A;             // timing bytes of its parameter response
    uint8_t t3 = 0x0A;
    uint32_t ackDelayMs = 0;       // before each acknowledgement it sends
    uint32_t notReadyMs = 20;      // between a not-ready reply and what follows
    uint32_t channelTestMs = 0;    // it tests the channel this often while open (0 never)
    uint32_t ackTimeoutMs = 200;   // waiting for the tester's acknowledgement of an answer block
    uint8_t unknownRequestNrc = 0x11;
    bool finishAnswers = false;    // a new request does not replace answers still due or under way:
                                   // they are sent whole, the new request's answers after them
    Tp20Faults faults;
    std::vector<Tp20Entry> table;
};

// Reads one "protocol": "tp20" entry of a scenario's ECU list.
Tp20EcuConfig tp20EcuField(const nlohmann::json& value, const std::string& where);

class Tp20Ecu final : public BusNode {
public:
    Tp20Ecu(VirtualBus& bus, Tp20EcuConfig config);
    ~Tp20Ecu() override;
    Tp20Ecu(const Tp20Ecu&) = delete;
    Tp20Ecu& operator=(const Tp20Ecu&) = delete;

    const std::vector<Bytes>& requestsSeen() const { return requests_; }

    void onBusFrame(const CanFrame& frame, uint64_t timeUs) override;
    void onTransmitted(const CanFrame& frame, uint64_t timeUs) override;
    uint64_t nextWakeUs() const override;
    void wake(uint64_t timeUs) override;

private:
    enum class Channel { Closed, Open };
    enum class Tx { Idle, Delay, Sending, WaitAck, Stalled };
    struct Timed {
        uint64_t atUs;
        Bytes frame;
        bool toSetup;  // on the set-up answer identifier
    };

    void setupRequest(const CanFrame& frame, uint64_t timeUs);
    void channelFrame(const CanFrame& frame, uint64_t timeUs);
    void dataFrame(const uint8_t* d, size_t n, uint64_t timeUs);
    void ackFrame(uint8_t byte, uint64_t timeUs);
    void requestComplete(uint64_t timeUs, bool afterNotReady);
    void startAnswer(uint64_t timeUs);
    void sendNextData(uint64_t timeUs);
    void close();
    void disconnect(uint64_t timeUs);
    void queue(Bytes frame, uint64_t atUs, bool toSetup = false);
    void sendAck(uint8_t byte, uint64_t atUs);
    uint64_t testerGapUs() const;

    VirtualBus& bus_;
    Tp20EcuConfig config_;
    std::vector<Bytes> requests_;
    std::deque<Timed> timed_;  // frames due at a time, in time order

    Channel channel_ = Channel::Closed;
    uint32_t sendId_ = 0;       // the tester's receive identifier
    uint8_t testerBlockSize = 15;  // from its parameter request
    uint8_t testerT3_ = 0;
    uint64_t openedUs_ = 0;
    uint64_t nextTestUs_ = kNever;
    int setupsIgnored_ = 0;
    int requestCount_ = 0;    // requests taken, for the fault no_answer

    // Receiving a request.
    Bytes rx_;
    uint8_t rxSn_ = 0;
    int acksOwed_ = 0;
    int notReadyLeft_ = 0;
    int repeatsLeft_ = 0;
    uint8_t rxBlockStart_ = 0;

    // Sending answers.
    Tx tx_ = Tx::Idle;
    std::deque<Tp20Answer> answers_;
    bool moreFollow_ = false;
    Bytes txMsg_;
    size_t txOffset_ = 0;
    size_t txBlockStartOffset_ = 0;
    uint8_t txSn_ = 0;
    uint8_t txBlockStartSn_ = 0;
    int txInBlock_ = 0;
    int txFrames_ = 0;
    bool txLast_ = false;
    uint64_t txAtUs_ = kNever;
    uint64_t txLastEndUs_ = 0;  // when its last data frame was complete
    uint64_t txDeadlineUs_ = kNever;
    int txRetries_ = 0;
    bool txStalled_ = false;    // this answer has stalled once already
    bool txDisconnectBehind_ = false;   // of the answer under way
    int32_t txDisconnectAfterAckMs_ = -1;
    uint64_t disconnectAtUs_ = kNever;  // a disconnect after an acknowledged answer
};

}  // namespace zv::sim
