// A J2534 channel of the simulated device: what every protocol shares (the
// receive queue, filters, loopback), with the CAN channel as a node on the
// virtual bus. The K-line channel is in kline_channel.h.
#pragma once

#include "platform/j2534/j2534.h"
#include "sim/j2534/device_options.h"
#include "sim/j2534/msg_filter.h"
#include "sim/vbus/echo_shaper.h"
#include "sim/vbus/virtual_bus.h"

#include <cstdint>
#include <deque>

namespace zv::sim::j2534 {

struct RxMessage {
    unsigned long rxStatus = 0;
    uint64_t timeUs = 0;
    Bytes data;
};

class Channel {
public:
    Channel(unsigned long id, unsigned long protocol, unsigned long flags, const DeviceOptions& options)
        : id_(id), protocol_(protocol), flags_(flags), options_(options) {}
    virtual ~Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    unsigned long id() const { return id_; }
    unsigned long protocol() const { return protocol_; }

    virtual long write(const PASSTHRU_MSG& msg, uint64_t nowUs) = 0;
    virtual long setConfig(unsigned long parameter, unsigned long value, uint64_t nowUs);
    virtual long getConfig(unsigned long parameter, unsigned long& value) const;
    virtual long clearTx() { return STATUS_NOERROR; }
    // Channels with their own timeline (K-line) catch up here.
    virtual void runUntil(uint64_t /*nowUs*/) {}
    virtual uint64_t nextEventUs() const { return kNever; }

    // Moves up to *count queued messages into msgs; *count becomes the number moved.
    long read(PASSTHRU_MSG* msgs, unsigned long* count);
    bool hasMessages() const { return !rx_.empty(); }
    void clearRx() { rx_.clear(); }

    long startFilter(unsigned long type, const PASSTHRU_MSG* mask, const PASSTHRU_MSG* pattern,
                     const PASSTHRU_MSG* flowControl, unsigned long* filterId);
    long stopFilter(unsigned long filterId);
    void clearFilters() { filters_.clear(); }

protected:
    // Queues a message when the filters let it through.
    void deliver(RxMessage message, bool checkIdType);

    unsigned long id_;
    unsigned long protocol_;
    unsigned long flags_;
    const DeviceOptions& options_;
    bool loopback_ = false;
    FilterSet filters_;
    std::deque<RxMessage> rx_;
    bool overflowed_ = false;
};

class CanChannel final : public Channel, public BusNode {
public:
    CanChannel(unsigned long id, unsigned long flags, unsigned long bitRate, const DeviceOptions& options,
               VirtualBus& bus);
    ~CanChannel() override;

    long write(const PASSTHRU_MSG& msg, uint64_t nowUs) override;
    long setConfig(unsigned long parameter, unsigned long value, uint64_t nowUs) override;
    long getConfig(unsigned long parameter, unsigned long& value) const override;
    long clearTx() override;

    void onBusFrame(const CanFrame& frame, uint64_t timeUs) override;
    void onTransmitted(const CanFrame& frame, uint64_t timeUs) override;
    uint64_t nextWakeUs() const override { return echoes_.nextWakeUs(); }
    void wake(uint64_t timeUs) override { echoes_.wake(timeUs); }

private:
    bool onBusRate() const { return dataRate_ == bus_.bitRate(); }
    bool acceptsIdType(bool extended) const;
    RxMessage toMessage(const CanFrame& frame, uint64_t timeUs, unsigned long status) const;

    VirtualBus& bus_;
    unsigned long dataRate_;
    unsigned long samplePoint_ = 80;
    unsigned long syncJumpWidth_ = 15;
    std::deque<CanFrame> held_;  // written while the channel is off the bus rate
    EchoShaper<RxMessage> echoes_;
};

}  // namespace zv::sim::j2534
