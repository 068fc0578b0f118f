/*
 * Maps 64-bit ids to untyped values in chained buckets and recycles the elements it frees. set
 * takes an element from spare_ before it allocates one; remove and clear unlink elements and pass
 * them to release, which destroys the value and puts the element on spare_. init must run before
 * set can succeed, and destroy brings back the state in which set fails.
 */
#include "util/idhash.h"

#include "util/alloc.h"

namespace telk {

void IdHashTable::init(size_t slots, IdHashDestructor destructor)
{
    buckets_ = nullptr;
    spare_ = nullptr;
    destructor_ = destructor;
    slots_ = slots;
    size_ = 0;
}

bool IdHashTable::set(int64_t key, void* value)
{
    if (slots_ == 0)
        return false;
    if (!buckets_) {
        buckets_ = create_array<IdHashElement*>(slots_);
        if (!buckets_)
            return false;
    }
    IdHashElement** bucket = bucket_for(key);
    for (IdHashElement* e = *bucket; e; e = e->next) {
        // Keys 5 and -5 share a bucket, since the magnitude picks it, so the full key is compared.
        if (e->key == key) {
            if (e->value != value && destructor_)
                destructor_(key, e->value);
            e->value = value;
            return true;
        }
    }
    IdHashElement* e = spare_pop(spare_, &IdHashElement::next);
    if (e) {
        *e = IdHashElement{key, *bucket, value};
    } else {
        e = create<IdHashElement>(key, *bucket, value);
        if (!e)
            return false;
    }
    *bucket = e;
    ++size_;
    return true;
}

void IdHashTable::release(IdHashElement* element)
{
    --size_;
    if (destructor_)
        destructor_(element->key, element->value);
    // Pushed last, so that a set made from within the destructor cannot be given this element
    // while it is still in use.
    spare_push(spare_, &IdHashElement::next, element);
}

bool IdHashTable::remove(int64_t key)
{
    if (!buckets_)
        return false;
    for (IdHashElement** link = bucket_for(key); *link; link = &(*link)->next) {
        IdHashElement* e = *link;
        if (e->key == key) {
            *link = e->next;
            release(e);
            return true;
        }
    }
    return false;
}

void* IdHashTable::get(int64_t key) const
{
    if (!buckets_)
        return nullptr;
    for (IdHashElement* e = *bucket_for(key); e; e = e->next) {
        if (e->key == key)
            return e->value;
    }
    return nullptr;
}

void IdHashTable::clear()
{
    if (!buckets_)
        return;
    for (size_t i = 0; i < slots_; ++i) {
        while (IdHashElement* e = buckets_[i]) {
            // Unlinked before release, because the spare list reuses next.
            buckets_[i] = e->next;
            release(e);
        }
    }
}

void IdHashTable::destroy()
{
    clear();
    // Comes after clear, which has just moved the remaining elements onto the spare list.
    spare_destroy_all(spare_, &IdHashElement::next);
    destroy_array(buckets_, slots_);
    buckets_ = nullptr;
    slots_ = 0;
}

bool IdHashTable::visit(IdHashVisitor visitor, void* user) const
{
    if (!buckets_)
        return true;
    for (size_t i = 0; i < slots_; ++i) {
        for (IdHashElement* e = buckets_[i]; e; e = e->next) {
            if (!visitor(e->key, e->value, user))
                return false;
        }
    }
    return true;
}

} // namespace telk
