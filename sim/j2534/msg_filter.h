// J2534 message filters of one channel: a message is received when no
// block filter and at least one pass filter matches it. Mask and pattern
// apply byte by byte from the start of Data (for CAN: the 4 identifier bytes,
// then the data); a filter longer than the message does not match it.
#pragma once

#include "sim/vbus/can_frame.h"

#include <cstdint>
#include <map>

namespace zv::sim::j2534 {

struct MsgFilter {
    unsigned long type = 0;      // PASS_FILTER or BLOCK_FILTER
    unsigned long txFlags = 0;   // CAN_29BIT_ID selects 29-bit frames
    Bytes mask;
    Bytes pattern;
};

class FilterSet {
public:
    static constexpr size_t kMaxFilters = 10;

    // Returns the new filter's id, or 0 when all filters are in use.
    unsigned long add(const MsgFilter& filter);
    bool remove(unsigned long id);
    void clear() { filters_.clear(); }
    size_t size() const { return filters_.size(); }

    // `flags` carries CAN_29BIT_ID for 29-bit frames (0 on K-line).
    bool passes(const uint8_t* data, size_t size, unsigned long flags, bool checkIdType) const;

private:
    std::map<unsigned long, MsgFilter> filters_;
    unsigned long nextId_ = 1;
};

}  // namespace zv::sim::j2534
