/*
 * Turns the tester's frames into timed replies on the virtual bus. onBusFrame() leads a connection
 * through set-up, parameters and initialisation by phase_; once that is Open, data frames gather
 * in rx_ until a whole request reaches kwpRequest() or kwRequest(). Answers wait in
 * pendingMessages_, are split into txFrames_ by pumpMessage() and end in out_, the timed queue
 * that link replies enter directly. Frames leave for the bus only in wake(), which has to be
 * called at the times nextWakeUs() gives.
 */
#include "sim/vbus/tp16_ecu.h"

#include <algorithm>

namespace zv::sim {

namespace {

// handleSetup() adds the tester's low byte for one direction and txLow for the other: in class 1 a
// txLow of 0x40 makes the ECU send on 0x340.
uint32_t connectionBase(uint8_t busClass)
{
    return busClass == 0 ? 0x700 : busClass == 2 ? 0x400 : 0x300;
}

// In class 1 only the low nibble of the tester address counts, so 0x01 and 0x11 both give 0x2D1.
uint32_t setupRequestId(const Tp16EcuConfig& c)
{
    switch (c.busClass) {
    case 0: return 0x200u + c.testerAddress;
    case 2: return 0x2D0u + c.testerAddress;
    default: return 0x2D0u + (c.testerAddress & 0x0Fu);
    }
}

uint32_t setupResponseId(const Tp16EcuConfig& c)
{
    switch (c.busClass) {
    case 0: return 0x200u + c.address;
    case 2: return 0x4A0u + c.address;
    default: return 0x2E0u + c.address;
    }
}

// The high nibble is the kind of frame: 0 and 1 ask for an acknowledgement, 1 and 3 end a message.
// 0x25 is thus SN 5 with more to come and no acknowledgement wanted.
bool asksAck(uint8_t byte0) { return (byte0 >> 4) <= 1; }
bool isLast(uint8_t byte0) { return (byte0 & 0x10) != 0; }

// Low six bits of zero mean a separate length byte, top bits 10 or 11 mean two address bytes: 0x02
// gives 1, 0x00 gives 2, 0x82 gives 3 and 0x80 gives 4.
size_t kwpHeaderLength(uint8_t format)
{
    size_t n = 1;
    if ((format & 0x3F) == 0) n += 1;
    if ((format >> 6) == 2 || (format >> 6) == 3) n += 2;
    return n;
}

uint8_t sum8(const Bytes& b, size_t n)
{
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i) sum += b[i];
    return static_cast<uint8_t>(sum);
}

// -1 hits every time, 0 never, and n only when the count is n. Callers raise the count first, so
// it starts from 1.
bool nth(int fault, int count) { return fault == -1 || (fault > 0 && fault == count); }

}  // namespace

Tp16Ecu::Tp16Ecu(VirtualBus& bus, Tp16EcuConfig config) : bus_(bus), config_(std::move(config))
{
    noAcksLeft_ = config_.faults.noAckBlocks;
    bus_.attach(this);
}

Tp16Ecu::~Tp16Ecu() { bus_.detach(this); }

// Leaves out_ alone, so an A8 queued just before the call still goes out. The counters behind the
// n-th faults stay too and run on across connections.
void Tp16Ecu::reset()
{
    phase_ = Phase::Idle;
    rx_.clear();
    rxSn_ = 0;
    pendingMessages_.clear();
    txFrames_.clear();
    txNext_ = 0;
    waitingAck_ = false;
    txSn_ = 0;
    txReadyUs_ = kNever;
    resendUs_ = kNever;
    keepAliveUs_ = kNever;
    disconnectAtUs_ = kNever;
    kwQueue_.clear();
    unasked_.clear();
    endOfComm_ = false;
}

// A new request with answers: answers still due or under way give way to
// it, unless the ECU finishes what it owes. One that finishes keeps its
// numbering as a real ECU does: the frame whose acknowledgement the
// tester's request crossed is done once that acknowledgement comes, and
// sent again only when it does not come within the tester's answer time.
void Tp16Ecu::replaceOwed()
{
    constexpr uint64_t kAckWaitUs = 20000;
    if (config_.finishAnswers) {
        // txNext_ has already moved past the unacknowledged frame; wake() steps it back by one,
        // hence the test for more than 0.
        if (waitingAck_ && txNext_ > 0) resendUs_ = bus_.timeUs() + kAckWaitUs;
        return;
    }
    pendingMessages_.clear();
    txFrames_.clear();
    txNext_ = 0;
    waitingAck_ = false;
    txReadyUs_ = kNever;
}

