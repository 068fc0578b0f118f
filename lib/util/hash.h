// HashTable: a chained hash table with byte-string keys and untyped values.
//
// The slot count is fixed at init and nothing is ever rehashed. The bucket array is allocated on the
// first insertion; each element is one allocation holding a copy of its key. Values are not owned by the
// table unless a destructor is given: the table-wide destructor, or one set per element with
// add_with_destructor, is called whenever a value leaves the table (replaced, removed, cleared).
#pragma once

#include <cstddef>

namespace telk {

// Maps a key to a slot index below slots.
using HashFunction = size_t (*)(void const* key, size_t key_len, size_t slots);
// True when the two keys are equal.
using HashCompareFunction = bool (*)(void const* key1, size_t len1, void const* key2, size_t len2);
using HashDestructor = void (*)(void* value);
using HashElementDestructor = void (*)(void* key, size_t key_len, void* value);

// djb2 with XOR in 32-bit unsigned arithmetic, reduced modulo slots.
size_t hash_string(void const* key, size_t key_len, size_t slots);
// Equal lengths and equal bytes.
bool compare_bytes(void const* key1, size_t len1, void const* key2, size_t len2);

// One element: this record followed by key_len key bytes, in one allocation.
struct HashElement {
    HashElement* next;
    void* value;
    HashElementDestructor element_destructor;
    size_t key_len;

    unsigned char* key() { return reinterpret_cast<unsigned char*>(this + 1); }
    unsigned char const* key() const { return reinterpret_cast<unsigned char const*>(this + 1); }
};

class HashTable;

// Walks the elements in bucket index order, each bucket from its head. The table must not change while
// an iterator is in use.
class HashIterator {
public:
    explicit HashIterator(HashTable const& table) noexcept : table_(&table) {}
    // The next element, or null when every element has been returned.
    HashElement* next();

private:
    HashTable const* table_;
    size_t slot_ = 0;
    HashElement* current_ = nullptr;
};

class HashTable {
public:
    HashTable() noexcept = default;
    ~HashTable() { destroy(); }
    HashTable(HashTable const&) = delete;
    HashTable& operator=(HashTable const&) = delete;

    // Sets up an empty table of slots buckets. Null hash or compare functions select hash_string and
    // compare_bytes. Call it on a table that holds nothing (new, or after destroy).
    void init(size_t slots, HashFunction hash, HashCompareFunction compare, HashDestructor destructor);

    // Stores value under a copy of the key and returns value, or returns null when an allocation failed
    // (the table is unchanged and the caller still owns value). An existing element with an equal key
    // keeps its place: its old value is destroyed and value stored in its place. Storing the pointer
    // the element already holds destroys nothing.
    [[nodiscard]] void* add(void const* key, size_t key_len, void* value);
    // As add, with a destructor for this element's value that replaces the table's.
    [[nodiscard]] void* add_with_destructor(void const* key, size_t key_len, void* value,
                                            HashElementDestructor element_destructor);
    // 0 when an element was found, its value destroyed and the element released; 1 when none was found.
    int remove(void const* key, size_t key_len);
    // The value stored under key, or null.
    void* get(void const* key, size_t key_len) const;

    // Removes every element.
    void clear() { clear_matching(nullptr, nullptr); }
    // Removes every element whose value predicate(user, value) accepts; a null predicate accepts all.
    void clear_matching(void* user, bool (*predicate)(void* user, void* value));
    // Clears the table and releases the bucket array. The slot count becomes 0, so the table must be
    // initialised again before it is used.
    void destroy();

    size_t count() const { return size_; }
    size_t slots() const { return slots_; }
    HashIterator iterate() const { return HashIterator(*this); }

private:
    friend class HashIterator;
    HashElement** bucket_for(void const* key, size_t key_len) const;
    void destroy_value(HashElement* element);
    // Unlinks *link from its bucket, destroys its value and releases it.
    void release(HashElement** link);

    HashElement** buckets_ = nullptr;
    HashFunction hash_ = hash_string;
    HashCompareFunction compare_ = compare_bytes;
    HashDestructor destructor_ = nullptr;
    size_t slots_ = 0;
    size_t size_ = 0;
};

} // namespace telk
