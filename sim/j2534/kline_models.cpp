/*
 * Simulates the ECU side of a K-line, with built-in protocol models or through the external
 * endpoint. makeKLineModel picks the model, started() tells it of an initialisation, testerBytes()
 * feeds it and its bytes leave through KLineLine. Nothing here sleeps: each answer gets a
 * simulated time, counted from the end of the tester's bytes or of the answer before. The KWP2000
 * model collects a whole frame before it reacts, while the KW1281 model is a state machine that
 * moves on byte by byte. Configured faults alter the answers of both.
 */
#include "sim/j2534/kline_models.h"

#include <algorithm>
#include <deque>

namespace zv::sim::j2534 {

namespace {

constexpr uint64_t kMs = 1000;
constexpr uint64_t kNewFrameGapUs = 50 * kMs;  // a pause this long starts a new tester frame
constexpr uint8_t kFunctionalTarget = 0x33;

// Compares the whole payload, and the first equal entry wins. The result points into ecu.table, so
// it holds only while that table is unchanged.
const KLineEntry* lookup(const KLineEcuConfig& ecu, const Bytes& request)
{
    for (const KLineEntry& entry : ecu.table) {
        if (entry.request == request) {
            return &entry;
        }
    }
    return nullptr;
}

// The whole length of an ISO 14230 frame from its first bytes; 0 while
// too few are there.
size_t kwpFrameLength(const Bytes& b)
{
    if (b.empty()) return 0;
    const uint8_t f = b[0];
    // Bit 7 of the format byte announces target and source addresses, which makes the header 3
    // bytes long instead of 1. The low six bits give the payload length; when they are zero, a
    // length byte follows the header. C1 33 F1 81 66 gives 3 + 1 + 1 = 5 bytes with the checksum.
    const size_t header = (f & 0x80) != 0 ? 3 : 1;
    if ((f & 0x3F) != 0) return header + (f & 0x3F) + 1;
    if (b.size() <= header) return 0;
    return header + 1 + b[header] + 1;
}

class Kwp2000Model final : public KLineModel {
public:
    Kwp2000Model(const KLineEcuConfig& ecu, KLineLine& line) : ecu_(ecu), line_(line) {}

    void started(KLineInit, uint8_t, uint64_t endUs) override
    {
        rx_.clear();
        lastUs_ = endUs;
    }

    void testerBytes(const Bytes& bytes, uint64_t endUs) override
    {
        // endUs is the end of the last byte, so the burst's own duration is allowed for with 2 ms
        // a byte. A 5-byte burst drops an unfinished frame only when it ends more than 60 ms after
        // the previous bytes.
        if (!rx_.empty() && endUs > lastUs_ + kNewFrameGapUs + bytes.size() * 2 * kMs) {
            rx_.clear();
        }
        lastUs_ = endUs;
        for (uint8_t b : bytes) {
            rx_.push_back(b);
            // Tested after each byte, so one burst may carry several frames, and an unfinished
            // rest waits in rx_ for the next call.
            const size_t n = kwpFrameLength(rx_);
            if (n != 0 && rx_.size() >= n) {
                handle(rx_, endUs);
                rx_.clear();
            }
        }
    }

private:
    void handle(const Bytes& frame, uint64_t endUs)
    {
        const Bytes body(frame.begin(), frame.end() - 1);
        if (kwpChecksum(body) != frame.back()) {
            return;  // a broken frame is not answered
        }
        const uint8_t f = frame[0];
        size_t header = 1;
        // A header without addresses counts as meant for this ECU, and the answer goes to 0xF1.
        uint8_t target = ecu_.kwpAddress;
        uint8_t source = 0xF1;
        if ((f & 0x80) != 0) {
            target = frame[1];
            source = frame[2];
            header = 3;
        }
        size_t length = f & 0x3F;
        if (length == 0) {
            length = frame[header];
            header += 1;
        }
        // The functional address counts only when both top bits of the format byte are set. Frames
        // for other targets are ignored without an answer.
        if (target != ecu_.kwpAddress && !((f & 0xC0) == 0xC0 && target == kFunctionalTarget)) {
            return;
        }
        if (ecu_.faults.silentAfterInit) {
            return;
        }
        const Bytes payload(frame.begin() + static_cast<long>(header),
                            frame.begin() + static_cast<long>(header + length));
        uint64_t at = endUs;
        // Answered before faults.unanswered and the table are consulted, so a table entry for 0x81
        // has no effect.
        if (payload == Bytes{0x81}) {
            at = send(source, Bytes{0xC1, ecu_.keyByte1, ecu_.keyByte2}, at + 25 * kMs);
            return;
        }
        if (ecu_.faults.unanswered(requests_)) {
            return;
        }
        const KLineEntry* entry = lookup(ecu_, payload);
        if (entry == nullptr) {
            // An unknown request gets a negative answer that repeats its first byte, or 0 for an
            // empty payload.
            send(source, Bytes{0x7F, payload.empty() ? uint8_t{0} : payload[0], 0x11}, at + 25 * kMs);
            return;
        }
        for (const KLineAnswer& answer : entry->answers) {
            // Each delay counts from the end of the previous answer, the first from the end of the
            // request. If the first answer ends 60 ms after the request, a second with a delay of
            // 10 ms is due at 70 ms.
            at = send(source, answer.data, at + answer.delayMs * kMs);
        }
    }