// Spaces frames by at least reactionUs and so keeps out_ in time order, which lets wake() and
// nextWakeUs() look at its front alone. With 500 us, two frames queued at 1000 leave at 1500 and
// 2000.
void Tp16Ecu::sendOn(uint32_t id, const Bytes& d, uint64_t t)
{
    uint64_t at = t + config_.reactionUs;
    if (!out_.empty()) at = std::max(at, out_.back().atUs + config_.reactionUs);
    out_.push_back(Out{at, id, d});
}

void Tp16Ecu::sendRaw(const Bytes& d, uint64_t t) { sendOn(ownTxId_, d, t); }

// sn is the number expected next, not the one received: SN 0 is acknowledged with B1.
void Tp16Ecu::ack(uint8_t sn, uint64_t t) { sendRaw({static_cast<uint8_t>(0xB0 | (sn & 0x0F))}, t); }

// The acknowledgement of a data frame that asked for one (acksOwed_ counts them).
void Tp16Ecu::owedAck(uint8_t sn, uint64_t t)
{
    ack(sn, t);
    if (nth(config_.faults.repeatAck, acksOwed_)) ack(sn, t);
}

void Tp16Ecu::onBusFrame(const CanFrame& frame, uint64_t timeUs)
{
    // Empty frames stop here because the handlers read d[0] without a length check of their own.
    if (frame.extended || frame.length == 0) return;
    const Bytes d = frame.payload();
    // A set-up request is heard in every phase, so the tester can connect anew without a
    // disconnect. While Idle, nothing else is.
    if (phase_ == Phase::Idle || frame.id == setupRequestId(config_)) {
        if (frame.id == setupRequestId(config_)) handleSetup(d, timeUs);
        return;
    }
    if (frame.id != testerTxId_) return;
    if (d[0] == 0xA8) {
        reset();
        return;
    }
    handleConnection(d, timeUs);
}

void Tp16Ecu::handleSetup(const Bytes& d, uint64_t t)
{
    if (d.size() < 3 || d[0] != config_.address || d[1] != 0xC0) return;
    const Tp16Faults& f = config_.faults;
    if (f.silentSetup) return;
    // Comes before the refusal as well, so a refused tester finds the old connection gone and the
    // ECU Idle.
    reset();
    const uint32_t base = connectionBase(config_.busClass);
    testerTxId_ = base + d[2];
    ownTxId_ = base + config_.txLow;
    const uint8_t tester = f.wrongTesterAddress ? static_cast<uint8_t>(config_.testerAddress + 1) : config_.testerAddress;
    if (f.refuseSetup) {
        sendOn(setupResponseId(config_), {config_.testerAddress, 0xD6, 0x00}, t);
        return;
    }
    sendOn(setupResponseId(config_), {tester, 0xD0, config_.txLow}, t);
    phase_ = Phase::Parameters;
}

void Tp16Ecu::handleConnection(const Bytes& d, uint64_t t)
{
    if (phase_ == Phase::Parameters) {
        if (d.size() >= 6 && d[0] == 0xA0) {
            // The tester's own parameters are not used; the reply holds the configured ones.
            sendRaw({0xA1, config_.blockSize, config_.t1, config_.t2, config_.t3, config_.t4}, t);
            phase_ = Phase::Address;
            notReadyLeft_ = config_.faults.notReadyBeforeKeyBytes;
        }
        return;
    }
    if (phase_ != Phase::Open) {
        handleInit(d, t);
        return;
    }
    handleData(d, t);
}

