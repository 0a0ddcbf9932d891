#include "server/metadata/metadata_dict.hpp"

namespace tarvolin::metadata {

MetadataDict::MetadataDict(std::initializer_list<Entry> entries) {
    for (const auto& [name, value] : entries) set(name, value);
}

void MetadataDict::set(std::string name, MetadataValue value) {
    if (auto it = index_.find(name); it != index_.end()) {
        entries_[it->second].second = std::move(value);
        return;
    }
    // Must precede the append: the name is copied before it is moved away, and size() is still the
    // new entry's position.
    index_.emplace(name, entries_.size());
    entries_.emplace_back(std::move(name), std::move(value));
}

bool MetadataDict::contains(std::string_view name) const { return index_.find(name) != index_.end(); }

const MetadataValue* MetadataDict::find(std::string_view name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
}

}  // namespace tarvolin::metadata