    uint64_t send(uint8_t tester, const Bytes& payload, uint64_t at)
    {
        Bytes frame = kwpFrame(tester, ecu_.kwpAddress, payload);
        if (ecu_.faults.brokenChecksum) {
            // Changed after kwpFrame has summed the frame, so the checksum alone is wrong; 0xFF
            // wraps to 0x00.
            frame.back() = static_cast<uint8_t>(frame.back() + 1);
        }
        const int32_t late = ecu_.faults.lateByteAt;
        // The index counts from 0 within the frame: 2 sends two bytes, then the rest late. With
        // interByteMs 5 and lateByteMs 30 the rest is due 35 ms after the first part ends. An
        // index of 0 or past the frame leaves it whole.
        if (late > 0 && static_cast<size_t>(late) < frame.size()) {
            const Bytes head(frame.begin(), frame.begin() + late);
            const Bytes tail(frame.begin() + late, frame.end());
            const uint64_t end = line_.ecuSend(head, at, ecu_.interByteMs);
            return line_.ecuSend(tail, end + (ecu_.interByteMs + ecu_.faults.lateByteMs) * kMs, ecu_.interByteMs);
        }
        return line_.ecuSend(frame, at, ecu_.interByteMs);
    }

    const KLineEcuConfig& ecu_;
    KLineLine& line_;
    Bytes rx_;
    uint64_t lastUs_ = 0;
    // started() does not reset this, so it carries on over a new initialisation.
    int32_t requests_ = 0;
};

class Kw1281Model final : public KLineModel {
public:
    Kw1281Model(const KLineEcuConfig& ecu, KLineLine& line) : ecu_(ecu), line_(line) {}

    void started(KLineInit how, uint8_t, uint64_t endUs) override
    {
        counter_ = 0;
        ident_ = 0;
        testerByte_ = 0;
        ecuBlock_ = 0;
        queued_.clear();
        // Only the five-baud initialisation wakes this ECU; after a fast one it ignores the tester
        // until the next started().
        if (how != KLineInit::FiveBaud || ecu_.faults.silentAfterInit) {
            mode_ = Mode::Asleep;
            return;
        }
        // Without identification blocks the ECU opens with an 0x09 block, because the tester gets
        // its turn only after an ECU block.
        sendBlock(ecu_.identification.empty() ? Bytes{0x09} : ecu_.identification[0], endUs + 30 * kMs);
    }

    void testerBytes(const Bytes& bytes, uint64_t endUs) override
    {
        for (uint8_t b : bytes) {
            testerByte(b, endUs);
        }
    }

private:
    enum class Mode { Asleep, AwaitComplement, Receive };

    // At least 1 ms, also when the configured byte gap is 0.
    uint64_t reaction() const { return (ecu_.interByteMs == 0 ? 1 : ecu_.interByteMs) * kMs; }

    void sendBlock(const Bytes& titleAndData, uint64_t at)
    {
        counter_ = static_cast<uint8_t>(counter_ + 1);
        out_.clear();
        // The length counts the counter, title, data and end byte, but not itself: the first block
        // {0x09} goes out as 03 01 09 03.
        out_.push_back(static_cast<uint8_t>(titleAndData.size() + 2));
        out_.push_back(counter_);
        out_.insert(out_.end(), titleAndData.begin(), titleAndData.end());
        out_.push_back(0x03);
        // Only the copy to be sent is altered; counter_ keeps the right value. Blocks count from 0
        // since started().
        if (ecuBlock_ == ecu_.faults.wrongCounterAt) {
            out_[1] = static_cast<uint8_t>(out_[1] + 0x40);
        }
        ++ecuBlock_;
        // Kept without its counter, so that a repeat gets a fresh one. On a repeat titleAndData is
        // last_ itself.
        last_ = titleAndData;
        outIndex_ = 0;
        ecuByte_ = 0;
        sendNext(at);
    }

