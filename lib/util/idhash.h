// IdHashTable: a chained hash table keyed by 64-bit signed integers (transfer and connection ids).
//
// A key lives in bucket |key| mod slots; the slot count is fixed at init and the bucket array is
// allocated on the first set. The destructor, when given, is called with (key, value) whenever a value
// leaves the table (replaced, removed, cleared). Released elements are kept for later sets until the
// table is destroyed, so a table whose keys come and go allocates only up to its largest size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace telk {

using IdHashDestructor = void (*)(int64_t key, void* value);
// Returns false to stop the walk.
using IdHashVisitor = bool (*)(int64_t key, void* value, void* user);

struct IdHashElement {
    int64_t key;
    IdHashElement* next;
    void* value;
};

class IdHashTable {
public:
    IdHashTable() noexcept = default;
    ~IdHashTable() { destroy(); }
    IdHashTable(IdHashTable const&) = delete;
    IdHashTable& operator=(IdHashTable const&) = delete;

    // Sets up an empty table of slots buckets. Call it on a table that holds nothing.
    void init(size_t slots, IdHashDestructor destructor);

    // Stores value under key. An existing key keeps its element: its old value is destroyed (unless it
    // is the same pointer) and replaced. False when an allocation failed; the table is unchanged then.
    [[nodiscard]] bool set(int64_t key, void* value);
    // True when the key was found; its value is destroyed and the element released.
    bool remove(int64_t key);
    void* get(int64_t key) const;
    // Removes every element.
    void clear();
    // Clears and releases the bucket array; the table must be initialised again before reuse.
    void destroy();
    size_t count() const { return size_; }
    size_t slots() const { return slots_; }

    // Calls visitor(key, value, user) for each element in bucket order, each bucket from its head, until
    // a call returns false. True when every element was visited. The table must not change meanwhile.
    bool visit(IdHashVisitor visitor, void* user) const;

    // The bucket index of key: the magnitude is taken in unsigned arithmetic, so INT64_MIN is defined.
    static size_t bucket_index(int64_t key, size_t slots)
    {
        uint64_t magnitude = key < 0 ? 0 - uint64_t(key) : uint64_t(key);
        return size_t(magnitude % slots);
    }

private:
    IdHashElement** bucket_for(int64_t key) const { return &buckets_[bucket_index(key, slots_)]; }
    void release(IdHashElement* element);

    IdHashElement** buckets_ = nullptr;
    IdHashElement* spare_ = nullptr; // released elements, linked through next
    IdHashDestructor destructor_ = nullptr;
    size_t slots_ = 0;
    size_t size_ = 0;
};

} // namespace telk