void Tp16Ecu::handleInit(const Bytes& d, uint64_t t)
{
    // Both heads mark a last frame with SN 0; only 0x10 wants B1 in return.
    const uint8_t head = config_.asksAck ? 0x10 : 0x30;
    const uint8_t kb2inv = static_cast<uint8_t>(~config_.keyByte2);
    // The next step once the key bytes are through: KW1281 mode 3 opens at once, mode 2 sends the
    // inverted address unasked, and the rest wait for the tester's inverted key byte 2 (0x8F comes
    // back as 0x70).
    auto afterKeyBytes = [&](uint64_t at) {
        if (config_.kw1281 && config_.kwInitMode == 3) {
            opened(at);
        } else if (config_.kw1281 && config_.kwInitMode == 2) {
            sendRaw({head, static_cast<uint8_t>(~config_.fiveBaudAddress)}, at);
            phase_ = Phase::Extra;
        } else {
            phase_ = Phase::KeyInverted;
        }
    };
    switch (phase_) {
    case Phase::Address:
        if (d.size() < 2 || (d[0] & 0xC0) != 0) return;
        if (config_.fiveBaudAddress != 0 && d[1] != config_.fiveBaudAddress) return;
        if (asksAck(d[0])) ack(1, t);
        // The acknowledgement, the 0x90 frames and the key bytes are all queued with the same t;
        // sendOn() keeps them in this order and apart.
        for (; notReadyLeft_ > 0; --notReadyLeft_) sendRaw({0x90}, t);
        sendRaw({head, config_.syncByte, config_.keyByte1, config_.keyByte2}, t);
        if (config_.asksAck) phase_ = Phase::KeyBytesAck;
        else afterKeyBytes(t);
        return;
    case Phase::KeyBytesAck:
        if (d[0] == 0xB1) afterKeyBytes(t);
        return;
    case Phase::KeyInverted:
        if (d.size() < 2 || (d[0] & 0xC0) != 0 || d[1] != kb2inv) return;
        if (asksAck(d[0])) ack(1, t);
        if (config_.kw1281 && config_.kwInitMode == 1) {
            opened(t);
        } else if (config_.kw1281) {
            sendRaw({head, static_cast<uint8_t>(~config_.fiveBaudAddress)}, t);
            phase_ = Phase::Extra;
        } else {
            sendRaw({head, static_cast<uint8_t>(~config_.fiveBaudAddress)}, t);
            if (config_.asksAck) phase_ = Phase::AddressAck;
            else opened(t);
        }
        return;
    case Phase::AddressAck:
    case Phase::Extra:
        // Either the acknowledgement of the SN 0 frame or the tester's bare 0x30 opens the
        // connection.
        if (d[0] == 0xB1 || d[0] == 0x30) opened(t);
        return;
    default:
        return;
    }
}

void Tp16Ecu::opened(uint64_t t)
{
    phase_ = Phase::Open;
    if (config_.faults.disconnectAfterMs > 0) disconnectAtUs_ = t + uint64_t{config_.faults.disconnectAfterMs} * 1000;
    rx_.clear();
    rxSn_ = 0;
    txSn_ = 0;
    if (config_.kw1281) {
        // One less than the first counter, since sendKwBlock() counts up before it sends. A first
        // counter of 0 starts from 0xFF and wraps.
        counter_ = static_cast<uint8_t>(config_.firstCounter - 1);
        kwQueue_.assign(config_.identification.begin(), config_.identification.end());
        // In KW1281 the ECU speaks first: its first identification block, or an ACK block if there
        // are none. The others follow one by one as the tester sends ACK blocks.
        if (kwQueue_.empty()) {
            sendKwAck(t);
        } else {
            const Tp16Answer first = kwQueue_.front();
            kwQueue_.pop_front();
            sendKwBlock(first.data, t + uint64_t{first.delayMs} * 1000);
        }
    } else if (config_.keepAliveMs > 0) {
        keepAliveUs_ = t + uint64_t{config_.keepAliveMs} * 1000;
    }
}

