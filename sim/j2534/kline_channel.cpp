/*
 * Simulates a K-line by computing, at the moment something is sent, when each resulting message
 * will reach the tester, and keeping those messages in one time-ordered list. A write finds its
 * place on the line, shifts ECU frames that have not begun, queues the echo and then lets the
 * awake ECU react, which queues answers through sendEcuBytes. Nothing reaches the receive queue
 * until runUntil is called with a time at or past the entry's. ECUs react only after initIoctl has
 * woken one, and they fall silent again once awakeUntilUs_ has passed. Times are in microseconds
 * of the simulated clock.
 */
#include "sim/j2534/kline_channel.h"

#include "sim/j2534/last_error.h"

#include <algorithm>

namespace zv::sim::j2534 {

namespace {

constexpr uint64_t kHalfMsUs = 500;           // unit of P1, P3 and P4
constexpr uint64_t kFiveBaudBitUs = 200000;   // one bit at 5 baud
constexpr uint64_t kAwakeAfterInitUs = 5000000;  // P3_MAX: ECU falls asleep after 5 s without traffic
constexpr uint64_t kWakeUpWindowUs = 300000;  // a fast-init wake-up is good for the next 300 ms
constexpr size_t kMaxKLineMessage = 4128;

uint64_t ms(unsigned long value)
{
    return uint64_t{value} * 1000u;
}

}  // namespace

// The channel keeps a reference to the ECU list and awake_ points into it, so the list must
// outlive the channel and must not be changed meanwhile.
KLineChannel::KLineChannel(unsigned long id, unsigned long protocol, unsigned long flags, unsigned long baudRate,
                           const DeviceOptions& options, const std::vector<KLineEcuConfig>& ecus, SimClock& clock,
                           KLineEndpoint* endpoint)
    : Channel(id, protocol, flags, options), ecus_(ecus), clock_(clock), endpoint_(endpoint)
{
    // This map is also the list of supported parameters: setConfig and getConfig refuse what is
    // not in it, and param() throws for a missing entry. P1, P3 and P4 count half milliseconds, so
    // P1_MAX 40 is 20 ms, while the W times, TIDLE, TINIL and TWUP are in whole milliseconds.
    params_ = {{DATA_RATE, baudRate}, {P1_MIN, 0}, {P1_MAX, 40}, {P2_MIN, 0}, {P2_MAX, 1}, {P3_MIN, 110},
               {P3_MAX, 0xFFFF}, {P4_MIN, 10}, {P4_MAX, 40}, {W0, 300}, {W1, 300}, {W2, 20}, {W3, 20},
               {W4, 50}, {W5, 300}, {TIDLE, 300}, {TINIL, 25}, {TWUP, 50}, {PARITY, 0}, {DATA_BITS, 0},
               {FIVE_BAUD_MOD, 0}};
}

// Integer division rounds down: at 10400 baud a byte takes 10000000 / 10400 = 961 us. DATA_RATE
// must not be zero; setConfig admits only 1200 to 115200.
uint64_t KLineChannel::byteUs() const
{
    return 10u * 1000000u / param(DATA_RATE);  // start bit, 8 data bits, stop bit
}

long KLineChannel::setConfig(unsigned long parameter, unsigned long value, uint64_t nowUs)
{
    // Loopback is kept by the base class and has no entry in params_, so it must be handled before
    // the lookup.
    if (parameter == LOOPBACK) {
        return Channel::setConfig(parameter, value, nowUs);
    }
    const auto it = params_.find(parameter);
    if (it == params_.end()) {
        return failWith(ERR_NOT_SUPPORTED, "configuration parameter not supported on a K-line channel");
    }
    if (parameter == DATA_RATE && !validBaudRate(value)) {
        return failWith(ERR_INVALID_BAUDRATE, "K-line baud rate must be 1200 to 115200");
    }
    if (parameter == FIVE_BAUD_MOD && value > 3) {
        return failWith(ERR_INVALID_IOCTL_VALUE, "FIVE_BAUD_MOD must be 0 to 3");
    }
    // Stored only after all checks, so a refused value leaves the old one in force. Messages
    // already scheduled keep the times computed with the earlier setting.
    it->second = value;
    if (parameter == DATA_RATE && endpoint_ != nullptr) {
        endpoint_->event({{"event", "baud"}, {"rate", value}, {"t_us", nowUs}});
    }
    return STATUS_NOERROR;
}

long KLineChannel::getConfig(unsigned long parameter, unsigned long& value) const
{
    if (parameter == LOOPBACK) {
        return Channel::getConfig(parameter, value);
    }
    const auto it = params_.find(parameter);
    if (it == params_.end()) {
        return failWith(ERR_NOT_SUPPORTED, "configuration parameter not supported on a K-line channel");
    }
    value = it->second;
    return STATUS_NOERROR;
}

long KLineChannel::clearTx()
{
    return STATUS_NOERROR;  // writes go onto the line at once
}

void KLineChannel::schedule(uint64_t atUs, RxMessage message)
{
    insert(Scheduled{atUs, std::move(message)});
}

void KLineChannel::scheduleEcu(uint64_t atUs, RxMessage message, uint64_t firstUs, uint64_t lastUs, bool indicated)
{
    insert(Scheduled{atUs, std::move(message), true, firstUs, lastUs, indicated});
}

// upper_bound places a new entry behind those with the same time, so messages due together are
// delivered in the order they were scheduled.
void KLineChannel::insert(Scheduled entry)
{
    const auto pos = std::upper_bound(scheduled_.begin(), scheduled_.end(), entry.atUs,
                                      [](uint64_t t, const Scheduled& s) { return t < s.atUs; });
    scheduled_.insert(pos, std::move(entry));
}

void KLineChannel::sortScheduled()
{
    // The sort must be stable, or bytes of one frame that share a delivery time could change
    // places.
    std::stable_sort(scheduled_.begin(), scheduled_.end(),
                     [](const Scheduled& a, const Scheduled& b) { return a.atUs < b.atUs; });
}

// A frame occupies the line from one byte time before firstUs until lastUs. If the start falls
// inside one, it moves to that frame's end, and the scan repeats because another frame may begin
// right there. With a frame from 10000 to 15000, a write at 12000 starts at 15000. Each move goes
// strictly forward, so the loop ends.
uint64_t KLineChannel::testerStartUs(uint64_t nowUs) const
{
    uint64_t start = std::max(nowUs, testerBusyUntilUs_);
    for (bool moved = true; moved;) {
        moved = false;
        for (const Scheduled& s : scheduled_) {
            if (s.ecu && s.firstUs - byteUs() <= start && start < s.lastUs) {
                start = s.lastUs;
                moved = true;
            }
        }
    }
    return start;
}

// All frames from the first unbegun one on move by the same delta, which makes that first frame
// begin exactly when the tester's ends. With a byte time of 961, a tester frame ending at 20000
// and a first byte ending at 15961, delta is 20000 + 961 - 15961 = 5000, and the byte now ends at
// 20961.
void KLineChannel::postponeEcuFrames(uint64_t startUs, uint64_t endUs)
{
    uint64_t earliest = kNever;
    for (const Scheduled& s : scheduled_) {
        if (s.ecu && s.firstUs - byteUs() >= startUs) earliest = std::min(earliest, s.firstUs);
    }
    // Either no ECU frame is waiting or the first one begins after the tester has finished, so
    // nothing collides.
    if (earliest == kNever || earliest >= endUs + byteUs()) return;
    const uint64_t delta = endUs + byteUs() - earliest;
    for (Scheduled& s : scheduled_) {
        if (!s.ecu || s.firstUs < earliest) continue;
        s.atUs += delta;
        s.message.timeUs += delta;
        s.firstUs += delta;
        s.lastUs += delta;
        // Later ECU frames start from lineFreeUs_, so it has to follow the moved frames or new
        // ones would overlap them.
        lineFreeUs_ = std::max(lineFreeUs_, s.lastUs);
    }
    // Echoes and lone indications did not move, so the shifted entries may now belong behind them.
    sortScheduled();
}

// Brings forward the delivery of a message still waiting out P1_MAX, because new activity on the
// line ends it. Its time stamp stays as it was.
void KLineChannel::endEcuMessagesBy(uint64_t atUs)
{
    bool moved = false;
    for (Scheduled& s : scheduled_) {
        if (s.ecu && s.lastUs <= atUs && s.atUs > atUs) {
            s.atUs = atUs;
            moved = true;
        }
    }
    if (moved) sortScheduled();
}

void KLineChannel::runUntil(uint64_t nowUs)
{
    // The model is polled first, so that whatever it sends with a delivery time up to nowUs still
    // goes out in this call.
    if (model_ != nullptr) {
        model_->poll(nowUs);
    }
    if (endpoint_ != nullptr && (model_ == nullptr || !model_->takesEndpoint())) {
        // Peers join; an outside ECU's bytes with no outside ECU awake go
        // nowhere, another node's go on the line whatever ECU is awake.
        for (const KLineEndpoint::Send& s : endpoint_->take()) {
            if (s.otherNode && !s.bytes.empty()) {
                sendEcuBytes(s.bytes, nowUs, s.gapMs);
            }
        }
    }
    size_t due = 0;
    while (due < scheduled_.size() && scheduled_[due].atUs <= nowUs) {
        // The report must come before deliver, which receives the message by move and may leave
        // its data empty.
        reportEcuMessage(scheduled_[due]);
        deliver(std::move(scheduled_[due].message), false);
        ++due;
    }
    scheduled_.erase(scheduled_.begin(), scheduled_.begin() + static_cast<long>(due));
}

void KLineChannel::reportEcuMessage(const Scheduled& s)
{
    if (endpoint_ == nullptr) {
        return;
    }
    // Only ecuStartOfMessage queues an empty indication without the ecu mark. The indication ahead
    // of a real frame has the mark, is dropped by the next test, and shows up as first_us of its
    // message instead.
    if (!s.ecu && s.message.data.empty() && (s.message.rxStatus & START_OF_MESSAGE) != 0) {
        endpoint_->event({{"event", "start_of_message"}, {"t_us", s.message.timeUs}});
        return;
    }
    if (!s.ecu || s.message.data.empty()) {
        return;
    }
    nlohmann::json e{{"event", "ecu"}, {"data", toHex(s.message.data)}, {"t_us", s.message.timeUs}};
    if (s.indicated) {
        e["first_us"] = s.firstUs;  // the time of its start-of-message indication
    }
    endpoint_->event(e);
}

uint64_t KLineChannel::nextEventUs() const
{
    return scheduled_.empty() ? kNever : scheduled_.front().atUs;
}

// Returns without waiting for the frame to leave the line. With 3 bytes at 10400 baud and P4_MIN
// 10, gap is 961 + 5000 = 5961 and the frame lasts 2 * 5961 + 961 = 12883 us.
long KLineChannel::write(const PASSTHRU_MSG& msg, uint64_t nowUs)
{
    if (msg.ProtocolID != protocol_) {
        return failWith(ERR_MSG_PROTOCOL_ID, "message protocol does not match the channel");
    }
    if (msg.DataSize == 0 || msg.DataSize > kMaxKLineMessage) {
        return failWith(ERR_INVALID_MSG, "K-line message DataSize must be 1 to 4128");
    }
    const uint64_t gap = byteUs() + param(P4_MIN) * kHalfMsUs;
    const uint64_t start = testerStartUs(nowUs);
    const uint64_t end = start + (msg.DataSize - 1) * gap + byteUs();
    // Waiting ECU frames are moved first, and lineFreeUs_ is raised before ecuHears runs, so that
    // every answer is placed behind the tester's frame.
    postponeEcuFrames(start, end);
    endEcuMessagesBy(start);
    testerBusyUntilUs_ = end;
    lineFreeUs_ = std::max(lineFreeUs_, end);
    const Bytes bytes(msg.Data, msg.Data + msg.DataSize);
    if (loopback_) {
        // Queued ahead of any reaction of the ECU, so the echo comes first even when both are due
        // at the same time.
        schedule(end, RxMessage{options_.klineEchoUnmarked ? 0ul : TX_MSG_TYPE, end, bytes});
    }
    ecuHears(bytes, end);
    return STATUS_NOERROR;
}

// Without a model, bytes gather in heard_ across writes until they equal a request in the table,
// so a request may arrive split over several messages. An exact match is answered at once, even if
// a longer request begins with the same bytes. Bytes that begin no request are all dropped.
void KLineChannel::ecuHears(const Bytes& bytes, uint64_t endUs)
{
    if (awake_ == nullptr || endUs > awakeUntilUs_) {
        awake_ = nullptr;  // nobody initialised, or the ECU fell asleep
        model_.reset();
        heard_.clear();
        return;
    }
    if (model_ != nullptr) {
        model_->testerBytes(bytes, endUs);
        // With a model, any tester bytes keep the ECU awake; with a table, only a matched request
        // does.
        awakeUntilUs_ = std::max(awakeUntilUs_, endUs + kAwakeAfterInitUs);
        return;
    }
    heard_.insert(heard_.end(), bytes.begin(), bytes.end());
    const KLineEntry* match = nullptr;
    bool partial = false;
    for (const KLineEntry& entry : awake_->table) {
        if (entry.request == heard_) {
            match = &entry;
            break;
        }
        partial = partial || (entry.request.size() > heard_.size() &&
                              std::equal(heard_.begin(), heard_.end(), entry.request.begin()));
    }
    if (match == nullptr) {
        if (!partial) {
            heard_.clear();  // nothing in the table starts like this
        }
        return;
    }
    heard_.clear();
    uint64_t at = endUs;
    for (const KLineAnswer& answer : match->answers) {
        // Each delay counts from the end of the answer before it, the first from the end of the
        // request.
        at = sendEcuBytes(answer.data, at + ms(answer.delayMs), awake_->interByteMs);
    }
    awakeUntilUs_ = at + kAwakeAfterInitUs;
}

uint64_t KLineChannel::ecuSend(const Bytes& bytes, uint64_t atUs, uint32_t gapMs)
{
    // An empty send takes no line time, and sendEcuBytes needs at least one byte because it
    // computes size() - 1 unsigned.
    if (bytes.empty()) {
        return atUs;
    }
    const uint64_t end = sendEcuBytes(bytes, atUs, gapMs);
    awakeUntilUs_ = std::max(awakeUntilUs_, end + kAwakeAfterInitUs);
    return end;
}

uint64_t KLineChannel::ecuStartOfMessage(uint64_t atUs)
{
    // No frame on the line follows it: it only ends, for the device, the
    // frame before, as the start of a frame would.
    const uint64_t at = std::max(atUs, lineFreeUs_);
    endEcuMessagesBy(at);
    // Scheduled without the ecu mark and without raising lineFreeUs_, so it neither holds up the
    // tester's frames nor moves with ECU frames.
    schedule(at, RxMessage{START_OF_MESSAGE, at, Bytes{}});
    return at;
}

// Callers set awakeUntilUs_ before this call, because the model may send from within started(),
// and ecuSend then extends the time; setting it afterwards would undo that.
void KLineChannel::wake(const KLineEcuConfig& ecu, KLineInit how, uint8_t address, uint64_t endUs)
{
    awake_ = &ecu;
    model_ = makeKLineModel(ecu, *this);
    if (model_ != nullptr) {
        model_->started(how, address, endUs);
    }
}

// Here first and last are the ends of the first and last byte. With startUs 20000, the line free
// earlier, 961 us per byte and no gap, 3 bytes give first 20961 and last 22883. Each entry carries
// both values, so the frame can be treated as a whole when the tester writes.
uint64_t KLineChannel::sendEcuBytes(const Bytes& bytes, uint64_t startUs, uint32_t gapMs)
{
    const uint64_t gap = byteUs() + ms(gapMs);
    const uint64_t first = std::max(startUs, lineFreeUs_) + byteUs();
    const uint64_t last = first + (bytes.size() - 1) * gap;
    lineFreeUs_ = last;
    // The frame before ends, for the device, where this one begins.
    endEcuMessagesBy(first - byteUs());
    const uint64_t p1Max = param(P1_MAX) * kHalfMsUs;
    if (options_.klineHandOverMs != 0) {
        // Handed over late and in batches, each byte with its own stamp.
        const uint64_t window = ms(options_.klineHandOverMs);
        for (size_t i = 0; i < bytes.size(); ++i) {
            const uint64_t t = first + i * gap;
            // Rounds up to the end of the window holding t: with a 16 ms window, a byte at 20961
            // is handed over at 32000. One exactly at 32000 belongs to the next window and waits
            // until 48000.
            scheduleEcu((t / window + 1) * window, RxMessage{0, t, Bytes{bytes[i]}}, first, last);
        }
    } else if (p1Max <= 1000) {
        for (size_t i = 0; i < bytes.size(); ++i) {
            const uint64_t t = first + i * gap;
            scheduleEcu(t, RxMessage{0, t, Bytes{bytes[i]}}, first, last);
        }
    } else {
        scheduleEcu(first, RxMessage{START_OF_MESSAGE, first, Bytes{}}, first, last);
        // Due once P1_MAX has passed in silence, unless endEcuMessagesBy brings it forward. With
        // last at 22883 and P1_MAX 40, that is 42883, while the stamp remains 22883.
        scheduleEcu(last + p1Max, RxMessage{0, last, bytes}, first, last, true);
    }
    return last;
}

// Callers must go on with the returned time instead of their own, as it is the end of the
// initialisation in both cases.
uint64_t KLineChannel::blockFor(uint64_t fromUs, uint64_t durationUs)
{
    if (!options_.realisticInitTiming) {
        return fromUs;  // initialisations complete at once
    }
    const uint64_t end = fromUs + durationUs;
    lineFreeUs_ = std::max(lineFreeUs_, end);
    clock_.sleepUntilUs(end);  // the ioctl is synchronous: the caller waits with it
    return end;
}

// Any ioctl other than FIVE_BAUD_INIT is taken as FAST_INIT, so the caller must pass only these
// two. The pointers are cast without a check of what they point to.
long KLineChannel::initIoctl(unsigned long ioctl, void* input, void* output, nlohmann::json& line)
{
    if (ioctl == FIVE_BAUD_INIT) {
        return fiveBaudInit(static_cast<const SBYTE_ARRAY*>(input), static_cast<SBYTE_ARRAY*>(output), line);
    }
    return fastInit(static_cast<const PASSTHRU_MSG*>(input), static_cast<PASSTHRU_MSG*>(output), line);
}

long KLineChannel::fiveBaudInit(const SBYTE_ARRAY* input, SBYTE_ARRAY* output, nlohmann::json& line)
{
    if (input == nullptr || output == nullptr || input->BytePtr == nullptr || output->BytePtr == nullptr) {
        return failWith(ERR_NULL_PARAMETER, "FIVE_BAUD_INIT needs an input and an output array");
    }
    if (input->NumOfBytes != 1 || output->NumOfBytes < 2) {
        return failWith(ERR_INVALID_MSG, "FIVE_BAUD_INIT takes 1 address byte and returns 2 key bytes");
    }
    const uint8_t address = input->BytePtr[0];
    const unsigned long mode = param(FIVE_BAUD_MOD);
    line["address"] = toHex(&address, 1);
    line["mode"] = mode;
    const uint64_t now = clock_.nowUs();
    // An earlier session ends here, so a failed attempt leaves no ECU awake.
    awake_ = nullptr;
    heard_.clear();
    const auto ecu = std::find_if(ecus_.begin(), ecus_.end(), [address](const KLineEcuConfig& e) { return e.address == address; });
    // Ten bits at 5 baud take 2 s.
    const uint64_t addressUs = 10 * kFiveBaudBitUs;
    model_.reset();
    if (ecu == ecus_.end() || ecu->faults.noKeyBytes) {
        blockFor(now, addressUs + ms(param(W1)));  // the device waits W1 for the sync byte in vain
        return failWith(ERR_FAILED, "no ECU answered the five-baud address");
    }
    // Mode 0 uses both inverted bytes, mode 1 only the inverted key byte 2, mode 2 only the
    // inverted address, and mode 3 neither.
    const bool testerSendsInvertedKb2 = mode == 0 || mode == 1;
    const bool deviceWantsInvertedAddress = mode == 0 || mode == 2;
    // An ECU that waits for an inverted key byte 2 it never gets stays asleep. In mode 3 the call
    // still succeeds and returns key bytes, but later requests meet silence.
    const bool ecuInitialised = testerSendsInvertedKb2 || !ecu->expectsInvertedKb2;
    const bool ecuSendsInvertedAddress = ecuInitialised && ecu->sendsInvertedAddress;
    // Sync byte, KB1, KB2, and the inverted bytes that the mode calls for.
    const uint64_t handshakeUs = ms(param(W1)) + byteUs() + ms(param(W2)) + byteUs() + ms(param(W3)) + byteUs() +
                                 (testerSendsInvertedKb2 ? ms(param(W4)) + byteUs() : 0) +
                                 (ecuSendsInvertedAddress ? ms(param(W4)) + byteUs() : 0);
    const uint64_t end = blockFor(now, addressUs + handshakeUs);
    if (deviceWantsInvertedAddress && !ecuSendsInvertedAddress) {
        return failWith(ERR_FAILED, "the ECU did not send its inverted address");
    }
    if (ecuSendsInvertedAddress && !deviceWantsInvertedAddress) {
        schedule(end, RxMessage{0, end, Bytes{static_cast<uint8_t>(~address)}});  // unexpected: the tester sees it
    }
    output->BytePtr[0] = ecu->keyByte1;
    output->BytePtr[1] = ecu->keyByte2;
    output->NumOfBytes = 2;
    line["keys"] = toHex(output->BytePtr, 2);
    if (ecuInitialised) {
        awakeUntilUs_ = end + kAwakeAfterInitUs;
        wake(*ecu, KLineInit::FiveBaud, address, end);
    }
    return STATUS_NOERROR;
}

long KLineChannel::fastInit(const PASSTHRU_MSG* input, PASSTHRU_MSG* output, nlohmann::json& line)
{
    // DataSize has not been checked yet at this point, so the trace caps the length it reads.
    line["input"] = input != nullptr ? nlohmann::json(toHex(input->Data, std::min<size_t>(input->DataSize, kMaxKLineMessage)))
                                     : nlohmann::json(nullptr);
    if (input == nullptr && output == nullptr && options_.fastInitStrict) {
        return failWith(ERR_NULL_PARAMETER, "FAST_INIT needs the start-communication message");
    }
    if ((input == nullptr) != (output == nullptr)) {
        return failWith(ERR_NULL_PARAMETER, "FAST_INIT takes both messages or none");
    }
    const uint64_t now = clock_.nowUs();
    heard_.clear();
    // Only the first ECU marked for fast initialisation takes part; any others never answer here.
    const auto ecu = std::find_if(ecus_.begin(), ecus_.end(), [](const KLineEcuConfig& e) { return e.fastInit; });
    const uint64_t wakeUpEnd = blockFor(now, ms(param(TWUP)));
    awake_ = nullptr;
    model_.reset();
    // The short window applies until the ECU hears a request it accepts, which then grants the
    // full 5 s.
    awakeUntilUs_ = wakeUpEnd + kWakeUpWindowUs;
    if (ecu != ecus_.end()) {
        wake(*ecu, KLineInit::Fast, 0, wakeUpEnd);
    }
    if (input == nullptr) {
        return STATUS_NOERROR;  // wake-up pattern only: the caller sends the request itself
    }
    if (input->DataSize == 0 || input->DataSize > kMaxKLineMessage) {
        return failWith(ERR_INVALID_MSG, "FAST_INIT message DataSize must be 1 to 4128");
    }
    const Bytes request(input->Data, input->Data + input->DataSize);
    if (awake_ != nullptr) {
        for (const KLineEntry& entry : awake_->table) {
            // Entries without answers are passed over, so a later entry with the same request can
            // still match.
            if (entry.request != request || entry.answers.empty()) {
                continue;
            }
            // Only the first answer is returned, directly in the output message and without its
            // delay.
            const Bytes& answer = entry.answers.front().data;
            output->ProtocolID = protocol_;
            output->RxStatus = 0;
            output->TxFlags = 0;
            // The stamp keeps the low 32 bits of the time, so it wraps after about 71 minutes.
            output->Timestamp = static_cast<uint32_t>(wakeUpEnd);
            output->DataSize = answer.size();
            output->ExtraDataIndex = answer.size();
            std::copy(answer.begin(), answer.end(), output->Data);
            line["output"] = toHex(answer);
            awakeUntilUs_ = wakeUpEnd + kAwakeAfterInitUs;
            return STATUS_NOERROR;
        }
    }
    // Puts the woken ECU back to sleep, so that later writes get no answer after a failed start.
    awake_ = nullptr;
    model_.reset();
    return failWith(ERR_FAILED, "no ECU answered the start-communication request");
}

}  // namespace zv::sim::j2534
