/*
 * Keeps a channel's filters by id and decides from them whether a message is received.
 */
#include "sim/j2534/msg_filter.h"

#include "platform/j2534/j2534.h"

namespace zv::sim::j2534 {

unsigned long FilterSet::add(const MsgFilter& filter)
{
    if (filters_.size() >= kMaxFilters) {
        return 0;
    }
    // Ids start at 1 and are not reused after remove() or clear(); 0 stays free to mean full.
    const unsigned long id = nextId_++;
    filters_[id] = filter;
    return id;
}

bool FilterSet::remove(unsigned long id)
{
    return filters_.erase(id) > 0;
}

namespace {
bool matches(const MsgFilter& f, const uint8_t* data, size_t size, unsigned long flags, bool checkIdType)
{
    if (checkIdType && (f.txFlags & CAN_29BIT_ID) != (flags & CAN_29BIT_ID)) {
        return false;
    }
    if (f.mask.size() > size) {
        return false;
    }
    // pattern must be at least as long as mask. An empty mask matches any message.
    for (size_t i = 0; i < f.mask.size(); ++i) {
        if ((data[i] & f.mask[i]) != (f.pattern[i] & f.mask[i])) {
            return false;
        }
    }
    return true;
}
}  // namespace

bool FilterSet::passes(const uint8_t* data, size_t size, unsigned long flags, bool checkIdType) const
{
    bool passed = false;
    for (const auto& [id, f] : filters_) {
        if (!matches(f, data, size, flags, checkIdType)) {
            continue;
        }
        // A block filter wins even after a pass match, so the loop cannot stop early. Without
        // filters nothing passes.
        if (f.type == BLOCK_FILTER) {
            return false;
        }
        passed = passed || f.type == PASS_FILTER;
    }
    return passed;
}

}  // namespace zv::sim::j2534