void Tp16Ecu::handleData(const Bytes& d, uint64_t t)
{
    const uint8_t d0 = d[0];
    if ((d0 & 0xF0) == 0xB0) {
        if (!waitingAck_) return;
        const uint8_t m = d0 & 0x0F;
        resendUs_ = kNever;
        if (m == awaitedAck_) {
            waitingAck_ = false;
            if (txNext_ >= txFrames_.size()) txFrames_.clear();
            txReadyUs_ = t + config_.reactionUs;
        } else {
            // From the frame the tester names, or the whole message again.
            size_t from = 0;
            // With frames of SN 0 to 3 sent and 4 awaited, B2 goes back to index 2. A number that
            // no frame has restarts the message.
            for (size_t i = 0; i < txFrames_.size(); ++i) {
                if ((txFrames_[i][0] & 0x0F) == m) {
                    from = i;
                    break;
                }
            }
            txNext_ = from;
            waitingAck_ = false;
            txReadyUs_ = t + config_.reactionUs;
        }
        return;
    }
    if ((d0 & 0xF0) == 0x90) return;
    if (d.size() == 1 && d0 == 0x30) {
        txSn_ = 0;  // the tester hands the direction back
        return;
    }
    if ((d0 & 0xC0) != 0) return;
    const uint8_t sn = d0 & 0x0F;
    // Leaving before the data is stored keeps rxSn_ where it was, so the tester's repeat of the
    // frame is taken as new.
    if (asksAck(d0) && nth(config_.faults.loseAck, ++acksOwed_)) return;
    // Data out of sequence is dropped; the acknowledgement names the SN still expected, so the
    // tester can tell where to resume.
    if (sn != rxSn_) {
        if (asksAck(d0)) owedAck(rxSn_, t);
        return;
    }
    rx_.insert(rx_.end(), d.begin() + 1, d.end());
    rxSn_ = (rxSn_ + 1) & 0x0F;
    // Has to come before messageComplete(), which sets rxSn_ back to 0 and queues the answer
    // behind this acknowledgement.
    if (asksAck(d0)) owedAck(rxSn_, t);
    if (isLast(d0)) messageComplete(t);
}

void Tp16Ecu::messageComplete(uint64_t t)
{
    const Bytes msg = rx_;
    rx_.clear();
    rxSn_ = 0;
    // Every message of its own after the tester's begins from SN 0, but one
    // still under way when the tester's request crossed it goes on in its
    // numbering, and the messages behind it too.
    if (!(config_.finishAnswers && sending())) txSn_ = 0;
    keepAliveUs_ = config_.keepAliveMs > 0 ? t + uint64_t{config_.keepAliveMs} * 1000 : kNever;
    if (config_.kw1281) kwRequest(msg, t);
    else kwpRequest(msg, t);
}

// The first match in table order wins, so an exact entry must stand before a prefix entry that
// covers it. The size test guards std::equal against reading past a shorter request.
const Tp16Entry* Tp16Ecu::lookup(const Bytes& request) const
{
    for (const Tp16Entry& e : config_.table) {
        if (e.prefix ? request.size() >= e.request.size() && std::equal(e.request.begin(), e.request.end(), request.begin())
                     : request == e.request)
            return &e;
    }
    return nullptr;
}

