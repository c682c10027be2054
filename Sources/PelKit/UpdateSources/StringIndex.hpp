#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace pelkit {

// Strings kept for as long as their owner, in blocks that never move: a view into the arena stays
// valid when the arena is moved. Not copyable, so no copy can hold views into another's blocks.
class StringArena {
public:
    StringArena() = default;
    StringArena(StringArena&& other) noexcept
        : blocks_(std::move(other.blocks_)), free_(std::exchange(other.free_, nullptr)),
          left_(std::exchange(other.left_, 0)) {}
    StringArena& operator=(StringArena&& other) noexcept {
        blocks_ = std::move(other.blocks_);
        free_ = std::exchange(other.free_, nullptr);
        left_ = std::exchange(other.left_, 0);
        return *this;
    }
    StringArena(const StringArena&) = delete;
    StringArena& operator=(const StringArena&) = delete;

    std::string_view keep(std::string_view s);

private:
    static constexpr std::size_t kBlockSize = 256 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* free_ = nullptr;
    std::size_t left_ = 0;
};

// A string's hash as the index keeps it.
struct StringHash {
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

inline std::size_t hashOf(std::string_view s) noexcept {
    return StringHash{}(s);
}

// A map from strings to V that owns neither: keys are views into an arena, entries sit in one vector
// in insertion order, and the table holds per entry its index and the upper half of its hash, so a
// probe compares keys only on a full 32-bit match and growing never hashes a key again. The hash is
// taken of the key here and nowhere else, so no probe can look for a key under another's hash.
template <class V, class Hash = StringHash> class StringIndex {
public:
    // The key is const: it is the arena's copy that probes compare against, never to be swapped.
    using value_type = std::pair<const std::string_view, V>;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    void reserve(std::size_t n) {
        entries_.reserve(n);
        if (n * 2 > slots_.size()) rebuild(n * 2);
    }

    // The entry under `key`, entered with `value` when there was none. Only then is `key` kept, in
    // `keys`: the caller's text may be a buffer that is reused as soon as this returns.
    std::pair<value_type*, bool> tryEmplace(std::string_view key, V value, StringArena& keys) {
        if ((entries_.size() + 1) * 2 > slots_.size()) rebuild((entries_.size() + 1) * 2);
        const std::uint32_t tag = tagOf(Hash{}(key));
        for (std::size_t i = home(tag);; i = (i + 1) & mask_) {
            const std::uint64_t slot = slots_[i];
            if (slot == 0) {
                entries_.emplace_back(keys.keep(key), std::move(value));
                slots_[i] = (std::uint64_t{tag} << 32) | entries_.size();
                return {&entries_.back(), true};
            }
            value_type& entry = entries_[(slot & 0xffffffffu) - 1];
            if ((slot >> 32) == tag && entry.first == key) return {&entry, false};
        }
    }

    const value_type* find(std::string_view key) const {
        if (entries_.empty()) return nullptr;
        const std::uint32_t tag = tagOf(Hash{}(key));
        for (std::size_t i = home(tag);; i = (i + 1) & mask_) {
            const std::uint64_t slot = slots_[i];
            if (slot == 0) return nullptr;
            const value_type& entry = entries_[(slot & 0xffffffffu) - 1];
            if ((slot >> 32) == tag && entry.first == key) return &entry;
        }
    }

    std::size_t count(std::string_view key) const { return find(key) ? 1 : 0; }

    // Throws std::out_of_range when there is no such key.
    const V& at(std::string_view key) const {
        if (const value_type* entry = find(key)) return entry->second;
        throw std::out_of_range("StringIndex::at");
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

    // The bits of a hash the table keeps per entry: keys whose hashes agree in them are told apart by
    // their text alone.
    static std::uint32_t tagOf(std::size_t hash) {
        // Zero marks an empty slot's upper half only together with a zero index, so any tag will do.
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> 32);
    }

private:
    // Fibonacci hashing spreads the tag's bits over the table whatever its size.
    std::size_t home(std::uint32_t tag) const {
        return static_cast<std::size_t>((std::uint64_t{tag} * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
    }

    void rebuild(std::size_t wanted) {
        std::size_t capacity = 16;
        unsigned bits = 4;
        while (capacity < wanted) {
            capacity *= 2;
            ++bits;
        }
        std::vector<std::uint64_t> old = std::move(slots_);
        slots_.assign(capacity, 0);
        mask_ = capacity - 1;
        shift_ = 64 - bits;
        for (std::uint64_t slot : old) {
            if (slot == 0) continue;
            std::size_t i = home(static_cast<std::uint32_t>(slot >> 32));
            while (slots_[i] != 0)
                i = (i + 1) & mask_;
            slots_[i] = slot;
        }
    }

    std::vector<value_type> entries_;
    std::vector<std::uint64_t> slots_; // tag << 32 | entry index + 1; 0: empty
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
};

} // namespace pelkit
