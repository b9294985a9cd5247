// The addresses a firmware file has written so far, as merged ranges, to find data that a
// later record writes again. A file written in order stays one range however large it is;
// memory grows only with the gaps between ranges.
#pragma once

#include <QtGlobal>
#include <map>
#include <optional>
#include <utility>

namespace tqx {

class AddressRanges {
public:
    // A range of addresses [first, last], both included.
    using Range = std::pair<quint64, quint64>;

    AddressRanges() = default;
    AddressRanges(const AddressRanges&) = delete; // highest_ points into its own map
    AddressRanges& operator=(const AddressRanges&) = delete;

    // Adds [first, last]; returns the lowest part of it that was already there, if any.
    std::optional<Range> add(quint64 first, quint64 last);

    // How many separate ranges are held.
    std::size_t size() const { return ranges_.size(); }

private:
    using Map = std::map<quint64, quint64>;
    Map ranges_;                            // first -> last; disjoint and never adjacent
    Map::iterator highest_ = ranges_.end(); // a file written in order only extends it
};

} // namespace tqx
