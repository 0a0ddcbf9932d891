#pragma once
// A small mapping that keeps insertion order (the order the status report and
// the position rule read), for the handful of streams a controller has.
// A value used by one thread at a time (the controller's loop thread).
// Owns its entries. Throws nothing of its own (what copying a key or value
// and growing the vector throw passes through).

#include <algorithm>
#include <utility>
#include <vector>

namespace tarvolin::controller {

template <typename Key, typename Value>
class OrderedMap {
public:
    using Entry = std::pair<Key, Value>;
    using iterator = typename std::vector<Entry>::iterator;
    using const_iterator = typename std::vector<Entry>::const_iterator;

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    iterator find(const Key& key) {
        return std::find_if(begin(), end(), [&](const Entry& e) { return e.first == key; });
    }
    const_iterator find(const Key& key) const {
        return std::find_if(begin(), end(), [&](const Entry& e) { return e.first == key; });
    }
    bool contains(const Key& key) const { return find(key) != end(); }

    // The value, or nullptr.
    Value* get(const Key& key) {
        auto it = find(key);
        return it == end() ? nullptr : &it->second;
    }
    const Value* get(const Key& key) const {
        auto it = find(key);
        return it == end() ? nullptr : &it->second;
    }

    // A new key goes last; an existing one keeps its place.
    Value& set(const Key& key, Value value) {
        auto it = find(key);
        if (it != end()) {
            it->second = std::move(value);
            return it->second;
        }
        entries_.emplace_back(key, std::move(value));
        return entries_.back().second;
    }

    // The value, default-made and put last when the key is new.
    Value& get_or_insert(const Key& key) {
        if (Value* value = get(key)) return *value;
        entries_.emplace_back(key, Value{});
        return entries_.back().second;
    }

    // The key's entry, moved behind all others; the key must be present.
    Value& move_to_back(const Key& key) {
        auto it = find(key);
        std::rotate(it, it + 1, end());
        return entries_.back().second;
    }

    bool erase(const Key& key) {
        auto it = find(key);
        if (it == end()) return false;
        entries_.erase(it);
        return true;
    }

private:
    std::vector<Entry> entries_;
};

}  // namespace tarvolin::controller
