/*
 * Builds, copies, searches and frees singly linked lists of strings. The public append copies the
 * caller's string and passes the copy to slist_append_owned, which walks to the tail, so appending
 * costs time in proportion to the list length.
 */
#include "util/slist.h"

#include "util/alloc.h"
#include "util/strcase.h"

namespace telk {

telk_slist* slist_append_owned(telk_slist* list, char* string)
{
    telk_slist* node = create<telk_slist>();
    if (!node)
        return nullptr;
    node->data = string;
    node->next = nullptr;
    if (!list)
        return node;
    telk_slist* last = list;
    while (last->next)
        last = last->next;
    last->next = node;
    return list;
}

telk_slist* slist_duplicate(telk_slist const* list)
{
    telk_slist* copy = nullptr;
    telk_slist* last = nullptr; // kept so that copying stays linear in the list length
    for (; list; list = list->next) {
        char* data = tstrdup(list->data);
        telk_slist* node = data ? create<telk_slist>() : nullptr;
        if (!node) {
            // The current string is not yet in a node, so it is freed separately. The nodes
            // already in copy are null-terminated and can go through the normal free.
            tfree(data);
            telk_slist_free_all(copy);
            return nullptr;
        }
        node->data = data;
        node->next = nullptr;
        if (last)
            last->next = node;
        else
            copy = node;
        last = node;
    }
    return copy;
}

char const* slist_find_header(telk_slist const* list, char const* name, size_t length)
{
    for (telk_slist const* e = list; e; e = e->next) {
        char const* line = e->data;
        // For a name of length non-NUL bytes, a match proves that line has at least as many, so
        // line[length] is at worst its NUL. With "Host" and 4, "Host: a" matches and "Hostname: a"
        // does not.
        if (line && ascii_nequal_nocase(line, name, length) && (line[length] == ':' || line[length] == ';'))
            return line;
    }
    return nullptr;
}

} // namespace telk

extern "C" {

TELK_EXPORT struct telk_slist* telk_slist_append(struct telk_slist* list, const char* string)
{
    if (!string)
        return nullptr;
    char* copy = telk::tstrdup(string);
    if (!copy)
        return nullptr;
    telk_slist* head = telk::slist_append_owned(list, copy);
    // A failed append leaves the copy with this function, and the caller's list is still intact.
    if (!head)
        telk::tfree(copy);
    return head;
}

TELK_EXPORT void telk_slist_free_all(struct telk_slist* list)
{
    while (list) {
        // next must be read before the node holding it is freed.
        telk_slist* next = list->next;
        telk::tfree(list->data);
        telk::tfree(list);
        list = next;
    }
}

} // extern "C"
