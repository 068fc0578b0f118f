// String lists: singly linked nodes each owning a NUL-terminated string (struct telk_slist). A list is
// handed around as its first node; the empty list is null.
#pragma once

#include <cstddef>
#include <telk/telk.h>

namespace telk {

// Appends a node that takes ownership of string (allocated through the hooks). Returns the list's
// first node, or null on failure, when the caller still owns string and list is unchanged.
[[nodiscard]] telk_slist* slist_append_owned(telk_slist* list, char* string);
// A deep copy; null for null, and null (with nothing left allocated) on failure.
[[nodiscard]] telk_slist* slist_duplicate(telk_slist const* list);
// The first entry of a list of header lines that names header name (length bytes, any ASCII case)
// followed directly by ":" or ";" (a header sent empty); null when none.
char const* slist_find_header(telk_slist const* list, char const* name, size_t length);

} // namespace telk
