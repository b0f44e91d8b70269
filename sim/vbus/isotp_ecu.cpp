/*
 * Plays the ECU side of ISO 15765-2 on a simulated bus with two state machines that run side by
 * side: rx_ reassembles requests, tx_ segments answers. Bus frames enter through onBusFrame, and a
 * finished request goes to requestComplete, which searches the table and queues answers. Nothing
 * here sleeps: nextWakeUs reports the earliest deadline, wake acts on it, and onTransmitted moves
 * the sender on once a frame is out. Both sides record what they send in inFlight_, so a flow
 * control may go out in the middle of an answer.
 */
#include "sim/vbus/isotp_ecu.h"

#include <algorithm>

namespace zv::sim {

namespace {

constexpr uint8_t kPciSingle = 0x0;
constexpr uint8_t kPciFirst = 0x1;
constexpr uint8_t kPciConsecutive = 0x2;
constexpr uint8_t kPciFlow = 0x3;
constexpr uint8_t kFlowContinue = 0x0;
constexpr uint8_t kFlowWait = 0x1;
constexpr uint8_t kFlowOverflow = 0x2;
constexpr size_t kNormalFirstFrameMax = 4095;
constexpr size_t kMaxKeptRequests = 1000;
constexpr uint8_t kNegativeResponse = 0x7F;
constexpr uint8_t kFdPadding = 0xCC;  // the usual filler of CAN FD frames

uint64_t ms(uint32_t value)
{
    // Widened before multiplying: in 32 bits, a delay above about 4,294,967 ms would wrap around.
    return uint64_t{value} * 1000u;
}

}  // namespace

// Values up to 0x7F are whole milliseconds and 0xF1 to 0xF9 are steps of 100 us: 0x14 gives 20000,
// 0xF3 gives 300.
uint64_t stMinToUs(uint8_t stMin)
{
    if (stMin <= 0x7F) {
        return uint64_t{stMin} * 1000u;
    }
    if (stMin >= 0xF1 && stMin <= 0xF9) {
        return uint64_t{stMin - 0xF0u} * 100u;
    }
    return 127000;
}

// entryUses_ is sized from config_, not from the moved-from parameter, so config_ must stay
// declared before it in the class.
IsoTpEcu::IsoTpEcu(VirtualBus& bus, UdsEcuConfig config)
    : bus_(bus), config_(std::move(config)), entryUses_(config_.table.size(), 0)
{
    bus_.attach(this);
}

IsoTpEcu::~IsoTpEcu()
{
    bus_.detach(this);
}

const EcuFaults& IsoTpEcu::receiveFaults() const
{
    // Points into config_.table, so the table must not be changed while the ECU lives.
    return rxFaults_ != nullptr ? *rxFaults_ : config_.faults;
}

const EcuFaults* IsoTpEcu::entryFaultsFor(const uint8_t* data, size_t n) const
{
    // A first frame carries the request's first bytes: enough for the
    // entries of segmented requests (a prefix, or the whole request's start).
    for (const UdsEntry& entry : config_.table) {
        // Compares only the bytes both sides have: with 6 bytes in the first frame, an 8-byte
        // table request is judged by its first 6. The first agreeing entry that has faults wins.
        const size_t k = std::min(n, entry.request.size());
        if (k > 0 && entry.faults && std::equal(data, data + k, entry.request.begin())) return &*entry.faults;
    }
    return nullptr;
}

const EcuFaults& IsoTpEcu::activeFaults() const
{
    // An entry's faults replace the ECU's as a whole, not field by field: an entry that sets only
    // loseFrame also switches off an ECU-wide cfDelayMs.
    return answerFaults_ ? *answerFaults_ : config_.faults;
}

// ---- Frames from the tester ------------------------------------------------

void IsoTpEcu::onBusFrame(const CanFrame& frame, uint64_t timeUs)
{
    // The physical identifier is tested first, so a frame that matches both counts as physical and
    // may be segmented.
    if (config_.requestId.matches(frame)) {
        handleRequestFrame(frame, false, timeUs);
    } else if (config_.functionalId && config_.functionalId->matches(frame)) {
        handleRequestFrame(frame, true, timeUs);
    }
}

void IsoTpEcu::handleRequestFrame(const CanFrame& frame, bool functional, uint64_t timeUs)
{
    const uint8_t* d = frame.data.data();
    size_t n = frame.length;
    if (config_.requestAddress) {
        if (n == 0 || d[0] != *config_.requestAddress) {
            return;  // addressed to another node
        }
        // From here on d and n exclude the address byte, so the offsets below hold for both
        // addressing forms.
        ++d;
        --n;
    }
    if (n == 0) {
        return;
    }
    switch (d[0] >> 4) {
    case kPciSingle: {
        size_t length = d[0] & 0x0F;
        size_t offset = 1;
        // The test uses the whole frame's length, address byte included, because the escape form
        // depends on the size of the CAN frame. A 10-byte request then starts 00 0A, with its data
        // from offset 2.
        if (length == 0 && frame.length > kMaxClassicLength) {  // CAN FD single frame
            length = d[1];
            offset = 2;
        }
        // n is at least 1 here and at least 2 in the escape form, so the subtraction cannot wrap.
        // The check also keeps the copy below inside the frame.
        if (length == 0 || length > n - offset) {
            return;  // malformed: ignored like a real ECU would
        }
        rx_ = RxState::Idle;  // a new request ends any unfinished one
        flow_.reset();
        requestComplete(Bytes(d + offset, d + offset + length), functional, timeUs);
        return;
    }
    case kPciFirst:
        // Functional requests are accepted as single frames only, so segmented transfers and flow
        // control are ignored on that identifier.
        if (!functional) {
            handleFirstFrame(d, n, timeUs);
        }
        return;
    case kPciConsecutive:
        if (!functional) {
            handleConsecutiveFrame(d, n, timeUs);
        }
        return;
    case kPciFlow:
        if (!functional) {
            handleFlowControl(d, n, timeUs);
        }
        return;
    default:
        return;
    }
}

void IsoTpEcu::handleFirstFrame(const uint8_t* d, size_t n, uint64_t timeUs)
{
    const size_t addressBytes = config_.requestAddress ? 1 : 0;
    // The address byte is added back to compare the full frame with 8 bytes. This also guarantees
    // at least 7 bytes at d, enough for the 6 header bytes of the escape form.
    if (n + addressBytes < kMaxClassicLength) {
        return;  // a first frame fills its frame
    }
    size_t length = (size_t{d[0] & 0x0Fu} << 8) | d[1];
    size_t offset = 2;
    if (length == 0) {  // escape form with a 32-bit length
        length = (size_t{d[2]} << 24) | (size_t{d[3]} << 16) | (size_t{d[4]} << 8) | d[5];
        offset = 6;
    }
    if (length <= n - offset) {
        return;  // would have fitted a single frame: not a valid first frame
    }
    // A valid first frame drops an unfinished reception and its pending flow control, but leaves
    // tx_ alone: an answer in progress goes on until the new request is complete.
    rx_ = RxState::Idle;
    flow_.reset();
    // Must be set before receiveFaults is called, or the previous segmented request's faults would
    // apply to this one.
    rxFaults_ = entryFaultsFor(d + offset, n - offset);
    const EcuFaults& faults = receiveFaults();
    // rx_ stays Idle here, so only the overflow frame goes out and later consecutive frames are
    // ignored.
    if (length > config_.maxRequestLength) {
        flow_ = PendingFlow{timeUs + ms(faults.flowDelayMs), FlowKind::Overflow};
        return;
    }
    rxData_.assign(d + offset, d + n);
    rxExpected_ = length;
    rxNextSn_ = 1;
    rxBlockCount_ = 0;
    rx_ = RxState::Receiving;
    // This deadline matters when noFlowControl is set: no flow control will restart it, so the
    // reception ends by itself. Otherwise wake sets it anew when it sends the CTS.
    rxDeadlineUs_ = timeUs + ms(config_.nCrTimeoutMs) + ms(faults.flowDelayMs);
    if (!faults.noFlowControl) {
        scheduleFlowControl(timeUs);
    }
}

void IsoTpEcu::scheduleFlowControl(uint64_t timeUs)
{
    const EcuFaults& faults = receiveFaults();
    if (faults.flowOverflow) {
        flow_ = PendingFlow{timeUs + ms(faults.flowDelayMs), FlowKind::Overflow};
        // Ending the reception does not cancel the overflow frame, as wake sends flow_ whatever
        // rx_ is.
        rx_ = RxState::Idle;
        return;
    }
    // Reloaded for each block, so the configured WAIT frames precede every CTS and not just the
    // first.
    waitsLeft_ = faults.waitFrames;
    flow_ = PendingFlow{timeUs + ms(faults.flowDelayMs), waitsLeft_ > 0 ? FlowKind::Wait : FlowKind::Continue};
}

void IsoTpEcu::handleConsecutiveFrame(const uint8_t* d, size_t n, uint64_t timeUs)
{
    if (rx_ != RxState::Receiving || flow_) {
        return;  // unexpected: no reception running, or flow control not sent yet
    }
    if ((d[0] & 0x0F) != rxNextSn_) {
        rx_ = RxState::Idle;  // wrong sequence number ends the reception
        return;
    }
    // The sequence number has four bits: it starts at 1 after the first frame and goes from 15 to
    // 0.
    rxNextSn_ = (rxNextSn_ + 1) & 0x0F;
    // The last frame may carry padding, so only the missing bytes are taken. A 20-byte request in
    // classic frames without an address byte arrives as 6, 7 and 7 bytes.
    const size_t take = std::min(n - 1, rxExpected_ - rxData_.size());
    rxData_.insert(rxData_.end(), d + 1, d + 1 + take);
    rxDeadlineUs_ = timeUs + ms(config_.nCrTimeoutMs);
    // Checked before the block count, so a request that ends exactly on a block boundary gets no
    // further flow control.
    if (rxData_.size() >= rxExpected_) {
        rx_ = RxState::Idle;
        requestComplete(rxData_, false, timeUs);
        return;
    }
    if (config_.blockSize > 0 && ++rxBlockCount_ == config_.blockSize) {
        rxBlockCount_ = 0;
        if (!receiveFaults().noFlowControl) {
            scheduleFlowControl(timeUs);
        }
    }
}

// Expects a non-empty request, which both callers ensure. The first fitting table entry with uses
// left wins, so order in the table matters: an entry with times = 1 answers once, and the next
// identical request falls through to a later match.
void IsoTpEcu::requestComplete(const Bytes& request, bool functional, uint64_t timeUs)
{
    if (requests_.size() >= kMaxKeptRequests) {
        requests_.erase(requests_.begin());
    }
    requests_.push_back(request);
    const UdsEntry* found = nullptr;
    for (size_t i = 0; i < config_.table.size(); ++i) {
        const UdsEntry& entry = config_.table[i];
        const bool fits = entry.prefix
                              ? request.size() >= entry.request.size() &&
                                    std::equal(entry.request.begin(), entry.request.end(), request.begin())
                              : request == entry.request;
        if (fits && (entry.times < 0 || entryUses_[i] < entry.times)) {
            // Counted even if the entry has no answers. Such an entry also counts as found, which
            // suppresses the negative response.
            ++entryUses_[i];
            found = &entry;
            break;
        }
    }
    std::vector<UdsAnswer> answers;
    std::optional<EcuFaults> faults;
    if (found != nullptr) {
        answers = found->answers;
        faults = found->faults;
    } else if (config_.unknownRequestNrc && !functional) {
        // Functional requests an ECU does not support stay unanswered.
        answers.push_back(UdsAnswer{{kNegativeResponse, request[0], *config_.unknownRequestNrc}, 0});
    }
    if (answers.empty()) {
        return;  // e.g. "3E 80": nothing to send, an answer in progress goes on
    }
    if (config_.finishAnswers && tx_ != TxState::Idle) {
        // Owed answers go out first; the new ones follow, each delay then
        // counted from the end of the answer before it.
        answers_.insert(answers_.end(), answers.begin(), answers.end());
        answersFaults_.insert(answersFaults_.end(), answers.size(), faults);  // each answer keeps its own
        return;
    }
    // A new request with answers replaces whatever was still to be sent.
    ++txGeneration_;
    answers_.assign(answers.begin(), answers.end());
    // answers_ and answersFaults_ must keep the same length and order, because startNextAnswer
    // pops one from each.
    answersFaults_.assign(answers.size(), faults);
    answerFaults_ = faults;
    tx_ = TxState::Delay;
    txAtUs_ = timeUs + ms(answers_.front().delayMs);
}

// ---- Answers ---------------------------------------------------------------

void IsoTpEcu::handleFlowControl(const uint8_t* d, size_t n, uint64_t timeUs)
{
    // Flow control counts only right after a first frame or a finished block; at other times it is
    // ignored.
    if (tx_ != TxState::WaitFlow || n < 3) {
        return;
    }
    switch (d[0] & 0x0F) {
    case kFlowContinue:
        txBlockLeft_ = d[1];
        txStMinUs_ = stMinToUs(d[2]);
        tx_ = TxState::Consecutive;
        txAtUs_ = timeUs + ms(activeFaults().cfDelayMs);
        return;
    case kFlowWait:
        // Each WAIT restarts the full timeout, and their number is not limited.
        txDeadlineUs_ = timeUs + ms(config_.nBsTimeoutMs);
        return;
    default:  // overflow or an invalid flow status: the transfer is over
        tx_ = TxState::Idle;
        // Drops the queued answers too, even with finishAnswers set, unlike the timeout in wake.
        answers_.clear();
        answersFaults_.clear();
        return;
    }
}

// Sends the front answer as a single frame or as its first frame. Without an address byte a
// classic frame holds 7 bytes, so a 20-byte answer goes out as 10 14 with 6 bytes, then two
// consecutive frames of 7. An address byte takes one from each frame.
void IsoTpEcu::startNextAnswer(uint64_t timeUs)
{
    txData_ = answers_.front().data;
    answers_.pop_front();
    // Taken over with the answer, as queued answers may stem from different requests with
    // different faults.
    answerFaults_ = answersFaults_.front();
    answersFaults_.pop_front();
    txOffset_ = 0;
    txCfCount_ = 0;
    txSn_ = 1;
    const size_t length = txData_.size();
    const size_t classicRoom = kMaxClassicLength - (config_.responseAddress ? 1 : 0);
    // The escape form needs two header bytes, so a 64-byte CAN FD frame holds up to 62 data bytes,
    // or 61 with an address byte.
    if (length <= classicRoom - 1 || (config_.canFd && length <= frameRoom() - 2)) {
        // A single frame; on CAN FD one above 8 bytes has the escape form.
        Bytes pdu{static_cast<uint8_t>(length)};
        if (length > classicRoom - 1) {
            pdu = {0x00, static_cast<uint8_t>(length)};
        }
        pdu.insert(pdu.end(), txData_.begin(), txData_.end());
        txOffset_ = length;
        send(std::move(pdu), FrameKind::AnswerEnd, timeUs);
        return;
    }
    Bytes pdu;
    if (length <= kNormalFirstFrameMax) {
        pdu = {static_cast<uint8_t>(0x10 | (length >> 8)), static_cast<uint8_t>(length & 0xFF)};
    } else {
        pdu = {0x10, 0x00, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
               static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    }
    const size_t take = frameRoom() - pdu.size();
    pdu.insert(pdu.end(), txData_.begin(), txData_.begin() + static_cast<long>(take));
    txOffset_ = take;
    send(std::move(pdu), FrameKind::FirstFrame, timeUs);
}

void IsoTpEcu::sendNextConsecutive(uint64_t timeUs)
{
    const EcuFaults& faults = activeFaults();
    // Counts from 1 for each answer, so a loseFrame or wrongSequence of 0 never matches.
    ++txCfCount_;
    uint8_t sn = txSn_;
    if (faults.wrongSequence == txCfCount_) {
        sn = (sn + 1) & 0x0F;
    }
    // Advances from the correct number even after a wrong one was sent, so only that one frame is
    // out of sequence.
    txSn_ = (txSn_ + 1) & 0x0F;
    const size_t take = std::min<size_t>(frameRoom() - 1, txData_.size() - txOffset_);
    Bytes pdu{static_cast<uint8_t>(0x20 | sn)};
    pdu.insert(pdu.end(), txData_.begin() + static_cast<long>(txOffset_),
               txData_.begin() + static_cast<long>(txOffset_ + take));
    txOffset_ += take;
    // The last frame is marked AnswerEnd, so afterSent does not wait for flow control when the
    // answer ends on a block boundary.
    const FrameKind kind = txOffset_ >= txData_.size() ? FrameKind::AnswerEnd : FrameKind::Consecutive;
    if (faults.loseFrame == txCfCount_) {
        // The lost frame never enters inFlight_, since no confirmation will come for it. Offset
        // and sequence number have already moved on, so the tester sees a gap.
        tx_ = TxState::WaitSent;
        afterSent(kind, timeUs);  // as if it had gone out: the tester just never sees it
        return;
    }
    send(std::move(pdu), kind, timeUs);
}

// Adds the address byte before padding so that it counts towards the frame length. On CAN FD a
// 22-byte PDU grows to 24 bytes, the next valid length.
void IsoTpEcu::send(Bytes pdu, FrameKind kind, uint64_t timeUs)
{
    if (config_.responseAddress) {
        pdu.insert(pdu.begin(), *config_.responseAddress);
    }
    if (config_.padding && pdu.size() < kMaxClassicLength) {
        pdu.resize(kMaxClassicLength, *config_.padding);
    }
    if (config_.canFd && pdu.size() > kMaxClassicLength) {
        pdu.resize(fdLengthFor(pdu.size()), config_.padding.value_or(kFdPadding));
    }
    // A flow control belongs to the receiving side and must not disturb the state of an answer in
    // progress.
    if (kind != FrameKind::Flow) {
        tx_ = TxState::WaitSent;
    }
    // Queued before the submit, so that the entry exists whenever the confirmation arrives.
    inFlight_.push_back(InFlight{kind, txGeneration_});
    CanFrame frame = CanFrame::make(config_.responseId.id, config_.responseId.extended, pdu);
    if (config_.canFd) {
        frame.fd = true;
        frame.brs = config_.fdBrs;
    }
    bus_.submit(this, frame, timeUs);
}

void IsoTpEcu::onTransmitted(const CanFrame& /*frame*/, uint64_t timeUs)
{
    if (inFlight_.empty()) {
        return;
    }
    // Confirmations are matched by order alone, so they must arrive in the order the frames were
    // submitted.
    const InFlight done = inFlight_.front();
    inFlight_.pop_front();
    if (done.kind == FrameKind::Flow) {
        if (rx_ == RxState::Receiving) {
            // The tester can only continue once the flow control is really on the bus, so its time
            // starts here and not at the submit.
            rxDeadlineUs_ = timeUs + ms(config_.nCrTimeoutMs);
        }
        return;
    }
    if (done.generation == txGeneration_ && tx_ == TxState::WaitSent) {
        afterSent(done.kind, timeUs);
    }
}

void IsoTpEcu::afterSent(FrameKind kind, uint64_t timeUs)
{
    switch (kind) {
    case FrameKind::AnswerEnd:
        if (answers_.empty()) {
            tx_ = TxState::Idle;
            answerFaults_.reset();
        } else {
            tx_ = TxState::Delay;
            txAtUs_ = timeUs + ms(answers_.front().delayMs);
        }
        return;
    case FrameKind::FirstFrame:
        tx_ = TxState::WaitFlow;
        txDeadlineUs_ = timeUs + ms(config_.nBsTimeoutMs);
        return;
    case FrameKind::Consecutive:
        // A block size of 0 never counts down, so the answer runs on without further flow control.
        // With 2, the first frame leaves 1 and the second reaches 0 and waits.
        if (txBlockLeft_ > 0 && --txBlockLeft_ == 0) {
            tx_ = TxState::WaitFlow;
            txDeadlineUs_ = timeUs + ms(config_.nBsTimeoutMs);
        } else {
            tx_ = TxState::Consecutive;
            txAtUs_ = timeUs + txStMinUs_ + ms(activeFaults().cfDelayMs);
        }
        return;
    case FrameKind::Flow:
        return;
    }
}

// Each hidden echo uses up the budget, so this should be called once per echo. Only the ECU-wide
// faults count here, not those of table entries.
bool IsoTpEcu::hidesEcho(const CanFrame& frame)
{
    const int budget = config_.faults.noEcho;
    const bool ours = config_.requestId.matches(frame) ||
                      (config_.functionalId && config_.functionalId->matches(frame));
    if (!ours || budget == 0) {
        return false;
    }
    if (budget < 0) {
        return true;
    }
    if (hiddenEchoes_ < budget) {
        ++hiddenEchoes_;
        return true;
    }
    return false;
}

// ---- Time ------------------------------------------------------------------

uint64_t IsoTpEcu::nextWakeUs() const
{
    uint64_t next = kNever;
    if (flow_) {
        next = std::min(next, flow_->atUs);
    }
    // The reception timeout is suspended while a flow control is pending, as the tester is then
    // waiting for the ECU. wake applies the same condition.
    if (rx_ == RxState::Receiving && !flow_) {
        next = std::min(next, rxDeadlineUs_);
    }
    // Idle and WaitSent add no deadline: the first has nothing to send, the second is moved on by
    // onTransmitted.
    if (tx_ == TxState::Delay || tx_ == TxState::Consecutive) {
        next = std::min(next, txAtUs_);
    } else if (tx_ == TxState::WaitFlow) {
        next = std::min(next, txDeadlineUs_);
    }
    return next;
}

// Performs at most one action per call. Anything else already due keeps its time, so nextWakeUs
// reports it again at once.
void IsoTpEcu::wake(uint64_t timeUs)
{
    if (flow_ && flow_->atUs <= timeUs) {
        const FlowKind kind = flow_->kind;
        flow_.reset();
        const uint8_t status = kind == FlowKind::Continue ? kFlowContinue
                               : kind == FlowKind::Wait   ? kFlowWait
                                                          : kFlowOverflow;
        // Only a CTS carries block size and STmin: 8 and 20 ms give 30 08 14, while a WAIT is 31
        // 00 00.
        const bool cts = kind == FlowKind::Continue;
        send(Bytes{static_cast<uint8_t>(0x30 | status), static_cast<uint8_t>(cts ? config_.blockSize : 0),
                   static_cast<uint8_t>(cts ? config_.stMin : 0)},
             FrameKind::Flow, timeUs);
        if (kind == FlowKind::Wait) {
            // With waitFrames = 2 the count goes 2, 1, 0: two WAIT frames are sent, then the CTS.
            --waitsLeft_;
            flow_ = PendingFlow{timeUs + ms(receiveFaults().waitIntervalMs),
                                waitsLeft_ > 0 ? FlowKind::Wait : FlowKind::Continue};
        } else if (kind == FlowKind::Continue) {
            rxDeadlineUs_ = timeUs + ms(config_.nCrTimeoutMs);
        }
        return;
    }
    if (rx_ == RxState::Receiving && !flow_ && rxDeadlineUs_ <= timeUs) {
        rx_ = RxState::Idle;  // N_Cr: the tester stopped sending
        return;
    }
    if (tx_ == TxState::Delay && txAtUs_ <= timeUs) {
        startNextAnswer(timeUs);
    } else if (tx_ == TxState::Consecutive && txAtUs_ <= timeUs) {
        sendNextConsecutive(timeUs);
    } else if (tx_ == TxState::WaitFlow && txDeadlineUs_ <= timeUs) {
        // N_Bs: no flow control from the tester. An ECU that finishes what
        // it owes loses only this answer and goes on with the next ones.
        tx_ = TxState::Idle;
        if (!config_.finishAnswers) {
            answers_.clear();
            answersFaults_.clear();
        }
        if (!answers_.empty()) {
            tx_ = TxState::Delay;
            txAtUs_ = timeUs + ms(answers_.front().delayMs);
        }
    }
}

}  // namespace zv::sim