    void sendNext(uint64_t at)
    {
        // ecuByte_ restarts with each block, so the delay hits the same position in every block
        // long enough to have it.
        if (ecuByte_ == ecu_.faults.lateByteAt) {
            at += ecu_.faults.lateByteMs * kMs;
        }
        ++ecuByte_;
        line_.ecuSend(Bytes{out_[outIndex_]}, at, 0);
        if (outIndex_ + 1 == out_.size()) {
            mode_ = Mode::Receive;  // no complement for the end byte
            // The tester's block must start at rx_[0], where its length is read.
            rx_.clear();
        } else {
            mode_ = Mode::AwaitComplement;
        }
    }

    void testerByte(uint8_t b, uint64_t endUs)
    {
        switch (mode_) {
        case Mode::AwaitComplement:
            // The tester must return each byte inverted: 0x03 comes back as 0xFC. Anything else
            // ends the session until the next started().
            if (b != static_cast<uint8_t>(~out_[outIndex_])) {
                mode_ = Mode::Asleep;  // the ECU gives up on a broken handshake
                return;
            }
            ++outIndex_;
            sendNext(endUs + reaction());
            return;
        case Mode::Receive: {
            rx_.push_back(b);
            // Numbers the bytes of the tester's own blocks from 0 since started(), across blocks;
            // the complements it returns do not count.
            const int32_t number = testerByte_++;
            if (number == ecu_.faults.noComplementAt) {
                mode_ = Mode::Asleep;
                return;
            }
            // The length byte does not count itself, so a block is whole at rx_[0] + 1 bytes. Of
            // 03 02 09 03 the first three bytes get a complement, and the last one leads to
            // block().
            if (rx_.size() < static_cast<size_t>(rx_[0]) + 1) {
                uint8_t complement = static_cast<uint8_t>(~b);
                if (number == ecu_.faults.wrongComplementAt) {
                    complement ^= 0x01;
                }
                line_.ecuSend(Bytes{complement}, endUs + reaction(), 0);
                return;
            }
            block(endUs);
            return;
        }
        case Mode::Asleep:
            return;
        }
    }

    void block(uint64_t endUs)
    {
        // The shortest block has length, counter, title and end byte. Reading titleAndData[0]
        // below relies on this.
        if (rx_.size() < 4) {
            mode_ = Mode::Asleep;
            return;
        }
        // The ECU counts on from the tester's number: ECU block 1, tester block 2, ECU block 3.
        counter_ = rx_[1];
        const Bytes titleAndData(rx_.begin() + 2, rx_.end() - 1);
        const uint8_t title = titleAndData[0];
        const uint64_t at = endUs + 10 * kMs;
        if (title == 0x06) {
            mode_ = Mode::Asleep;  // end of communication
            return;
        }
        // Repeats the last block's title and data under the next counter.
        if (title == 0x0A) {
            sendBlock(last_, at);
            return;
        }
        if (title == 0x09) {
            // ident_ is the index of the identification block sent last. With three blocks, two
            // ACKs fetch the second and third, and a further ACK moves on to the queue.
            if (ident_ + 1 < ecu_.identification.size()) {
                sendBlock(ecu_.identification[++ident_], at);
            } else if (!queued_.empty()) {
                const Bytes next = queued_.front();
                queued_.pop_front();
                sendBlock(next, at);
            } else {
                sendBlock(Bytes{0x09}, at);
            }
            return;
        }
        // A request ends the identification phase, so later ACKs fetch queued answers instead of
        // leftover identification blocks.
        ident_ = ecu_.identification.size();
        if (ecu_.faults.unanswered(requests_)) {
            rx_.clear();  // silent, and ready for the tester's next block
            return;
        }
        const KLineEntry* entry = lookup(ecu_, titleAndData);
        // A request block instead of the ACK ends what the ECU still had to
        // send: the blocks of an earlier request never follow this one's.
        queued_.clear();
        if (entry == nullptr || entry->answers.empty()) {
            sendBlock(Bytes{0x09}, at);
            return;
        }
        // The ECU sends one block per turn, so further answers wait for the tester's ACKs. Each
        // leaves 10 ms after its ACK; their own delayMs is not used.
        for (size_t i = 1; i < entry->answers.size(); ++i) {
            queued_.push_back(entry->answers[i].data);
        }
        sendBlock(entry->answers[0].data, endUs + entry->answers[0].delayMs * kMs);
    }