void Tp16Ecu::kwpRequest(const Bytes& msg, uint64_t t)
{
    if (msg.size() < 2) return;
    const size_t h = kwpHeaderLength(msg[0]);
    if (msg.size() < h + 1 || sum8(msg, msg.size() - 1) != msg.back()) return;  // not a message: no answer
    // The length is in the format byte or, if that has none, in the last header byte. For 82 10 F1
    // 1A 9B 38 the header is 3 bytes, the length 2 and the request 1A 9B; the five bytes before
    // the checksum add up to 0x238. The length is then cut to the bytes really there.
    size_t n = (msg[0] & 0x3F) != 0 ? (msg[0] & 0x3F) : msg[h - 1];
    n = std::min(n, msg.size() - 1 - h);
    const Bytes request(msg.begin() + static_cast<long>(h), msg.begin() + static_cast<long>(h + n));
    // Recorded ahead of the faults, so requestsSeen() also shows requests that got no answer. It
    // keeps the latest 1000.
    requests_.push_back(request);
    if (requests_.size() > 1000) requests_.erase(requests_.begin());
    const Tp16Faults& f = config_.faults;
    ++requestCount_;
    if (nth(f.disconnectAtRequest, requestCount_)) {
        sendRaw({0xA8}, t);
        reset();
        phase_ = Phase::Idle;
        return;
    }
    // Stands before replaceOwed(), so a request left unanswered does not cancel the answers to an
    // earlier one. The empty check also covers request[0] below.
    if (nth(f.noAnswer, requestCount_) || request.empty()) return;
    replaceOwed();
    // Its keep-alive falls between the request and the answer, which waits
    // for the tester's acknowledgement of it.
    if (f.keepAliveAfterRequestMs > 0) queueMessage({}, t + uint64_t{f.keepAliveAfterRequestMs} * 1000);
    std::vector<Tp16Answer> answers;
    // Without a table entry, 3E gets its positive answer 7E and other services get 7F, the service
    // and 11 (service not supported).
    if (const Tp16Entry* e = lookup(request)) answers = e->answers;
    else if (request[0] == 0x3E) answers.push_back({{0x7E}, 0});
    else answers.push_back({{0x7F, request[0], 0x11}, 0});
    const bool addressed = (msg[0] >> 6) == 2 || (msg[0] >> 6) == 3;
    uint64_t at = t;
    for (const Tp16Answer& a : answers) {
        // Delays add up: answers with 10 and 20 ms are due 10 and 30 ms after the request.
        at += uint64_t{a.delayMs} * 1000;
        Bytes out;
        const size_t len = a.data.size();
        // The answer takes the header form of the request, with the request's source as its
        // target. Up to 63 bytes the length fits the format byte, beyond that it has its own: for
        // tester F1, 2 bytes give 82 F1 10 and 100 bytes give 80 F1 10 64.
        if (addressed) {
            const uint8_t tester = msg[2];
            if (len <= 63) out = {static_cast<uint8_t>(0x80 + len), tester, config_.kwpAddress};
            else out = {0x80, tester, config_.kwpAddress, static_cast<uint8_t>(len)};
        } else if (len <= 63) {
            out = {static_cast<uint8_t>(len)};
        } else {
            out = {0x00, static_cast<uint8_t>(len)};
        }
        for (uint8_t byte : a.data) out.push_back(byte);
        uint8_t cs = sum8(out, out.size());
        // The count goes up here for each answer; the cut fault two lines on uses the same number
        // and must not raise it again.
        if (nth(f.badChecksum, ++answerCount_)) cs = static_cast<uint8_t>(cs + 1);
        out.push_back(cs);
        queueMessage(out, at, nth(f.disconnectMidAnswer, answerCount_));
    }
}

void Tp16Ecu::sendKwBlock(const Bytes& titleAndData, uint64_t t, bool wrongCounter)
{
    counter_ = static_cast<uint8_t>(counter_ + 1);
    Bytes block;
    block.reserve(titleAndData.size() + 3);
    // The length counts the counter and the end byte but not itself: an ACK block with counter 2
    // is 03 02 09 03.
    block.push_back(static_cast<uint8_t>(titleAndData.size() + 2));
    // Only the byte sent is wrong; counter_ stays right for what follows.
    block.push_back(static_cast<uint8_t>(wrongCounter ? counter_ + 1 : counter_));
    for (uint8_t byte : titleAndData) block.push_back(byte);
    block.push_back(0x03);
    lastBlock_ = titleAndData;
    txSn_ = 0;
    // Title-only blocks such as ACK are not counted, because && stops before the increment.
    const bool cut = titleAndData.size() > 1 && nth(config_.faults.disconnectMidAnswer, ++answerCount_);
    queueMessage(block, t, cut);
}

void Tp16Ecu::sendKwAck(uint64_t t) { sendKwBlock({0x09}, t); }

