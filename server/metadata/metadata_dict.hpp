#pragma once
// The onMetaData mapping: names to values in the order in which each name
// first appeared. Setting a present name replaces its value in place. Unlike
// wire::amf0::Object it keeps a name index: a publisher's message may carry many
// thousands of entries, and reading them must stay linear. A plain value
// that owns its entries; no threads; throws nothing of its own.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rtmp_server/wire/amf0.hpp"

namespace tarvolin::metadata {

// null, boolean, number (an integer is taken as a double) or text.
using MetadataValue = wire::amf0::Value;

class MetadataDict {
public:
    using Entry = std::pair<std::string, MetadataValue>;

    MetadataDict() = default;
    MetadataDict(std::initializer_list<Entry> entries);

    // Replaces the value of a present name at its position, or appends.
    void set(std::string name, MetadataValue value);
    bool contains(std::string_view name) const;
    // Null when the name is absent.
    const MetadataValue* find(std::string_view name) const;

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }

    friend bool operator==(const MetadataDict& a, const MetadataDict& b) { return a.entries_ == b.entries_; }

private:
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index_;
};

}  // namespace tarvolin::metadata