    const KLineEcuConfig& ecu_;
    KLineLine& line_;
    Mode mode_ = Mode::Asleep;
    uint8_t counter_ = 0;
    size_t ident_ = 0;
    Bytes out_;
    size_t outIndex_ = 0;
    Bytes rx_;
    Bytes last_;
    std::deque<Bytes> queued_;
    int32_t testerByte_ = 0;
    int32_t requests_ = 0;
    int32_t ecuBlock_ = 0;
    int32_t ecuByte_ = 0;
};

// Everything goes to the outside peers and comes from them.
class ExternalModel final : public KLineModel {
public:
    explicit ExternalModel(KLineLine& line) : line_(line) {}

    void started(KLineInit how, uint8_t address, uint64_t endUs) override
    {
        nlohmann::json e{{"event", how == KLineInit::FiveBaud ? "five_baud" : "fast_init"}, {"t_us", endUs}};
        if (how == KLineInit::FiveBaud) {
            e["address"] = toHex(&address, 1);
        }
        send(e);
    }

    void testerBytes(const Bytes& bytes, uint64_t endUs) override
    {
        send({{"event", "tester"}, {"data", toHex(bytes)}, {"t_us", endUs}});
    }

    bool takesEndpoint() const override { return true; }

    void poll(uint64_t nowUs) override
    {
        // Without an endpoint there is nothing to take, and the ECU stays silent.
        if (KLineEndpoint* ep = line_.endpoint()) {
            for (const KLineEndpoint::Send& s : ep->take()) {
                // A pause after the peer's previous bytes runs in simulated
                // time, whenever the simulator takes the datagram.
                const uint64_t at = s.afterMs < 0 ? nowUs
                                                  : std::max(nowUs, lastEndUs_ + static_cast<uint64_t>(s.afterMs) * 1000u);
                // With the previous end at 200 ms and after_ms 20, a request taken at 205 ms is
                // due at 220 ms, but one taken at 230 ms is due at once.
                lastEndUs_ = s.startOfMessage ? line_.ecuStartOfMessage(at) : line_.ecuSend(s.bytes, at, s.gapMs);
            }
        }
    }

private:
    void send(const nlohmann::json& e)
    {
        if (KLineEndpoint* ep = line_.endpoint()) {
            ep->event(e);
        }
    }

    KLineLine& line_;
    uint64_t lastEndUs_ = 0;  // the end of the last byte this peer put on the line
};

}  // namespace

uint8_t kwpChecksum(const Bytes& bytes)
{
    uint8_t sum = 0;
    for (uint8_t b : bytes) {
        sum = static_cast<uint8_t>(sum + b);
    }
    return sum;
}

Bytes kwpFrame(uint8_t target, uint8_t source, const Bytes& payload)
{
    Bytes frame;
    // Up to 63 bytes the length fits into the format byte; from 64 it moves to a fourth header
    // byte. Payload C1 EF 8F from 10 to F1 becomes 83 F1 10 C1 EF 8F C3.
    if (payload.size() <= 63) {
        frame.push_back(static_cast<uint8_t>(0x80 | payload.size()));
        frame.push_back(target);
        frame.push_back(source);
    } else {
        frame = {0x80, target, source, static_cast<uint8_t>(payload.size())};
    }
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.push_back(kwpChecksum(frame));
    return frame;
}

// The model keeps a reference to line, and the built-in ones also to ecu, so both must outlive it.
// A protocol without a model here gives nullptr, which the caller must handle.
std::unique_ptr<KLineModel> makeKLineModel(const KLineEcuConfig& ecu, KLineLine& line)
{
    switch (ecu.protocol) {
    case KLineProtocol::Kwp2000:
        return std::make_unique<Kwp2000Model>(ecu, line);
    case KLineProtocol::Kw1281:
        return std::make_unique<Kw1281Model>(ecu, line);
    case KLineProtocol::External:
        return std::make_unique<ExternalModel>(line);
    default:
        return nullptr;
    }
}

}  // namespace zv::sim::j2534