void Tp16Ecu::kwRequest(const Bytes& block, uint64_t t)
{
    if (block.size() < 4 || block[0] + 1u != block.size() || block.back() != 0x03) return;
    // Takes over the tester's counter, so the ECU's next block carries that value plus one.
    counter_ = block[1];
    const uint8_t title = block[2];
    const Tp16Faults& f = config_.faults;
    if (title == 0x06) {
        endOfComm_ = true;
        if (!f.noDisconnect) {
            sendRaw({0xA8}, t + 2000);
            reset();
        }
        return;
    }
    if (title == 0x09) {
        if (kwQueue_.empty()) {
            sendKwAck(t);
        } else {
            const Tp16Answer next = kwQueue_.front();
            kwQueue_.pop_front();
            sendKwBlock(next.data, t + uint64_t{next.delayMs} * 1000, nth(f.wrongBlockCounter, ++blockAnswers_));
        }
        return;
    }
    if (title == 0x0A) {
        // Repeats the title and data under a new counter, not the old block byte for byte.
        sendKwBlock(lastBlock_, t);
        return;
    }
    // Drops length, counter and end byte: 04 05 29 01 03 leaves 29 01.
    const Bytes request(block.begin() + 2, block.end() - 1);
    requests_.push_back(request);
    if (requests_.size() > 1000) requests_.erase(requests_.begin());
    ++requestCount_;
    if (nth(f.disconnectAtRequest, requestCount_)) {
        sendRaw({0xA8}, t);
        reset();
        return;
    }
    if (nth(f.noAnswer, requestCount_)) return;
    // The refused request has already been counted and recorded, and the tester's repeat of it
    // will be again.
    if (noAcksLeft_ > 0) {
        --noAcksLeft_;
        // NoAck asking again for the tester's block.
        const uint8_t asked = counter_;
        sendKwBlock({0x0A, asked}, t);
        return;
    }
    std::vector<Tp16Answer> answers;
    replaceOwed();
    // A request block instead of the ACK ends the blocks still to come of
    // the exchange before (one block due or under way is finished first by
    // an ECU that finishes what it owes).
    kwQueue_.clear();
    unasked_.clear();
    if (const Tp16Entry* e = lookup(request)) {
        answers = e->answers;
        // These delays all run from the request, not from one block to the next. Only the front of
        // unasked_ is looked at, so a block never overtakes the one listed before it.
        for (const Tp16Answer& a : e->unasked) unasked_.push_back({t + uint64_t{a.delayMs} * 1000, ownTxId_, a.data});
    } else {
        answers.push_back({{0x0A, 0x00}, 0});
    }
    for (int i = 0; i < f.leadingAckBlocks; ++i) kwQueue_.push_back({{0x09}, 0});
    kwQueue_.insert(kwQueue_.end(), answers.begin(), answers.end());
    const Tp16Answer first = kwQueue_.front();
    kwQueue_.pop_front();
    const uint64_t late = nth(f.lateAnswer, requestCount_) ? uint64_t{f.lateAnswerMs} * 1000 : 0;
    // A leading ACK block neither gets the wrong counter nor counts towards it.
    sendKwBlock(first.data, t + late + uint64_t{first.delayMs} * 1000,
                first.data != Bytes{0x09} && nth(f.wrongBlockCounter, ++blockAnswers_));
}

void Tp16Ecu::queueMessage(const Bytes& msg, uint64_t t, bool cutAfterFirst)
{
    pendingMessages_.push_back(TxMessage{msg, t, cutAfterFirst});
    // With a message under way nothing is armed here; pumpMessage() reaches this one once that is
    // done. A time already past becomes now.
    if (txFrames_.empty() && !waitingAck_) txReadyUs_ = std::min(txReadyUs_, std::max(t, bus_.timeUs()));
}

