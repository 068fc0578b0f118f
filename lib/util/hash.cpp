#include "util/hash.h"

#include "util/alloc.h"

#include <cstdint>
#include <cstring>

namespace telk {

size_t hash_string(void const* key, size_t key_len, size_t slots)
{
    unsigned char const* bytes = static_cast<unsigned char const*>(key);
    // The one-byte key "a" (97) gives 5381 * 33 = 177573, XOR 97 = 177604; with 10 slots that is
    // slot 4. slots must not be 0.
    uint32_t h = 5381;
    for (size_t i = 0; i < key_len; ++i)
        h = (h * 33) ^ bytes[i];
    return h % slots;
}

bool compare_bytes(void const* key1, size_t len1, void const* key2, size_t len2)
{
    // The zero-length test keeps memcmp from being handed a null key.
    return len1 == len2 && (len1 == 0 || std::memcmp(key1, key2, len1) == 0);
}

HashElement* HashIterator::next()
{
    // Reads the element returned last time, so that element must still exist. Once the walk has
    // ended, further calls keep returning null.
    if (current_)
        current_ = current_->next;
    while (!current_ && table_->buckets_ && slot_ < table_->slots_)
        current_ = table_->buckets_[slot_++];
    return current_;
}

void HashTable::init(size_t slots, HashFunction hash, HashCompareFunction compare, HashDestructor destructor)
{
    buckets_ = nullptr;
    hash_ = hash ? hash : hash_string;
    compare_ = compare ? compare : compare_bytes;
    destructor_ = destructor;
    slots_ = slots;
    size_ = 0;
}

HashElement** HashTable::bucket_for(void const* key, size_t key_len) const
{
    return &buckets_[hash_(key, key_len, slots_)];
}

void HashTable::destroy_value(HashElement* element)
{
    // The element's own destructor takes the place of the table-wide one; they never both run.
    if (element->element_destructor)
        element->element_destructor(element->key(), element->key_len, element->value);
    else if (destructor_)
        destructor_(element->value);
}

void HashTable::release(HashElement** link)
{
    // Unlinked before its value is destroyed, so the destructor never sees a half-removed element.
    HashElement* e = *link;
    *link = e->next;
    --size_;
    destroy_value(e);
    tfree(e);
}

void* HashTable::add(void const* key, size_t key_len, void* value)
{
    return add_with_destructor(key, key_len, value, nullptr);
}

void* HashTable::add_with_destructor(void const* key, size_t key_len, void* value,
                                     HashElementDestructor element_destructor)
{
    // A destroyed table has no slots to hash into until it is initialised again.
    if (slots_ == 0)
        return nullptr;
    if (!buckets_) {
        buckets_ = create_array<HashElement*>(slots_);
        if (!buckets_)
            return nullptr;
    }
    HashElement** bucket = bucket_for(key, key_len);
    for (HashElement* e = *bucket; e; e = e->next) {
        if (compare_(e->key(), e->key_len, key, key_len)) {
            // The old value goes first, while e still holds the destructor that belongs to it.
            if (e->value != value)
                destroy_value(e);
            e->value = value;
            e->element_destructor = element_destructor;
            return value;
        }
    }
    if (key_len > SIZE_MAX - sizeof(HashElement))
        return nullptr;
    void* mem = tmalloc(sizeof(HashElement) + key_len);
    if (!mem)
        return nullptr;
    HashElement* e = static_cast<HashElement*>(mem);
    e->next = *bucket;
    e->value = value;
    e->element_destructor = element_destructor;
    e->key_len = key_len;
    if (key_len)
        std::memcpy(e->key(), key, key_len);
    *bucket = e;
    ++size_;
    return value;
}

int HashTable::remove(void const* key, size_t key_len)
{
    if (!buckets_)
        return 1;
    // link is the pointer that leads to the element, either the bucket head or a predecessor's
    // next, so unlinking the head needs no special case.
    for (HashElement** link = bucket_for(key, key_len); *link; link = &(*link)->next) {
        HashElement* e = *link;
        if (compare_(e->key(), e->key_len, key, key_len)) {
            release(link);
            return 0;
        }
    }
    return 1;
}

void* HashTable::get(void const* key, size_t key_len) const
{
    if (!buckets_)
        return nullptr;
    for (HashElement* e = *bucket_for(key, key_len); e; e = e->next) {
        if (compare_(e->key(), e->key_len, key, key_len))
            return e->value;
    }
    return nullptr;
}

void HashTable::clear_matching(void* user, bool (*predicate)(void* user, void* value))
{
    if (!buckets_)
        return;
    for (size_t i = 0; i < slots_; ++i) {
        HashElement** link = &buckets_[i];
        while (*link) {
            HashElement* e = *link;
            if (predicate && !predicate(user, e->value)) {
                link = &e->next;
                continue;
            }
            // release puts the successor into *link, so link stays where it is.
            release(link);
        }
    }
}

void HashTable::destroy()
{
    // Needs buckets_ and slots_ intact, so it comes before both are reset.
    clear();
    destroy_array(buckets_, slots_);
    buckets_ = nullptr;
    slots_ = 0;
}

} // namespace telk
