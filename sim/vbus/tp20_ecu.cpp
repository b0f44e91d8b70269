/*
 * Simulates an ECU that speaks KWP2000 over a TP2.0 channel and builds its settings from scenario
 * JSON. Received frames open or close the channel or fill a request buffer; a finished request is
 * looked up in the table and its answers are sent frame by frame. Sending is a state machine
 * driven by the bus: wake() starts what is due, onTransmitted() times the next step, and
 * ackFrame() releases the next block or repeats one. Acknowledgements and other control frames
 * wait in a separate time-ordered queue, so nextWakeUs() has to cover both. Closing the channel
 * resets both directions at once.
 */
#include "sim/vbus/tp20_ecu.h"

#include "sim/vbus/scenario.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace zv::sim {

namespace {

// The first two are byte 1 of the set-up frames, the others byte 0 of frames on the open channel.
// kDisconnect serves as request and as reply.
constexpr uint8_t kSetupRequest = 0xC0;
constexpr uint8_t kSetupPositive = 0xD0;
constexpr uint8_t kParamRequest = 0xA0;
constexpr uint8_t kParamResponse = 0xA1;
constexpr uint8_t kChannelTest = 0xA3;
constexpr uint8_t kDisconnect = 0xA8;
// The settings are in milliseconds, bus time is in microseconds. The 64-bit type widens the
// uint32_t settings before they are multiplied.
constexpr uint64_t kMs = 1000;

// Sequence numbers have four bits and wrap: next(15) is 0 and next(14, 5) is 3.
uint8_t next(uint8_t sn, int k = 1) { return static_cast<uint8_t>((sn + k) & 0x0F); }

// Timing byte to microseconds: count x 0.1, 1, 10 or 100 ms.
uint64_t timingUs(uint8_t byte)
{
    // The top two bits pick the unit, the low six are the count: 0x8A is 10 x 10 ms = 100 ms, 0x0A
    // is 10 x 0.1 ms = 1 ms.
    static constexpr uint64_t kUnitUs[4] = {100, 1000, 10000, 100000};
    return (byte & 0x3Fu) * kUnitUs[byte >> 6];
}

bool startsWith(const Bytes& data, const Bytes& prefix)
{
    // The size test has to come first, as std::equal would read past the end of shorter data. An
    // empty prefix matches every request.
    return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

}  // namespace

// close() loads the fault counters from config_, so config_ must be set before it runs. The node
// attaches last, once its state is complete. The bus must outlive the ECU, because the destructor
// detaches from it.
Tp20Ecu::Tp20Ecu(VirtualBus& bus, Tp20EcuConfig config) : bus_(bus), config_(std::move(config))
{
    close();
    bus_.attach(this);
}

Tp20Ecu::~Tp20Ecu()
{
    bus_.detach(this);
}

// Keeps timed_ sorted by due time, so wake() and nextWakeUs() need only look at the front.
// upper_bound places a frame behind those already due at the same time, so frames queued for one
// moment leave in the order they were queued.
void Tp20Ecu::queue(Bytes frame, uint64_t atUs, bool toSetup)
{
    Timed t{atUs, std::move(frame), toSetup};
    auto pos = std::upper_bound(timed_.begin(), timed_.end(), atUs,
                                [](uint64_t at, const Timed& other) { return at < other.atUs; });
    timed_.insert(pos, std::move(t));
}

uint64_t Tp20Ecu::testerGapUs() const { return timingUs(testerT3_); }

void Tp20Ecu::onBusFrame(const CanFrame& frame, uint64_t timeUs)
{
    // Empty frames must stop here because channelFrame() reads byte 0 without checking the length.
    if (frame.extended || frame.fd || frame.length == 0) return;
    // Set-up requests are heard whether or not a channel is open, so a tester can start afresh at
    // any point.
    if (frame.id == 0x200u + config_.testerAddress) {
        setupRequest(frame, timeUs);
    } else if (frame.id == config_.receiveId && channel_ == Channel::Open) {
        channelFrame(frame, timeUs);
    }
}

// Bytes 4 and 5 of the request name the identifier the tester wants to receive on. The answer
// echoes them and adds receiveId low byte first, so 0x740 goes out as 40 07. A short frame or one
// for another address gets no reply, and a refusal leaves an already open channel as it is.
void Tp20Ecu::setupRequest(const CanFrame& frame, uint64_t timeUs)
{
    const uint8_t* d = frame.data.data();
    if (frame.length < 7 || d[0] != config_.address || d[1] != kSetupRequest) return;
    if (config_.faults.noSetupAnswer) return;
    // close() does not reset setupsIgnored_, so the count spans the life of the ECU: with
    // silentSetups 2, the third request is the first to be answered.
    if (setupsIgnored_ < config_.faults.silentSetups) {
        ++setupsIgnored_;
        return;
    }
    const uint8_t rxLow = d[4];
    const uint8_t rxHigh = static_cast<uint8_t>(d[5] & 0x07);
    uint8_t verdict = kSetupPositive;
    // A configured refusal outranks the check of the request. Without one, D8 goes out for a
    // foreign application type or when bit 0x10 of byte 5 is set.
    if (config_.faults.refuseSetup != 0) verdict = config_.faults.refuseSetup;
    else if (d[6] != config_.applicationType || (d[5] & 0x10) != 0) verdict = 0xD8;
    Bytes answer = {config_.testerAddress, verdict, rxLow, rxHigh, 0, 0, config_.applicationType};
    if (verdict == kSetupPositive) {
        answer[4] = static_cast<uint8_t>(config_.receiveId & 0xFF);
        answer[5] = static_cast<uint8_t>((config_.receiveId >> 8) & 0x07);
        // This must precede the assignments below, as it marks the channel closed and clears
        // nextTestUs_. It also restarts the sequence numbers of both directions at 0.
        close();
        channel_ = Channel::Open;
        // Bytes 00 and 03 give 0x300.
        sendId_ = rxLow | (uint32_t{rxHigh} << 8);
        openedUs_ = timeUs;
        nextTestUs_ = config_.channelTestMs != 0 ? timeUs + config_.channelTestMs * kMs : kNever;
    }
    queue(std::move(answer), timeUs, true);
}

// Byte 0 tells the frames apart: fixed values are tested first, then bit patterns. 0x00 to 0x3F is
// data, 0x90 to 0x9F (not ready) and 0xB0 to 0xBF (ready) are acknowledgements, and other values
// are dropped.
void Tp20Ecu::channelFrame(const CanFrame& frame, uint64_t timeUs)
{
    const uint8_t* d = frame.data.data();
    const uint8_t op = d[0];
    if (op == kParamRequest && frame.length == 6) {
        // With a block size of 0 or 1, sendNextData() asks for an acknowledgement after every
        // frame.
        testerBlockSize = d[1] & 0x0F;
        testerT3_ = d[4];
        if (!config_.faults.noParamAnswer)
            queue({kParamResponse, config_.blockSize, config_.t1, 0xFF, config_.t3, 0xFF}, timeUs);
    } else if (op == kChannelTest && frame.length == 1) {
        if (!config_.faults.noChannelTestAnswer)
            queue({kParamResponse, config_.blockSize, config_.t1, 0xFF, config_.t3, 0xFF}, timeUs);
    } else if (op == kDisconnect) {
        // The reply is queued after close(), which would otherwise withdraw it with the other
        // channel frames. sendId_ survives close(), so the reply still has its identifier.
        close();
        if (!config_.faults.noDisconnectAnswer) queue({kDisconnect}, timeUs);
    } else if ((op & 0xC0) == 0) {
        dataFrame(d, frame.length, timeUs);
    } else if ((op & 0xD0) == 0x90) {
        ackFrame(op, timeUs);
    }
}

// close() clears acksOwed_, so the count starts anew with each channel: with loseAck 2, its second
// acknowledgement is dropped and the third is sent. Not-ready replies are queued directly and do
// not count.
void Tp20Ecu::sendAck(uint8_t byte, uint64_t atUs)
{
    ++acksOwed_;
    const int lose = config_.faults.loseAck;
    if (lose == -1 || acksOwed_ == lose) return;
    queue({byte}, atUs + config_.ackDelayMs * kMs);
}

// The high nibble of byte 0 is the kind: 0 is more to come with an acknowledgement wanted, 1 is
// last with one wanted, 2 is more to come without, 3 is last without. The low nibble is the
// sequence number, and up to seven data bytes follow.
void Tp20Ecu::dataFrame(const uint8_t* d, size_t n, uint64_t timeUs)
{
    const uint8_t op = d[0] >> 4;
    const uint8_t sn = d[0] & 0x0F;
    const bool wantsAck = op == 0 || op == 1;
    if (sn != rxSn_) {
        // Out of turn (a repetition after a lost acknowledgement, or a gap):
        // name the frame expected next.
        if (wantsAck) sendAck(static_cast<uint8_t>(0xB0 | rxSn_), timeUs);
        // The data is dropped, since rx_ either holds it already or would be left with a hole.
        return;
    }
    // An empty rx_ marks the first frame of a request. Later blocks get their start when the block
    // before them is acknowledged.
    if (rx_.empty()) rxBlockStart_ = sn;
    for (size_t i = 1; i < n; ++i) rx_.push_back(d[i]);
    rxSn_ = next(rxSn_);
    if (op == 2) return;
    if (op == 0) {
        if (repeatsLeft_ > 0) {
            --repeatsLeft_;
            // Ask for the block again from its first frame.
            const size_t frames = (rxSn_ - rxBlockStart_) & 0x0F;
            // Each frame counts as seven bytes. A block that began at 14 with rxSn_ now 1 has (1 -
            // 14) & 15 = 3 frames, so 21 bytes go; min() keeps the size from wrapping below zero.
            rx_.resize(rx_.size() - std::min(rx_.size(), frames * 7));
            rxSn_ = rxBlockStart_;
            sendAck(static_cast<uint8_t>(0xB0 | rxSn_), timeUs);
            return;
        }
        rxBlockStart_ = rxSn_;
        sendAck(static_cast<uint8_t>(0xB0 | rxSn_), timeUs);
        return;
    }
    // The last frame of a request.
    const bool notReady = notReadyLeft_ > 0;
    if (notReady) {
        // The not-ready reply takes the place of the acknowledgement. The request is still
        // processed at once, and requestComplete() holds the answer back by notReadyMs.
        --notReadyLeft_;
        queue({static_cast<uint8_t>(0x90 | rxSn_)}, timeUs + config_.ackDelayMs * kMs);
    } else if (op == 1) {
        sendAck(static_cast<uint8_t>(0xB0 | rxSn_), timeUs);
    }
    requestComplete(timeUs, notReady);
}

// rx_ starts with a 12-bit length, for example 01 2C for 300 bytes. Cutting to it removes padding
// behind the request; if fewer bytes came in, those are used. With less than two bytes the request
// is empty.
void Tp20Ecu::requestComplete(uint64_t timeUs, bool afterNotReady)
{
    Bytes request;
    if (rx_.size() >= 2) {
        const size_t length = ((rx_[0] & 0x0Fu) << 8) | rx_[1];
        request.assign(rx_.begin() + 2, rx_.begin() + 2 + std::min(length, rx_.size() - 2));
    }
    rx_.clear();
    // Rearmed here, so the fault applies to the next request as well.
    notReadyLeft_ = config_.faults.notReady;
    // The log keeps the latest 1000 requests, dropping the oldest.
    if (requests_.size() >= 1000) requests_.erase(requests_.begin());
    requests_.push_back(request);
    // A stalled answer goes on first; the new request's answers follow it.
    const bool resume = tx_ == Tx::Stalled;
    // An ECU that finishes what it owes answers the new request after that.
    const bool owed = config_.finishAnswers && tx_ != Tx::Idle && !resume;
    if (!resume && !owed) {
        // The new request replaces what was still waiting or under way. txSn_ is left alone, as
        // the numbering runs on through the channel.
        answers_.clear();
        moreFollow_ = false;
    }
    const Tp20Entry* entry = nullptr;
    // The first match wins, so a specific entry must stand before a prefix entry that also covers
    // it.
    for (const Tp20Entry& e : config_.table) {
        if (e.prefix ? startsWith(request, e.request) : request == e.request) {
            entry = &e;
            break;
        }
    }
    // Counts over the life of the ECU, not per channel, because close() leaves it alone.
    requestCount_ += 1;
    const int silent = config_.faults.noAnswer;
    if (silent == -1 || silent == requestCount_) {
        // This request stays unanswered, as one the table has no answers for.
    } else if (entry != nullptr) {
        answers_.insert(answers_.end(), entry->answers.begin(), entry->answers.end());
        // Answers appended behind older ones leave the flag as the older ones set it.
        if (!resume && !owed) moreFollow_ = entry->more;
    } else if (!request.empty()) {
        // The negative response is 7F, the request's first byte and the configured code. An empty
        // request has no byte to echo and gets none.
        answers_.push_back(Tp20Answer{{0x7F, request[0], config_.unknownRequestNrc}, 0, false});
    }
    // The answer under way carries on undisturbed; ackFrame() moves to the appended ones once it
    // has been acknowledged.
    if (owed) return;
    if (resume) {
        // txMsg_ and txOffset_ still hold the stalled answer, so sending picks up at the frame
        // where it stopped.
        tx_ = Tx::Sending;
        txAtUs_ = timeUs + config_.ackDelayMs * kMs;
        return;
    }
    if (answers_.empty()) {
        tx_ = Tx::Idle;
        return;
    }
    // An RNR before the answer: the answer follows after the pause.
    const uint64_t pause = afterNotReady ? config_.notReadyMs * kMs : 0;
    tx_ = Tx::Delay;
    // With ackDelayMs 0, notReadyMs 20 and an answer delay of 5, the answer starts 25 ms after a
    // request met with a not-ready reply, and after 5 ms otherwise.
    txAtUs_ = timeUs + config_.ackDelayMs * kMs + pause + answers_.front().delayMs * kMs;
}

// Needs a non-empty answers_, which holds in state Delay: that state is entered only with an
// answer waiting, and whatever clears the list also sets tx_ anew.
void Tp20Ecu::startAnswer(uint64_t timeUs)
{
    Tp20Answer answer = answers_.front();
    answers_.pop_front();
    if (answer.disconnect) {
        disconnect(timeUs);
        return;
    }
    const size_t length = std::min<size_t>(answer.data.size(), 0x0FFF);
    // Tested after the pop, so the last answer goes out without the flag.
    const bool more = moreFollow_ && !answers_.empty();
    txMsg_.clear();
    // The length is 12 bits and the flag sits in the top bit: 300 bytes give 01 2C, or 81 2C when
    // another message follows.
    txMsg_.push_back(static_cast<uint8_t>(((length >> 8) & 0x0F) | (more ? 0x80 : 0)));
    txMsg_.push_back(static_cast<uint8_t>(length));
    for (size_t i = 0; i < length; ++i) txMsg_.push_back(answer.data[i]);
    // Frame and retry counts restart with each answer, so faults such as wrongSequence apply to
    // every answer. txSn_ runs on from the previous one.
    txOffset_ = 0;
    txInBlock_ = 0;
    txFrames_ = 0;
    txRetries_ = 0;
    txStalled_ = false;
    txDisconnectBehind_ = answer.disconnectBehind;
    txDisconnectAfterAckMs_ = answer.disconnectAfterAckMs;
    sendNextData(timeUs);
}

// Sends one data frame and leaves the timing of the next to onTransmitted(). The disconnect and
// stall faults are tested before a frame is built, so exactly n frames have gone out by then.
// Repeated frames count towards n too.
void Tp20Ecu::sendNextData(uint64_t timeUs)
{
    const Tp20Faults& f = config_.faults;
    if (f.disconnectMidAnswer > 0 && txFrames_ == f.disconnectMidAnswer) {
        disconnect(timeUs);
        return;
    }
    if (f.stallMidAnswer > 0 && txFrames_ == f.stallMidAnswer && !txStalled_) {
        // Without this mark the resumed answer would stall again at once, since txFrames_ has not
        // changed.
        txStalled_ = true;
        tx_ = Tx::Stalled;
        txAtUs_ = kNever;
        return;
    }
    const size_t remaining = txMsg_.size() - txOffset_;
    const size_t n = std::min<size_t>(remaining, 7);
    txLast_ = remaining <= 7;
    if (txInBlock_ == 0) {
        // Kept so that ackFrame() and the timeout in wake() can go back to the start of the block.
        txBlockStartSn_ = txSn_;
        txBlockStartOffset_ = txOffset_;
    }
    // With a tester block size of 3, a 40-byte answer is 42 bytes with its length, so six frames
    // of kinds 2, 2, 0, 2, 2, 1.
    uint8_t op = 2;
    if (txLast_) op = 1;
    else if (txInBlock_ + 1 >= testerBlockSize) op = 0;
    ++txFrames_;
    uint8_t sn = txSn_;
    // Only the number on the wire is wrong; txSn_ stays right. Number 14 goes out as 3, and a
    // repeat of the frame carries 14 because txFrames_ has moved on.
    if (f.wrongSequence > 0 && txFrames_ == f.wrongSequence) sn = next(sn, 5);
    Bytes frame;
    frame.reserve(kMaxClassicLength);
    frame.push_back(static_cast<uint8_t>((op << 4) | sn));
    for (size_t i = 0; i < n; ++i) frame.push_back(txMsg_[txOffset_ + i]);
    // The filler lies beyond the length announced in the first frame, and txOffset_ advances by
    // the real bytes alone.
    if (txLast_ && f.padLastFrame) frame.resize(kMaxClassicLength, f.filler);
    txSn_ = next(txSn_);
    txOffset_ += n;
    ++txInBlock_;
    tx_ = Tx::Sending;
    txAtUs_ = kNever;
    bus_.submit(this, CanFrame::make(sendId_, false, frame), timeUs);
}

void Tp20Ecu::onTransmitted(const CanFrame& frame, uint64_t timeUs)
{
    // Acknowledgements and channel tests share sendId_, so the top two bits single out data
    // frames. The state test skips a frame whose answer was replaced or closed before it was fully
    // sent.
    if (frame.id != sendId_ || frame.length == 0 || (frame.data[0] & 0xC0) != 0 || tx_ != Tx::Sending) return;
    const uint8_t op = frame.data[0] >> 4;
    txLastEndUs_ = timeUs;
    if (txLast_ && txDisconnectBehind_) {
        // The answer is out: the channel goes before the tester can acknowledge it.
        disconnect(timeUs);
        return;
    }
    if (op == 0 || op == 1) {
        tx_ = Tx::WaitAck;
        txDeadlineUs_ = timeUs + config_.ackTimeoutMs * kMs;
    } else {
        txAtUs_ = timeUs + testerGapUs();
    }
}

// The low nibble names the frame the tester expects next. A ready one naming txSn_ confirms the
// whole block; otherwise sending goes back to the named frame.
void Tp20Ecu::ackFrame(uint8_t byte, uint64_t timeUs)
{
    if (tx_ != Tx::WaitAck) return;
    const uint8_t n = byte & 0x0F;
    const bool ready = (byte & 0xF0) == 0xB0;
    txDeadlineUs_ = kNever;
    if (ready && n == txSn_) {
        txInBlock_ = 0;
        txRetries_ = 0;
        if (txLast_ && txDisconnectAfterAckMs_ >= 0) {
            tx_ = Tx::Idle;
            // Sending ends here and wake() clears the channel when this time comes, even with
            // answers still waiting; close() then drops them.
            disconnectAtUs_ = timeUs + static_cast<uint64_t>(txDisconnectAfterAckMs_) * kMs;
            return;
        }
        if (!txLast_) {
            // T3 counts from the end of its own previous frame.
            tx_ = Tx::Sending;
            // If the last frame ended at 100 ms and T3 is 10 ms, an acknowledgement at 103 ms
            // releases the next frame at 110 ms, one at 115 ms releases it at once.
            txAtUs_ = std::max(timeUs, txLastEndUs_ + testerGapUs());
        } else if (!answers_.empty()) {
            tx_ = Tx::Delay;
            txAtUs_ = timeUs + answers_.front().delayMs * kMs;
        } else {
            tx_ = Tx::Idle;
        }
        return;
    }
    // Repeat from frame n of this block (after a pause when not ready).
    const size_t k = (n - txBlockStartSn_) & 0x0F;
    if (k >= static_cast<size_t>(txInBlock_) && !(k == static_cast<size_t>(txInBlock_) && !ready)) return;
    txOffset_ = txBlockStartOffset_ + 7 * k;
    txSn_ = n;
    txInBlock_ = static_cast<int>(k);
    tx_ = Tx::Sending;
    txAtUs_ = timeUs + (ready ? testerGapUs() : config_.notReadyMs * kMs);
}

// Resets both directions and reloads the per-channel fault counters. sendId_, setupsIgnored_ and
// requestCount_ are kept on purpose: the first is needed for a disconnect frame queued afterwards,
// the others count across channels.
void Tp20Ecu::close()
{
    channel_ = Channel::Closed;
    tx_ = Tx::Idle;
    answers_.clear();
    rx_.clear();
    rxSn_ = 0;
    txSn_ = 0;
    acksOwed_ = 0;
    notReadyLeft_ = config_.faults.notReady;
    repeatsLeft_ = config_.faults.repeatAck;
    txAtUs_ = kNever;
    txDeadlineUs_ = kNever;
    nextTestUs_ = kNever;
    disconnectAtUs_ = kNever;
    // Frames of the channel not yet out are withdrawn with it.
    timed_.erase(std::remove_if(timed_.begin(), timed_.end(), [](const Timed& t) { return !t.toSetup; }),
                 timed_.end());
}

void Tp20Ecu::disconnect(uint64_t timeUs)
{
    // close() empties the queue of channel frames, so the disconnect frame has to be queued after
    // it.
    close();
    queue({kDisconnect}, timeUs);
}

// Gives the earliest time at which wake() has work, or kNever. Idle and Stalled add no sending
// time, since only a new request moves them on. A timed action added to wake() needs its time here
// as well.
uint64_t Tp20Ecu::nextWakeUs() const
{
    uint64_t t = timed_.empty() ? kNever : timed_.front().atUs;
    if (tx_ == Tx::Delay || tx_ == Tx::Sending) t = std::min(t, txAtUs_);
    if (tx_ == Tx::WaitAck) t = std::min(t, txDeadlineUs_);
    if (channel_ == Channel::Open) {
        t = std::min(t, nextTestUs_);
        t = std::min(t, disconnectAtUs_);
        if (config_.faults.disconnectAfterMs != 0) t = std::min(t, openedUs_ + config_.faults.disconnectAfterMs * kMs);
    }
    return t;
}

// Queued frames go first, so an acknowledgement due now precedes answer data due at the same time.
// The disconnect checks follow and return early, as close() has then cleared the rest of the work.
void Tp20Ecu::wake(uint64_t timeUs)
{
    while (!timed_.empty() && timed_.front().atUs <= timeUs) {
        Timed t = std::move(timed_.front());
        timed_.pop_front();
        // Set-up answers go out on 0x200 + the ECU's own address, everything else on the
        // identifier the tester asked for.
        const uint32_t id = t.toSetup ? 0x200u + config_.address : sendId_;
        bus_.submit(this, CanFrame::make(id, false, t.frame), timeUs);
    }
    if (channel_ == Channel::Open && config_.faults.disconnectAfterMs != 0 &&
        timeUs >= openedUs_ + config_.faults.disconnectAfterMs * kMs) {
        // The frame is queued for the current time, so nextWakeUs() reports that time and the next
        // wake sends it.
        disconnect(timeUs);
        return;
    }
    if (channel_ == Channel::Open && timeUs >= disconnectAtUs_) {
        disconnect(timeUs);
        return;
    }
    if (channel_ == Channel::Open && timeUs >= nextTestUs_) {
        queue({kChannelTest}, timeUs);
        // Counted from this wake rather than from the time the test was due, so a late wake does
        // not cause a burst of tests.
        nextTestUs_ = timeUs + config_.channelTestMs * kMs;
    }
    if ((tx_ == Tx::Delay || tx_ == Tx::Sending) && timeUs >= txAtUs_) {
        if (tx_ == Tx::Delay) startAnswer(timeUs);
        else sendNextData(timeUs);
    } else if (tx_ == Tx::WaitAck && timeUs >= txDeadlineUs_) {
        // No acknowledgement: the block once more, then the answer is given up.
        if (++txRetries_ > 2) {
            // Reached on the third timeout in a row, after the first sending and two repeats.
            // Answers still queued stay unsent until the next request clears them.
            tx_ = Tx::Idle;
            txDeadlineUs_ = kNever;
            return;
        }
        // Back to the first frame of the block. With txAtUs_ set to now, the repeat starts at the
        // next wake, as the sending branch above has been passed.
        txOffset_ = txBlockStartOffset_;
        txSn_ = txBlockStartSn_;
        txInBlock_ = 0;
        tx_ = Tx::Sending;
        txAtUs_ = timeUs;
        txDeadlineUs_ = kNever;
    }
    // Frames queued for "now" by the actions above go out in this wake.
    while (!timed_.empty() && timed_.front().atUs <= timeUs) {
        Timed t = std::move(timed_.front());
        timed_.pop_front();
        const uint32_t id = t.toSetup ? 0x200u + config_.address : sendId_;
        bus_.submit(this, CanFrame::make(id, false, t.frame), timeUs);
    }
}

// ---- scenario ------------------------------------------------------------------------

namespace {

[[noreturn]] void bad(const std::string& where, const std::string& what)
{
    // This is not a nlohmann exception, so it passes through the catch in tp20EcuField() and keeps
    // its more exact path.
    throw std::invalid_argument(where + ": " + what);
}

uint64_t number(const nlohmann::json& v, const std::string& where, uint64_t max)
{
    // The sign is tested on the int64_t value, so an unsigned number beyond that range comes out
    // negative and is refused as well. Fractions are refused, even 2.0.
    if (!v.is_number_integer() || v.get<int64_t>() < 0 || static_cast<uint64_t>(v.get<int64_t>()) > max)
        bad(where, "expected an integer from 0 to " + std::to_string(max));
    return v.get<uint64_t>();
}

// Takes a JSON number or a one-byte hex string, and the two read differently: 10 is 0x0A, "10" is
// 0x10.
uint8_t byteOf(const nlohmann::json& v, const std::string& where)
{
    if (v.is_number()) return static_cast<uint8_t>(number(v, where, 0xFF));
    Bytes b;
    if (!v.is_string() || !parseHex(v.get<std::string>(), b) || b.size() != 1) bad(where, "expected one byte");
    return b[0];
}

Bytes hexOf(const nlohmann::json& v, const std::string& where)
{
    Bytes b;
    if (!v.is_string() || !parseHex(v.get<std::string>(), b)) bad(where, "expected a hex string such as \"1A 9B\"");
    return b;
}

bool flag(const nlohmann::json& v, const std::string& where)
{
    if (!v.is_boolean()) bad(where, "expected true or false");
    return v.get<bool>();
}

// -1 means every time for lose_ack and no_answer. The other counters compare in a way that makes
// it act like 0.
int count(const nlohmann::json& v, const std::string& where)
{
    if (!v.is_number_integer() || v.get<int64_t>() < -1 || v.get<int64_t>() > 1000000)
        bad(where, "expected an integer from -1 to 1000000");
    return static_cast<int>(v.get<int64_t>());
}

Tp20Faults faultsOf(const nlohmann::json& v, const std::string& where)
{
    if (!v.is_object()) bad(where, "expected an object");
    // The list and the chain below must agree: the chain has no final else, so a key named only
    // here would be ignored silently.
    checkKeys(v,
              {"no_setup_answer", "silent_setups", "refuse_setup", "no_param_answer", "lose_ack", "repeat_ack", "not_ready",
               "wrong_sequence", "no_channel_test_answer", "disconnect_mid_answer", "stall_mid_answer",
               "no_disconnect_answer", "disconnect_after_ms", "pad_last_frame", "no_answer"},
              where);
    Tp20Faults f;
    for (const auto& [key, item] : v.items()) {
        const std::string at = where + "." + key;
        if (key == "no_setup_answer") f.noSetupAnswer = flag(item, at);
        else if (key == "silent_setups") f.silentSetups = count(item, at);
        else if (key == "refuse_setup") {
            f.refuseSetup = byteOf(item, at);
            // Also keeps out 00, which would mean no refusal, and D0, the positive verdict.
            if (f.refuseSetup != 0xD6 && f.refuseSetup != 0xD7 && f.refuseSetup != 0xD8) bad(at, "expected D6, D7 or D8");
        } else if (key == "no_param_answer") f.noParamAnswer = flag(item, at);
        else if (key == "lose_ack") f.loseAck = count(item, at);
        else if (key == "repeat_ack") f.repeatAck = count(item, at);
        else if (key == "not_ready") f.notReady = count(item, at);
        else if (key == "wrong_sequence") f.wrongSequence = count(item, at);
        else if (key == "no_channel_test_answer") f.noChannelTestAnswer = flag(item, at);
        else if (key == "disconnect_mid_answer") f.disconnectMidAnswer = count(item, at);
        else if (key == "stall_mid_answer") f.stallMidAnswer = count(item, at);
        else if (key == "no_disconnect_answer") f.noDisconnectAnswer = flag(item, at);
        else if (key == "no_answer") f.noAnswer = count(item, at);
        else if (key == "disconnect_after_ms") f.disconnectAfterMs = static_cast<uint32_t>(number(item, at, 600000));
        else if (key == "pad_last_frame") {
            // The key's value is the filler byte, not true or false; its presence turns the fault
            // on.
            f.padLastFrame = true;
            f.filler = byteOf(item, at);
        }
    }
    return f;
}

// Each item is a hex string or an object. delayMs comes from the table entry and applies unless
// the item has its own delay_ms.
std::vector<Tp20Answer> answersOf(const nlohmann::json& v, uint32_t delayMs, const std::string& where)
{
    if (!v.is_array()) bad(where, "expected a list of answers");
    std::vector<Tp20Answer> answers;
    for (size_t i = 0; i < v.size(); ++i) {
        const std::string at = where + "[" + std::to_string(i) + "]";
        const nlohmann::json& item = v[i];
        Tp20Answer a;
        a.delayMs = delayMs;
        if (item.is_string()) {
            a.data = hexOf(item, at);
        } else if (item.is_object()) {
            checkKeys(item, {"data", "delay_ms", "disconnect", "repeat", "disconnect_behind", "disconnect_after_ack_ms"},
                      at);
            // operator[] on a const object must not be used with a missing key, hence the
            // contains() test before each access.
            if (item.contains("data")) a.data = hexOf(item["data"], at + ".data");
            if (item.contains("repeat")) {
                // "repeat": n makes the data n bytes long by repeating it (long answers).
                const uint64_t n = number(item["repeat"], at + ".repeat", 4095);
                // "1A 9B" with repeat 5 becomes 1A 9B 1A 9B 1A. Without data the pattern is a
                // single zero byte, which also keeps the modulo from dividing by zero.
                Bytes pattern = a.data.empty() ? Bytes{0} : a.data;
                a.data.clear();
                for (uint64_t k = 0; k < n; ++k) a.data.push_back(pattern[k % pattern.size()]);
            }
            if (item.contains("delay_ms")) a.delayMs = static_cast<uint32_t>(number(item["delay_ms"], at + ".delay_ms", 600000));
            if (item.contains("disconnect")) a.disconnect = flag(item["disconnect"], at + ".disconnect");
            if (item.contains("disconnect_behind"))
                a.disconnectBehind = flag(item["disconnect_behind"], at + ".disconnect_behind");
            if (item.contains("disconnect_after_ack_ms"))
                a.disconnectAfterAckMs = static_cast<int32_t>(
                    number(item["disconnect_after_ack_ms"], at + ".disconnect_after_ack_ms", 600000));
        } else {
            bad(at, "expected a hex string or an object");
        }
        // Checked after the repeat, so repeat 0 is caught here too. An item that only disconnects
        // may be empty.
        if (!a.disconnect && a.data.empty()) bad(at, "an answer needs at least one byte");
        // 4095 is the largest value of the 12-bit length that startAnswer() writes.
        if (a.data.size() > 4095) bad(at, "an answer is at most 4095 bytes");
        answers.push_back(std::move(a));
    }
    return answers;
}

}  // namespace

Tp20EcuConfig tp20EcuField(const nlohmann::json& value, const std::string& where)
{
    // "protocol" is allowed here but not read below. Keys left out keep the defaults of
    // Tp20EcuConfig.
    checkKeys(value,
              {"name", "protocol", "address", "tester_address", "receive_id", "application_type", "block_size", "t1",
               "t3", "ack_delay_ms", "not_ready_ms", "channel_test_ms", "ack_timeout_ms", "unknown_request_nrc",
               "finish_answers", "faults", "services"},
              where);
    Tp20EcuConfig ecu;
    try {
        for (const auto& [key, v] : value.items()) {
            const std::string at = where + "." + key;
            if (key == "name") {
                if (!v.is_string()) bad(at, "expected a string");
                ecu.name = v.get<std::string>();
            } else if (key == "address") ecu.address = byteOf(v, at);
            else if (key == "tester_address") ecu.testerAddress = byteOf(v, at);
            else if (key == "receive_id") {
                // A value that is not a string becomes an empty text and fails the test below with
                // the same message.
                const std::string text = v.is_string() ? v.get<std::string>() : std::string();
                char* end = nullptr;
                // Read as hexadecimal. strtoul stops at the first character it cannot use, so *end
                // tells whether the whole text was a number.
                const unsigned long id = std::strtoul(text.c_str(), &end, 16);
                if (text.empty() || *end != '\0' || id > kMaxStandardId)
                    bad(at, "expected an 11-bit identifier such as \"740\"");
                ecu.receiveId = static_cast<uint32_t>(id);
            } else if (key == "application_type") ecu.applicationType = byteOf(v, at);
            else if (key == "block_size") ecu.blockSize = static_cast<uint8_t>(number(v, at, 15));
            else if (key == "t1") ecu.t1 = byteOf(v, at);
            else if (key == "t3") ecu.t3 = byteOf(v, at);
            else if (key == "ack_delay_ms") ecu.ackDelayMs = static_cast<uint32_t>(number(v, at, 600000));
            else if (key == "not_ready_ms") ecu.notReadyMs = static_cast<uint32_t>(number(v, at, 600000));
            else if (key == "channel_test_ms") ecu.channelTestMs = static_cast<uint32_t>(number(v, at, 600000));
            else if (key == "ack_timeout_ms") ecu.ackTimeoutMs = static_cast<uint32_t>(number(v, at, 600000));
            else if (key == "unknown_request_nrc") ecu.unknownRequestNrc = byteOf(v, at);
            else if (key == "finish_answers") ecu.finishAnswers = flag(v, at);
            else if (key == "faults") ecu.faults = faultsOf(v, at);
            else if (key == "services") {
                if (!v.is_array()) bad(at, "expected a list");
                for (size_t i = 0; i < v.size(); ++i) {
                    const std::string entryAt = at + "[" + std::to_string(i) + "]";
                    const nlohmann::json& item = v[i];
                    if (!item.is_object()) bad(entryAt, "expected an object");
                    checkKeys(item, {"request", "prefix", "answers", "delay_ms", "more"}, entryAt);
                    // Has to come before the reads below, which assume that both keys exist.
                    if (!item.contains("request") || !item.contains("answers"))
                        bad(entryAt, "needs \"request\" and \"answers\"");
                    Tp20Entry entry;
                    entry.request = hexOf(item["request"], entryAt + ".request");
                    // Read before the answers, as it is their default delay.
                    const uint32_t delay = item.contains("delay_ms")
                                               ? static_cast<uint32_t>(number(item["delay_ms"], entryAt + ".delay_ms", 600000))
                                               : 0;
                    entry.answers = answersOf(item["answers"], delay, entryAt + ".answers");
                    if (item.contains("prefix")) entry.prefix = flag(item["prefix"], entryAt + ".prefix");
                    if (item.contains("more")) entry.more = flag(item["more"], entryAt + ".more");
                    // Keeps the order of the scenario, which decides between entries matching the
                    // same request.
                    ecu.table.push_back(std::move(entry));
                }
            }
        }
    } catch (const nlohmann::json::exception& e) {
        // Library errors carry no scenario path, so they are rethrown with the one of this ECU.
        bad(where, e.what());
    }
    return ecu;
}

}  // namespace zv::sim