// Puts the frames of the current message on the bus up to one that asks
// for an acknowledgement.
void Tp16Ecu::pumpMessage(uint64_t t)
{
    // Cleared first, so that each way out arms only the wake-up it needs. While an acknowledgement
    // is awaited there is none from here.
    txReadyUs_ = kNever;
    if (waitingAck_) return;
    if (txNext_ >= txFrames_.size()) {
        txFrames_.clear();
        txNext_ = 0;
        if (pendingMessages_.empty()) return;
        // Strictly first in, first out: a message not yet due also holds back those behind it.
        if (pendingMessages_.front().atUs > t) {
            txReadyUs_ = pendingMessages_.front().atUs;
            return;
        }
        const TxMessage m = pendingMessages_.front();
        pendingMessages_.pop_front();
        if (m.data.empty()) {
            // The keep-alive: an empty last frame that asks for an acknowledgement.
            txFrames_.push_back({static_cast<uint8_t>(0x10 | txSn_)});
            txSn_ = (txSn_ + 1) & 0x0F;
        }
        // Seven data bytes a frame, rounded up: 20 bytes make 3 frames. An empty message makes
        // none, which leaves the keep-alive frame alone.
        const size_t count = (m.data.size() + 6) / 7;
        for (size_t i = 0; i < count; ++i) {
            const bool last = i + 1 == count;
            uint8_t op = last ? (config_.asksAck ? 1 : 3) : 2;
            // With ackEvery 3, a message of 7 frames asks after the 3rd, the 6th and, if asksAck
            // is set, the last.
            if (!last && config_.ackEvery > 0 && (i + 1) % config_.ackEvery == 0) op = 0;
            uint8_t sn = txSn_;
            txSn_ = (txSn_ + 1) & 0x0F;
            // txSn_ has already moved on by one, so the frames after the wrong one are numbered
            // correctly.
            if (nth(config_.faults.wrongSequence, ++answerFrames_)) sn = (sn + 1) & 0x0F;
            Bytes frame;
            frame.reserve(8);
            frame.push_back(static_cast<uint8_t>((op << 4) | sn));
            const size_t from = i * 7;
            const size_t to = std::min(m.data.size(), from + 7);
            for (size_t k = from; k < to; ++k) frame.push_back(m.data[k]);
            txFrames_.push_back(frame);
            if (m.cut && count > 1) {
                txFrames_.push_back({0xA8});
                break;
            }
        }
    }
    while (txNext_ < txFrames_.size()) {
        const Bytes& frame = txFrames_[txNext_++];
        sendRaw(frame, t);
        // reset() empties txFrames_, which frame refers into, so frame must not be read after it.
        if (frame[0] == 0xA8) {
            reset();
            return;
        }
        if (asksAck(frame[0])) {
            waitingAck_ = true;
            // SN 15 wraps, so its acknowledgement is B0.
            awaitedAck_ = static_cast<uint8_t>(((frame[0] & 0x0F) + 1) & 0x0F);
            return;
        }
    }
    txReadyUs_ = t + config_.reactionUs;  // the next message, if any
}

uint64_t Tp16Ecu::nextWakeUs() const
{
    uint64_t next = std::min(txReadyUs_, resendUs_);
    if (!out_.empty()) next = std::min(next, out_.front().atUs);
    // Must match the condition in wake(). A block that is due but held back would otherwise yield
    // a time already past, again and again.
    if (!unasked_.empty() && !sending()) next = std::min(next, unasked_.front().atUs);
    return std::min({next, keepAliveUs_, disconnectAtUs_});
}

void Tp16Ecu::wake(uint64_t timeUs)
{
    if (disconnectAtUs_ <= timeUs) {
        sendRaw({0xA8}, timeUs);
        reset();
    }
    while (!out_.empty() && out_.front().atUs <= timeUs) {
        const Out o = out_.front();
        out_.pop_front();
        bus_.submit(this, CanFrame::make(o.id, false, o.data), timeUs);
    }
    // Comes before the pumpMessage() call so that the frame is queued again in this same wake.
    if (resendUs_ <= timeUs) {
        resendUs_ = kNever;
        if (waitingAck_ && txNext_ > 0) {
            --txNext_;
            waitingAck_ = false;
            txReadyUs_ = timeUs;
        }
    }
    if (txReadyUs_ <= timeUs) pumpMessage(timeUs);
    if (!unasked_.empty() && unasked_.front().atUs <= timeUs && !sending()) {
        const Bytes block = unasked_.front().data;
        unasked_.pop_front();
        sendKwBlock(block, timeUs);
    }
    // Armed again even when something is being sent and the frame is left out. It bypasses the
    // message queue and sets no waitingAck_, so handleData() ignores the tester's acknowledgement
    // of it.
    if (keepAliveUs_ <= timeUs) {
        keepAliveUs_ = timeUs + uint64_t{config_.keepAliveMs} * 1000;
        if (phase_ == Phase::Open && txFrames_.empty() && pendingMessages_.empty()) sendRaw({0x10}, timeUs);
    }
}

}  // namespace zv::sim
