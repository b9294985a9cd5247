#include "firmware/address_ranges.h"

#include <algorithm>
#include <iterator>

namespace tqx {

std::optional<AddressRanges::Range> AddressRanges::add(quint64 first, quint64 last) {
    // Files are written in order: the new range mostly continues the last one.
    if (highest_ != ranges_.end() && highest_->second != ~quint64(0) &&
        highest_->second + 1 == first) {
        highest_->second = std::max(highest_->second, last);
        return std::nullopt;
    }
    std::optional<Range> overlap;
    // The first range that could touch [first, last]: the one starting at or before it.
    auto it = ranges_.upper_bound(first);
    if (it != ranges_.begin()) {
        --it;
    }
    quint64 mergedFirst = first;
    quint64 mergedLast = last;
    while (it != ranges_.end() && it->first <= last + (last == ~quint64(0) ? 0 : 1)) {
        const quint64 f = it->first;
        const quint64 l = it->second;
        if (l != ~quint64(0) && l + 1 < first) {
            ++it; // ends before the new range, not even adjacent
            continue;
        }
        if (!overlap && f <= last && l >= first) {
            overlap = Range{std::max(f, first), std::min(l, last)};
        }
        mergedFirst = std::min(mergedFirst, f);
        mergedLast = std::max(mergedLast, l);
        it = ranges_.erase(it);
    }
    ranges_.emplace(mergedFirst, mergedLast);
    highest_ = std::prev(ranges_.end());
    return overlap;
}

} // namespace tqx
