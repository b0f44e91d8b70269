/*
 * Moves messages between J2534 callers and the virtual CAN bus. A write is checked, turned into a
 * frame and submitted to the bus, or held while the channel's data rate differs from the bus rate.
 * Frames from the bus and loopback echoes of sent ones become messages that pass through the echo
 * shaper to deliver, which applies the filters and the depth limit before queueing them for read.
 * The receive queue and the overflow flag are what deliver and read share. Failures are returned
 * through failWith with a J2534 error code.
 */
#include "sim/j2534/channel.h"

#include "sim/j2534/last_error.h"

#include <algorithm>
#include <cstring>

namespace zv::sim::j2534 {

namespace {

constexpr size_t kCanIdBytes = 4;
// The error text in CanChannel::write spells this range out as 4 to 12, so the two must change
// together.
constexpr size_t kMaxCanDataSize = kCanIdBytes + kMaxClassicLength;

// The caller must have made sure that four bytes are present. Bytes 00 00 07 E0 give 0x7E0.
uint32_t readBigEndian32(const unsigned char* p)
{
    // Without the widening, a first byte of 0x80 or more would be shifted into the sign bit of an
    // int.
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

// ---- Channel ---------------------------------------------------------------

long Channel::setConfig(unsigned long parameter, unsigned long value, uint64_t /*nowUs*/)
{
    if (parameter == LOOPBACK) {
        if (value > 1) {
            return failWith(ERR_INVALID_IOCTL_VALUE, "LOOPBACK must be 0 or 1");
        }
        // onTransmitted reads this when a frame has gone out, so a change also affects frames
        // written earlier but not yet sent.
        loopback_ = value == 1;
        return STATUS_NOERROR;
    }
    return failWith(ERR_NOT_SUPPORTED, "configuration parameter not supported on this channel");
}

long Channel::getConfig(unsigned long parameter, unsigned long& value) const
{
    if (parameter == LOOPBACK) {
        value = loopback_ ? 1 : 0;
        return STATUS_NOERROR;
    }
    return failWith(ERR_NOT_SUPPORTED, "configuration parameter not supported on this channel");
}

long Channel::read(PASSTHRU_MSG* msgs, unsigned long* count)
{
    // *count is both input and output, so the capacity is saved before it is overwritten. With
    // three messages queued and *count at 2, two are moved and one stays for the next call.
    const unsigned long room = *count;
    unsigned long n = 0;
    while (n < room && !rx_.empty()) {
        // This refers into the queue, so the entry may be popped only after its data has been
        // copied.
        const RxMessage& m = rx_.front();
        PASSTHRU_MSG& out = msgs[n];
        out.ProtocolID = protocol_;
        out.RxStatus = m.rxStatus;
        out.TxFlags = 0;
        out.Timestamp = static_cast<uint32_t>(m.timeUs);  // microseconds since open, wrapping at 32 bits
        const size_t size = std::min<size_t>(m.data.size(), PASSTHRU_MSG_DATA_SIZE);
        out.DataSize = size;
        // An index equal to DataSize says that no extra data follows.
        out.ExtraDataIndex = size;
        std::copy_n(m.data.begin(), size, out.Data);
        rx_.pop_front();
        ++n;
    }
    *count = n;
    // The loss is reported once, and ahead of the empty-queue result. Messages moved by this same
    // call are still valid, with their number in *count.
    if (overflowed_) {
        overflowed_ = false;
        return failWith(ERR_BUFFER_OVERFLOW, "receive queue overflowed: messages were lost");
    }
    if (n == 0) {
        return options_.readEmptyAsSuccess ? STATUS_NOERROR : failWith(ERR_BUFFER_EMPTY, "no message received");
    }
    return STATUS_NOERROR;
}

long Channel::startFilter(unsigned long type, const PASSTHRU_MSG* mask, const PASSTHRU_MSG* pattern,
                          const PASSTHRU_MSG* flowControl, unsigned long* filterId)
{
    if (mask == nullptr || pattern == nullptr || filterId == nullptr) {
        return failWith(ERR_NULL_PARAMETER, "filter mask, pattern and id must be given");
    }
    if (type == FLOW_CONTROL_FILTER) {
        return failWith(ERR_NOT_SUPPORTED, "flow-control filters apply to ISO15765 channels only");
    }
    if (type != PASS_FILTER && type != BLOCK_FILTER) {
        return failWith(ERR_INVALID_FILTER_ID, "unknown filter type");
    }
    if (flowControl != nullptr) {
        return failWith(ERR_INVALID_MSG, "pass and block filters take no flow-control message");
    }
    if (mask->ProtocolID != protocol_ || pattern->ProtocolID != protocol_) {
        return failWith(ERR_MSG_PROTOCOL_ID, "filter messages carry another protocol");
    }
    // Twelve bytes are the 4-byte identifier plus 8 data bytes. Equal sizes give every mask byte
    // its pattern byte.
    if (mask->DataSize != pattern->DataSize || mask->DataSize == 0 || mask->DataSize > 12) {
        return failWith(ERR_INVALID_MSG, "filter mask and pattern must have the same size, 1 to 12 bytes");
    }
    if (mask->TxFlags != pattern->TxFlags) {
        return failWith(ERR_INVALID_MSG, "filter mask and pattern must have the same TxFlags");
    }
    MsgFilter filter;
    filter.type = type;
    filter.txFlags = pattern->TxFlags;
    filter.mask.assign(mask->Data, mask->Data + mask->DataSize);
    filter.pattern.assign(pattern->Data, pattern->Data + pattern->DataSize);
    const unsigned long id = filters_.add(filter);
    // An id of 0 means that the set had no room; *filterId is left untouched on this and every
    // earlier failure.
    if (id == 0) {
        return failWith(ERR_EXCEEDED_LIMIT, "all 10 filters of the channel are in use");
    }
    *filterId = id;
    return STATUS_NOERROR;
}

long Channel::stopFilter(unsigned long filterId)
{
    return filters_.remove(filterId) ? STATUS_NOERROR : failWith(ERR_INVALID_FILTER_ID, "no such filter");
}

void Channel::deliver(RxMessage message, bool checkIdType)
{
    // Start-of-message indications carry no data and are not filtered.
    const bool indication = message.data.empty() && (message.rxStatus & START_OF_MESSAGE);
    // Filtering comes before the depth check, so a message nobody asked for can't raise an
    // overflow.
    if (!indication && !filters_.passes(message.data.data(), message.data.size(), message.rxStatus, checkIdType)) {
        return;
    }
    // A full queue keeps its older messages and drops the new one; the next read reports it.
    if (rx_.size() >= options_.rxQueueDepth) {
        overflowed_ = true;
        return;
    }
    rx_.push_back(std::move(message));
}

// ---- CanChannel ------------------------------------------------------------

CanChannel::CanChannel(unsigned long id, unsigned long flags, unsigned long bitRate, const DeviceOptions& options,
                       VirtualBus& bus)
    : Channel(id, CAN, flags, options), bus_(bus), dataRate_(bitRate),
      echoes_(options.echoes, [this](RxMessage&& message) { deliver(std::move(message), true); })
{
    // Attaching comes last, when all members including the echo shaper exist, because the bus may
    // call back into them.
    bus_.attach(this);
}

CanChannel::~CanChannel()
{
    // The destructor body runs before the members are destroyed, so the bus lets go of the node
    // while it is still whole.
    bus_.detach(this);
}

// CAN_ID_BOTH overrides the other flag. Without it the match is exact: a channel opened with
// CAN_29BIT_ID refuses 11-bit identifiers, and one without it refuses 29-bit ones.
bool CanChannel::acceptsIdType(bool extended) const
{
    if (flags_ & CAN_ID_BOTH) {
        return true;
    }
    return extended == ((flags_ & CAN_29BIT_ID) != 0);
}

long CanChannel::write(const PASSTHRU_MSG& msg, uint64_t nowUs)
{
    if (msg.ProtocolID != CAN) {
        return failWith(ERR_MSG_PROTOCOL_ID, "message protocol is not CAN");
    }
    // This must precede reading the identifier and the subtraction below, which would wrap for a
    // size under 4.
    if (msg.DataSize < kCanIdBytes || msg.DataSize > kMaxCanDataSize) {
        return failWith(ERR_INVALID_MSG, "CAN message DataSize must be 4 to 12");
    }
    const bool extended = (msg.TxFlags & CAN_29BIT_ID) != 0;
    const uint32_t id = readBigEndian32(msg.Data);
    // The limit follows the message's own flag: 0x800 is refused as an 11-bit identifier but fits
    // a 29-bit one.
    if (id > (extended ? kMaxExtendedId : kMaxStandardId)) {
        return failWith(ERR_INVALID_MSG, extended ? "identifier above 1FFFFFFF" : "11-bit identifier above 7FF");
    }
    if (!acceptsIdType(extended)) {
        return failWith(ERR_INVALID_MSG, "identifier type not enabled on this channel");
    }
    // Frames on the bus and held frames share one depth limit, so being off the bus rate gives no
    // extra room.
    if (bus_.framesInProgress(this) + held_.size() >= options_.txQueueDepth) {
        return failWith(ERR_BUFFER_FULL, "transmit queue full");
    }
    CanFrame frame;
    frame.id = id;
    frame.extended = extended;
    // A DataSize of 12 gives 8 data bytes; 4 gives a frame with none.
    frame.length = static_cast<uint8_t>(msg.DataSize - kCanIdBytes);
    std::copy_n(msg.Data + kCanIdBytes, frame.length, frame.data.begin());
    if (onBusRate()) {
        bus_.submit(this, frame, nowUs);
    } else {
        held_.push_back(frame);  // a controller at the wrong rate never gets its frame out
    }
    // Success means accepted, not sent; completion arrives through onTransmitted.
    return STATUS_NOERROR;
}

long CanChannel::setConfig(unsigned long parameter, unsigned long value, uint64_t nowUs)
{
    switch (parameter) {
    case DATA_RATE:
        if (std::find(options_.canBitRates.begin(), options_.canBitRates.end(), value) == options_.canBitRates.end()) {
            return failWith(ERR_INVALID_BAUDRATE, "CAN bit rate not supported");
        }
        dataRate_ = value;
        // Held frames go out in the order written, all stamped with the time of this call, and are
        // then cleared so that a later rate change can't send them again. Another supported rate
        // that still differs from the bus leaves them held.
        if (onBusRate()) {
            for (const CanFrame& frame : held_) {
                bus_.submit(this, frame, nowUs);
            }
            held_.clear();
        }
        return STATUS_NOERROR;
    case BIT_SAMPLE_POINT:
    case SYNC_JUMP_WIDTH:
        if (value > 100) {
            return failWith(ERR_INVALID_IOCTL_VALUE, "sample point and SJW are percentages");
        }
        (parameter == BIT_SAMPLE_POINT ? samplePoint_ : syncJumpWidth_) = value;
        return STATUS_NOERROR;
    default:
        // Parameters shared by all channels, such as LOOPBACK, are handled by the base class.
        return Channel::setConfig(parameter, value, nowUs);
    }
}

long CanChannel::getConfig(unsigned long parameter, unsigned long& value) const
{
    switch (parameter) {
    case DATA_RATE:
        value = dataRate_;
        return STATUS_NOERROR;
    case BIT_SAMPLE_POINT:
        value = samplePoint_;
        return STATUS_NOERROR;
    case SYNC_JUMP_WIDTH:
        value = syncJumpWidth_;
        return STATUS_NOERROR;
    default:
        return Channel::getConfig(parameter, value);
    }
}

long CanChannel::clearTx()
{
    // Only held frames are dropped here; those already submitted stay with the bus.
    held_.clear();
    return STATUS_NOERROR;
}

// Reverses the layout that write takes apart: identifier 0x18DAF110 becomes bytes 18 DA F1 10,
// followed by the frame's data.
RxMessage CanChannel::toMessage(const CanFrame& frame, uint64_t timeUs, unsigned long status) const
{
    RxMessage m;
    m.rxStatus = status | (frame.extended ? CAN_29BIT_ID : 0);
    m.timeUs = timeUs;
    // Bounds the copy by the array, should a frame claim a greater length.
    const size_t n = std::min<size_t>(frame.length, frame.data.size());
    m.data.resize(4 + n);
    m.data[0] = static_cast<uint8_t>(frame.id >> 24);
    m.data[1] = static_cast<uint8_t>(frame.id >> 16);
    m.data[2] = static_cast<uint8_t>(frame.id >> 8);
    m.data[3] = static_cast<uint8_t>(frame.id);
    std::copy_n(frame.data.begin(), n, m.data.begin() + 4);
    return m;
}

void CanChannel::onTransmitted(const CanFrame& frame, uint64_t timeUs)
{
    if (loopback_) {
        // TX_MSG_TYPE lets the reader tell the echo from a frame sent by another node.
        echoes_.echo(frame, toMessage(frame, timeUs, TX_MSG_TYPE), timeUs);
    }
}

void CanChannel::onBusFrame(const CanFrame& frame, uint64_t timeUs)
{
    if (!onBusRate() || frame.fd || !acceptsIdType(frame.extended)) {
        return;  // a classic CAN channel cannot take CAN FD frames
    }
    // Received frames go through the shaper too, not straight to deliver, so it sees them
    // alongside the echoes.
    echoes_.received(toMessage(frame, timeUs, 0));
}

}  // namespace zv::sim::j2534
