/*
 * Sends one configured frame repeatedly as a node of the virtual bus, and reads such entries from
 * scenario JSON. nextWakeUs tells the bus when the node is due, and wake then either fixes the
 * start time or submits a frame through sendOne. With a period, sendOne plans the next time
 * itself; with period 0, onTransmitted does so once the previous frame is through. The node
 * attaches on construction and detaches on destruction, so the bus must outlive it.
 */
#include "sim/vbus/periodic_traffic.h"

#include "sim/vbus/scenario.h"

#include <stdexcept>

namespace zv::sim {

using nlohmann::json;

PeriodicTraffic::PeriodicTraffic(VirtualBus& bus, PeriodicTrafficConfig config)
    : bus_(bus), config_(std::move(config)), nextUs_(kNever)
{
    // The first frame goes out startUs after the node's first chance to
    // send: the device's clock origin is not the scenario's concern.
    nextUs_ = 0;
    bus_.attach(this);
}

PeriodicTraffic::~PeriodicTraffic()
{
    bus_.detach(this);
}

uint64_t PeriodicTraffic::nextWakeUs() const
{
    if (!more() || waitingForBus_) {
        return kNever;
    }
    return nextUs_;
}

void PeriodicTraffic::wake(uint64_t timeUs)
{
    // nextUs_ 0 with nothing sent marks the first wake, which here just fixes the start time and
    // sends nothing.
    if (nextUs_ == 0 && sent_ == 0 && config_.startUs > 0) {
        nextUs_ = timeUs + config_.startUs;
        return;
    }
    sendOne(timeUs);
}

void PeriodicTraffic::sendOne(uint64_t timeUs)
{
    Bytes data = config_.data;
    // The count goes in high byte first: with counterBytes 2, the 259th frame has sent_ 258 and
    // starts with 01 02.
    for (int i = 0; i < config_.counterBytes && i < static_cast<int>(data.size()); ++i) {
        data[static_cast<size_t>(i)] =
            static_cast<uint8_t>(sent_ >> (8 * (config_.counterBytes - 1 - i)));
    }
    bus_.submit(this, CanFrame::make(config_.id.id, config_.id.extended, data), timeUs);
    ++sent_;
    if (config_.periodUs == 0) {
        // Keeps nextWakeUs at kNever until onTransmitted; otherwise the node would stay due and
        // pile up frames.
        waitingForBus_ = true;
    } else {
        // Steps from the planned time, not from timeUs, so a late wake does not shift later
        // frames. With startUs 5000, a first wake at 200 plans 5200, and a period of 100000 then
        // gives 105200.
        nextUs_ = (nextUs_ == 0 ? timeUs : nextUs_) + config_.periodUs;
    }
}

void PeriodicTraffic::onTransmitted(const CanFrame&, uint64_t timeUs)
{
    if (config_.periodUs == 0) {
        waitingForBus_ = false;
        nextUs_ = timeUs;
    }
}

std::vector<PeriodicTrafficConfig> parsePeriodicTraffic(const json& list, const std::string& where)
{
    if (!list.is_array()) {
        throw std::invalid_argument(where + ": expected a list");
    }
    std::vector<PeriodicTrafficConfig> out;
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string at = where + "[" + std::to_string(i) + "]";
        const json& item = list[i];
        if (!item.is_object()) throw std::invalid_argument(at + ": expected an object");
        checkKeys(item, {"name", "id", "extended", "data", "period_ms", "period_us", "start_ms", "count",
                         "counter_bytes"},
                  at);
        PeriodicTrafficConfig c;
        c.name = item.value("name", c.name);
        if (!item.contains("id") || !item["id"].is_string()) throw std::invalid_argument(at + ".id: expected hex text");
        const std::string idText = item["id"].get<std::string>();
        size_t used = 0;
        // stoul throws a std::logic_error of its own for text without hex digits or out of range,
        // which parseInto converts; the check of `used` refuses a tail such as the "z" in "7E0z".
        const unsigned long id = std::stoul(idText, &used, 16);
        if (used != idText.size()) throw std::invalid_argument(at + ".id: expected hex text");
        c.id.extended = item.value("extended", id > kMaxStandardId);
        if (id > (c.id.extended ? kMaxExtendedId : kMaxStandardId)) throw std::invalid_argument(at + ".id: too large");
        c.id.id = static_cast<uint32_t>(id);
        if (item.contains("data")) {
            if (!item["data"].is_string() || !parseHex(item["data"].get<std::string>(), c.data) ||
                c.data.size() > kMaxClassicLength)
                throw std::invalid_argument(at + ".data: expected up to 8 bytes of hex text");
        }
        if (item.contains("period_us")) {
            c.periodUs = item["period_us"].get<uint32_t>();
        } else if (item.contains("period_ms")) {
            c.periodUs = item["period_ms"].get<uint32_t>() * 1000u;
        }
        c.startUs = item.value("start_ms", 0u) * 1000u;
        c.count = item.value("count", int64_t{-1});
        c.counterBytes = item.value("counter_bytes", 0);
        if (c.counterBytes < 0 || c.counterBytes > 4) throw std::invalid_argument(at + ".counter_bytes: 0 to 4");
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace zv::sim
