/*
 * Turns a variable argument list of form options into a linked list of telk_formpost records, and
 * turns such a list into a MIME tree. formadd works in two passes: it gathers the options in a
 * chain of FormInfo records, then checks them, copies what the form must own and links one
 * telk_formpost per FormInfo, undoing its work on an error. build and fill_part walk the finished
 * list and create the parts, where a field with several files becomes a nested container.
 * telk_formget writes that tree to a callback, and telk_formfree releases the records, using their
 * flags to tell owned strings from borrowed ones.
 */
#include "mime/formdata.h"

#include "util/alloc.h"
#include "util/strcase.h"

#include <climits>
#include <cstdarg>
#include <cstring>

namespace telk {
namespace {

// One field (or a further file of it) while telk_formadd reads its arguments.
struct FormInfo {
    // Points at the caller's string at first; the second pass of formadd replaces it with a copy
    // unless TELK_HTTPPOST_PTRNAME is set.
    char* name;
    // The *_alloc flags mark pointers that own a copy. free_info_copies releases just those, so a
    // caller's own string is not freed when a call fails halfway.
    bool name_alloc;
    size_t namelength;
    // Has three uses: the contents themselves, a file name (FILENAME or READFILE flag), or the
    // stream pointer, which is stored here just to be non-null.
    char* value;
    bool value_alloc;
    // 0 stands for "not given"; the contents are then measured as a zero-terminated string.
    telk_off_t contentslength;
    char* contenttype;
    bool contenttype_alloc;
    long flags;
    char* buffer;
    size_t bufferlength;
    char* showfilename;
    bool showfilename_alloc;
    char* userp;
    telk_slist* contentheader;
    // The next file of the same field. The chain keeps the order in which the files were given.
    FormInfo* more;
};

// Starts from zeroed memory, so the pointers are null and the *_alloc flags false. The new record
// is marked as a file, because formadd opens a second or later record just for a further file.
// With a parent it is inserted directly behind it; formadd passes the current record, which is the
// last one, so this appends.
FormInfo* new_info(char* value, char* contenttype, FormInfo* parent)
{
    FormInfo* f = static_cast<FormInfo*>(tcalloc(1, sizeof(FormInfo)));
    if (!f)
        return nullptr;
    f->value = value;
    f->contenttype = contenttype;
    f->flags = TELK_HTTPPOST_FILENAME;
    if (parent) {
        f->more = parent->more;
        parent->more = f;
    }
    return f;
}

// For the failure path only. After a success the same pointers live on in the telk_formpost
// records, and freeing them here would leave those dangling.
void free_info_copies(FormInfo* first)
{
    for (FormInfo* f = first; f; f = f->more) {
        if (f->name_alloc)
            tfree_and_null(f->name);
        if (f->value_alloc)
            tfree_and_null(f->value);
        if (f->contenttype_alloc)
            tfree_and_null(f->contenttype);
        if (f->showfilename_alloc)
            tfree_and_null(f->showfilename);
    }
}

// Frees the records themselves, not the strings they point to.
void free_infos(FormInfo* first)
{
    while (first) {
        // Must be read before the record is freed.
        FormInfo* next = first->more;
        tfree(first);
        first = next;
    }
}

// Moves the pointers of f into a new record without copying them, so from here two structures hold
// the same strings and just one may free them. With a parent the record joins the parent's chain
// of further files; without one it goes to the end of the field list. *first is written only when
// the list had no last record.
telk_formpost* add_post(FormInfo* f, telk_formpost* parent, telk_formpost** first, telk_formpost** last)
{
    telk_formpost* p = static_cast<telk_formpost*>(tcalloc(1, sizeof(telk_formpost)));
    if (!p)
        return nullptr;
    p->name = f->name;
    p->name_length = static_cast<long>(f->namelength);
    p->contents = f->value;
    p->large_contents_length = f->contentslength;
    p->buffer = f->buffer;
    p->buffer_length = static_cast<long>(f->bufferlength);
    p->content_type = f->contenttype;
    p->content_header = f->contentheader;
    p->show_filename = f->showfilename;
    p->user_pointer = f->userp;
    // Marks large_contents_length as the valid length, which is what fill_part checks before it
    // chooses between the two length fields.
    p->flags = f->flags | TELK_HTTPPOST_LARGE;
    if (parent) {
        p->more = parent->more;
        parent->more = p;
    } else {
        if (*last)
            (*last)->next = p;
        else
            *first = p;
        *last = p;
    }
    return p;
}

// Picks a content type in three steps: by extension, then the type of the file before it, then the
// generic binary type. For "a.png" followed by "b.xyz" the second file also becomes image/png,
// since its own extension is not in the table.
char const* type_of(char const* filename, char const* previous)
{
    if (char const* type = Telk_mime_type_by_extension(filename))
        return type;
    return previous ? previous : "application/octet-stream";
}

// The first loop only records options and does not touch the caller's list. The second loop
// validates and links, and the block after it either undoes this call's records or publishes them.
// Whatever happens, the FormInfo chain is freed before returning.
TELKFORMcode formadd(telk_formpost** httppost, telk_formpost** last_post, va_list params)
{
    FormInfo* first = new_info(nullptr, nullptr, nullptr);
    if (!first)
        return TELK_FORMADD_MEMORY;
    // new_info marks its record as a file, but the first one is not a file until an option says
    // so. Without this reset a plain value would be taken for a file name.
    first->flags = 0;
    // Options apply to this record. It moves on when a second file, or a second content type on a
    // file, opens a new one.
    FormInfo* current = first;
    TELKFORMcode rc = TELK_FORMADD_OK;
    telk_forms const* array = nullptr;
    // While true, options and values come from the array instead of the argument list.
    bool array_state = false;

    while (rc == TELK_FORMADD_OK) {
        int option;
        char const* array_value = nullptr;
        if (array_state && array) {
            option = array->option;
            array_value = array->value;
            ++array;
            // The end marker inside an array ends just the array; reading goes on with the
            // arguments after it.
            if (option == TELKFORM_END) {
                array_state = false;
                continue;
            }
            // Arrays do not nest, because there is a single array cursor and no place to return
            // to.
            if (option == TELKFORM_ARRAY) {
                rc = TELK_FORMADD_ILLEGAL_ARRAY;
                break;
            }
        } else {
            option = va_arg(params, int);
            if (option == TELKFORM_END)
                break;
        }
        // Fetches the option's value from whichever source is active. The type asked of va_arg
        // must match what the caller passed. A case that skips its argument also sets an error,
        // which ends the loop, so the list is not read out of step.
        auto arg_ptr = [&]() -> char* {
            return array_state ? const_cast<char*>(array_value) : va_arg(params, char*);
        };
        // In an array the number travels in the pointer-sized value field and is converted back
        // here.
        auto arg_long = [&]() -> long {
            return array_state ? reinterpret_cast<long>(array_value) : va_arg(params, long);
        };
        switch (option) {
        case TELKFORM_ARRAY:
            if (array_state) {
                rc = TELK_FORMADD_ILLEGAL_ARRAY;
                break;
            }
            array = va_arg(params, telk_forms const*);
            if (array)
                array_state = true;
            else
                rc = TELK_FORMADD_NULL;
            break;
        // Only the flag differs from COPYNAME. The copy is not made here, because
        // TELKFORM_NAMELENGTH may follow later and decides how many bytes belong to the name.
        case TELKFORM_PTRNAME: current->flags |= TELK_HTTPPOST_PTRNAME; [[fallthrough]];
        case TELKFORM_COPYNAME:
            if (current->name) {
                rc = TELK_FORMADD_OPTION_TWICE;
            } else {
                char* name = arg_ptr();
                if (name)
                    current->name = name;
                else
                    rc = TELK_FORMADD_NULL;
            }
            break;
        case TELKFORM_NAMELENGTH:
            // A length of 0 looks like no length, so it does not count as given and strlen is used
            // later.
            if (current->namelength)
                rc = TELK_FORMADD_OPTION_TWICE;
            else
                current->namelength = static_cast<size_t>(arg_long());
            break;
        // The flag keeps the second pass from copying the contents, and telk_formfree from freeing
        // them.
        case TELKFORM_PTRCONTENTS: current->flags |= TELK_HTTPPOST_PTRCONTENTS; [[fallthrough]];
        case TELKFORM_COPYCONTENTS:
            if (current->value) {
                rc = TELK_FORMADD_OPTION_TWICE;
            } else {
                char* v = arg_ptr();
                if (v)
                    current->value = v;
                else
                    rc = TELK_FORMADD_NULL;
            }
            break;
        // The argument is a long here, while TELKFORM_CONTENTLEN takes a telk_off_t; the two must
        // be read with their own types.
        case TELKFORM_CONTENTSLENGTH: current->contentslength = arg_long(); break;
        case TELKFORM_CONTENTLEN:
            current->flags |= TELK_HTTPPOST_LARGE;
            current->contentslength = array_state
                                          ? static_cast<telk_off_t>(reinterpret_cast<long>(array_value))
                                          : va_arg(params, telk_off_t);
            break;
        case TELKFORM_FILECONTENT:
            if (current->flags & (TELK_HTTPPOST_PTRCONTENTS | TELK_HTTPPOST_READFILE)) {
                rc = TELK_FORMADD_OPTION_TWICE;
            } else {
                char const* file = arg_ptr();
                if (!file) {
                    rc = TELK_FORMADD_NULL;
                    break;
                }
                char* copy = tstrdup(file);
                if (!copy) {
                    rc = TELK_FORMADD_MEMORY;
                    break;
                }
                current->value = copy; // replaces COPYCONTENTS
                current->value_alloc = true;
                // The file is still opened by name in fill_part, but this flag makes it drop the
                // file name, so the part is sent as ordinary contents.
                current->flags |= TELK_HTTPPOST_READFILE;
            }
            break;
        case TELKFORM_FILE: {
            char const* file = arg_ptr();
            if (!file) {
                rc = TELK_FORMADD_NULL;
                break;
            }
            if (current->value) {
                // A second value is accepted only if the record already holds a file name;
                // otherwise the field would mix contents and a file.
                if (!(current->flags & TELK_HTTPPOST_FILENAME)) {
                    rc = TELK_FORMADD_OPTION_TWICE;
                    break;
                }
                char* copy = tstrdup(file);
                // With the files "a" and "b", the first record keeps "a" and a new one behind it
                // takes "b".
                FormInfo* f = copy ? new_info(copy, nullptr, current) : nullptr;
                if (!f) {
                    tfree(copy);
                    rc = TELK_FORMADD_MEMORY;
                    break;
                }
                f->value_alloc = true;
                // Later options, such as a content type or a shown file name, now belong to this
                // further file.
                current = f;
            } else {
                char* copy = tstrdup(file);
                if (!copy) {
                    rc = TELK_FORMADD_MEMORY;
                    break;
                }
                current->value = copy;
                current->value_alloc = true;
                current->flags |= TELK_HTTPPOST_FILENAME;
            }
            break;
        }
        case TELKFORM_BUFFERPTR:
            current->flags |= TELK_HTTPPOST_PTRBUFFER | TELK_HTTPPOST_BUFFER;
            if (current->buffer) {
                rc = TELK_FORMADD_OPTION_TWICE;
            } else {
                char* b = arg_ptr();
                if (b)
                    current->buffer = b;
                else
                    rc = TELK_FORMADD_NULL;
            }
            break;
        case TELKFORM_BUFFERLENGTH:
            if (current->bufferlength)
                rc = TELK_FORMADD_OPTION_TWICE;
            else
                current->bufferlength = static_cast<size_t>(arg_long());
            break;
        case TELKFORM_STREAM:
            current->flags |= TELK_HTTPPOST_CALLBACK;
            if (current->userp) {
                rc = TELK_FORMADD_OPTION_TWICE;
            } else {
                char* p = arg_ptr();
                if (p) {
                    current->userp = p;
                    // The second pass refuses a first record without a value. The CALLBACK flag
                    // keeps this pointer from being copied there, and from being freed in
                    // telk_formfree.
                    current->value = p; // marks the contents as given
                } else {
                    rc = TELK_FORMADD_NULL;
                }
            }
            break;
        case TELKFORM_CONTENTTYPE: {
            char const* type = arg_ptr();
            if (!type) {
                rc = TELK_FORMADD_NULL;
                break;
            }
            if (current->contenttype) {
                // A second content type makes sense only for a further file, so the record must
                // already be one.
                if (!(current->flags & TELK_HTTPPOST_FILENAME)) {
                    rc = TELK_FORMADD_OPTION_TWICE;
                    break;
                }
                char* copy = tstrdup(type);
                // The new record has a type but no file name yet. A following TELKFORM_FILE finds
                // its value empty and fills this record instead of opening another.
                FormInfo* f = copy ? new_info(nullptr, copy, current) : nullptr;
                if (!f) {
                    tfree(copy);
                    rc = TELK_FORMADD_MEMORY;
                    break;
                }
                f->contenttype_alloc = true;
                current = f;
            } else {
                char* copy = tstrdup(type);
                if (!copy) {
                    rc = TELK_FORMADD_MEMORY;
                    break;
                }
                current->contenttype = copy;
                current->contenttype_alloc = true;
            }
            break;
        }
        case TELKFORM_CONTENTHEADER: {
            // The list is borrowed: no copy is made here, and telk_formfree does not release it. A
            // null list is accepted and leaves the field unset.
            telk_slist* list = reinterpret_cast<telk_slist*>(arg_ptr());
            if (current->contentheader)
                rc = TELK_FORMADD_OPTION_TWICE;
            else
                current->contentheader = list;
            break;
        }
        case TELKFORM_FILENAME:
        case TELKFORM_BUFFER: {
            char const* name = arg_ptr();
            if (current->showfilename) {
                rc = TELK_FORMADD_OPTION_TWICE;
                break;
            }
            if (!name) {
                rc = TELK_FORMADD_NULL; // no file name to show is no answer
                break;
            }
            char* copy = tstrdup(name);
            if (!copy) {
                rc = TELK_FORMADD_MEMORY;
                break;
            }
            // The copy passes to the telk_formpost on success, and telk_formfree releases it
            // there.
            current->showfilename = copy;
            current->showfilename_alloc = true;
            break;
        }
        default: rc = TELK_FORMADD_UNKNOWN_OPTION; break;
        }
    }

    // Receives the first new record if the caller's list was empty. *httppost itself is set only
    // after everything succeeded.
    telk_formpost* made_first = nullptr;
    // The old tail of the list, kept so that a failure can cut off what was added after it.
    telk_formpost* made_last_before = *last_post;
    // post is the head record of the new field, and prev_made the record the next file is hung
    // behind.
    telk_formpost* post = nullptr;
    telk_formpost* prev_made = nullptr;
    if (rc == TELK_FORMADD_OK) {
        FormInfo* prev = nullptr;
        for (FormInfo* f = first; f && rc == TELK_FORMADD_OK; prev = f, f = f->more) {
            // Needed just for the head record: the name is given once per field, and further files
            // carry none.
            if ((!first->name || !f->value) && !post) {
                rc = TELK_FORMADD_INCOMPLETE;
            } else if (((f->flags & TELK_HTTPPOST_FILENAME) || (f->flags & TELK_HTTPPOST_BUFFER)) &&
                       (f->flags & TELK_HTTPPOST_PTRCONTENTS)) {
                rc = TELK_FORMADD_INCOMPLETE;
            } else if ((f->flags & TELK_HTTPPOST_FILENAME) && f->contentslength) {
                rc = TELK_FORMADD_INCOMPLETE;
            } else if ((f->flags & TELK_HTTPPOST_BUFFER) && !f->buffer) {
                rc = TELK_FORMADD_INCOMPLETE;
            } else if ((f->flags & TELK_HTTPPOST_READFILE) && (f->flags & TELK_HTTPPOST_PTRCONTENTS)) {
                rc = TELK_FORMADD_INCOMPLETE;
            }
            if (rc != TELK_FORMADD_OK)
                break;
            // The type is chosen here rather than while parsing, so that an explicit type given
            // after the file name still wins.
            if ((f->flags & (TELK_HTTPPOST_FILENAME | TELK_HTTPPOST_BUFFER)) && !f->contenttype) {
                char const* name = (f->flags & TELK_HTTPPOST_BUFFER) ? f->showfilename : f->value;
                char const* type = type_of(name, prev ? prev->contenttype : nullptr);
                f->contenttype = tstrdup(type);
                if (!f->contenttype) {
                    rc = TELK_FORMADD_MEMORY;
                    break;
                }
                f->contenttype_alloc = true;
            }
            // The name is later handed on as a zero-terminated string, which would silently end at
            // an embedded zero byte. A name "a\0b" with length 3 is therefore refused.
            if (f == first && f->name && f->namelength && memchr(f->name, 0, f->namelength)) {
                rc = TELK_FORMADD_NULL;
                break;
            }
            if (f == first && !(f->flags & TELK_HTTPPOST_PTRNAME)) {
                if (!f->name) {
                    rc = TELK_FORMADD_MEMORY;
                    break;
                }
                // The length may select part of a longer string: "field1" with length 5 becomes
                // "field".
                size_t n = f->namelength ? f->namelength : strlen(f->name);
                char* copy = tmemdup0(f->name, n);
                if (!copy) {
                    rc = TELK_FORMADD_MEMORY;
                    break;
                }
                f->name = copy;
                // Set together with the pointer, so a failure in a later step frees the copy.
                f->name_alloc = true;
            }
            // Plain contents are copied so that the caller may release its own. File names are
            // copies already, and caller-held contents, buffers and stream pointers stay as they
            // are.
            if (!(f->flags & (TELK_HTTPPOST_FILENAME | TELK_HTTPPOST_READFILE | TELK_HTTPPOST_PTRCONTENTS |
                              TELK_HTTPPOST_PTRBUFFER | TELK_HTTPPOST_CALLBACK)) &&
                f->value) {
                // Without a length the terminating zero is copied too: "abc" takes 4 bytes. It is
                // needed because contentslength stays 0 and fill_part then measures the string.
                // With a length, exactly that many bytes are copied and no terminator is relied
                // on.
                size_t n = f->contentslength ? static_cast<size_t>(f->contentslength) : strlen(f->value) + 1;
                char* copy = static_cast<char*>(tmemdup(f->value, n));
                if (!copy) {
                    rc = TELK_FORMADD_MEMORY;
                    break;
                }
                f->value = copy;
                f->value_alloc = true;
            }
            // The record stores both lengths as long, and the casts in add_post would change a
            // larger value.
            if (f->namelength > LONG_MAX || f->bufferlength > LONG_MAX) {
                rc = TELK_FORMADD_MEMORY;
                break;
            }
            // Further files go behind the record made before them, in the order given.
            telk_formpost* p = add_post(f, prev_made, &made_first, last_post);
            if (!p) {
                rc = TELK_FORMADD_MEMORY;
                break;
            }
            if (!post)
                post = p;
            prev_made = p;
        }
    }
    if (rc != TELK_FORMADD_OK) {
        // Nothing of this call stays linked: unlink the records made, free the copies.
        if (post) {
            // Only the records are freed here, not their strings. The FormInfo chain still holds
            // the same pointers, and telk_formfree in this place would make free_info_copies free
            // them a second time.
            telk_formpost* m = post->more;
            while (m) {
                telk_formpost* next = m->more;
                tfree(m);
                m = next;
            }
            tfree(post);
            *last_post = made_last_before;
            // Restores the list as it was: the old tail ends it again, or an empty list stays
            // empty.
            if (made_last_before)
                made_last_before->next = nullptr;
            else
                *httppost = nullptr;
        }
        // Covers the copies of records already linked as well as those gathered but not yet turned
        // into records.
        free_info_copies(first);
    } else if (made_first && !*httppost) {
        *httppost = made_first;
    }
    // On success the strings now belong to the telk_formpost records, so just the gathering
    // records go.
    free_infos(first);
    return rc;
}

} // namespace

namespace {

// The source for a file named "-". The last argument is unused, since stdin is global.
size_t stdin_read(char* buffer, size_t size, size_t nitems, void*)
{
    return fread(buffer, size, nitems, stdin);
}

int stdin_seek(void*, telk_off_t offset, int whence)
{
    // The limit keeps the cast to long in the fseek call from losing bits.
    if (offset < 0 || offset > INT_MAX)
        return TELK_SEEKFUNC_CANTSEEK;
    // A pipe or terminal cannot be repositioned; the failure is reported as "cannot seek", and the
    // rewind of the part fails with it.
    return fseek(stdin, static_cast<long>(offset), whence) ? TELK_SEEKFUNC_CANTSEEK : TELK_SEEKFUNC_OK;
}

// Fills one part from two records: field, the head, decides by its flags what kind of content this
// is, and file supplies the contents, type and headers of the particular file. For a field with a
// single record both are the same.
TELKcode fill_part(telk_mimepart* part, telk_formpost const* field, telk_formpost const* file,
                   telk_read_callback readfunc)
{
    // The 0 leaves the header list with its owner, so cleaning the part does not free it.
    TELK_TRY(telk_mime_headers(part, file->content_header, 0));
    if (file->content_type)
        TELK_TRY(telk_mime_type(part, file->content_type));
    if (field->flags & (TELK_HTTPPOST_FILENAME | TELK_HTTPPOST_READFILE)) {
        if (!strcmp(file->contents, "-")) {
            // The size is passed as -1, since it cannot be known before stdin has been read to its
            // end.
            TELK_TRY(telk_mime_data_cb(part, -1, stdin_read, stdin_seek, nullptr, nullptr));
        } else {
            TELK_TRY(telk_mime_filedata(part, file->contents));
        }
        // telk_mime_filedata has just set the base name as file name. Clearing it makes the part
        // look like a normal field value.
        if (field->flags & TELK_HTTPPOST_READFILE)
            TELK_TRY(telk_mime_filename(part, nullptr));
    } else if (field->flags & TELK_HTTPPOST_BUFFER) {
        size_t n = field->buffer_length ? static_cast<size_t>(field->buffer_length) : TELK_ZERO_TERMINATED;
        TELK_TRY(telk_mime_data(part, field->buffer, n));
    } else if (field->flags & TELK_HTTPPOST_CALLBACK) {
        // Records made by telk_formadd carry the LARGE flag; one without it has its length in the
        // older field.
        telk_off_t len =
            (field->flags & TELK_HTTPPOST_LARGE) ? field->large_contents_length : field->contents_length;
        // telk_formget passes no read function, so a form with a stream field ends here with an
        // error.
        if (!readfunc)
            return TELKE_BAD_FUNCTION_ARGUMENT;
        // A length of 0 means unknown and becomes -1; passed on as 0 it would make an empty part.
        // No seek function is given, so such a part cannot be rewound once reading has begun.
        TELK_TRY(telk_mime_data_cb(part, len ? len : -1, readfunc, nullptr, nullptr, field->user_pointer));
    } else {
        telk_off_t len =
            (field->flags & TELK_HTTPPOST_LARGE) ? field->large_contents_length : field->contents_length;
        TELK_TRY(
            telk_mime_data(part, field->contents, len ? static_cast<size_t>(len) : TELK_ZERO_TERMINATED));
    }
    // Has to come after the contents are set, because the shown name replaces the base name taken
    // from the path. Plain contents in a single record do not get a file name.
    if (field->show_filename &&
        (field->more ||
         (field->flags & (TELK_HTTPPOST_FILENAME | TELK_HTTPPOST_BUFFER | TELK_HTTPPOST_CALLBACK))))
        TELK_TRY(telk_mime_filename(part, field->show_filename));
    return TELKE_OK;
}

// Creates one part per field. A failure may leave a half-built tree hanging on top;
// Telk_form_to_mime then cleans it away.
TELKcode build(telk_mimepart* top, telk_formpost const* form, telk_read_callback readfunc)
{
    telk_mime* mime = telk_mime_init(nullptr);
    if (!mime)
        return TELKE_OUT_OF_MEMORY;
    // The container is attached while still empty. From then on top owns it, which is why the
    // later error returns need no cleanup of their own.
    TELKcode rc = telk_mime_subparts(top, mime);
    if (rc != TELKE_OK) {
        // The attachment failed, so nobody else owns the container yet.
        telk_mime_free(mime);
        return rc;
    }
    for (telk_formpost const* field = form; field; field = field->next) {
        telk_mime* target = mime;
        // Several files under one name become a container of their own. A field "pics" with a.png
        // and b.png gives one part named "pics" that holds two parts without a name.
        if (field->more) {
            telk_mimepart* holder = telk_mime_addpart(mime);
            if (!holder)
                return TELKE_OUT_OF_MEMORY;
            if (field->name) {
                // The record's name may be a caller's string without a terminator at name_length,
                // so a terminated copy is made for telk_mime_name.
                char* name =
                    tmemdup0(field->name, field->name_length ? static_cast<size_t>(field->name_length)
                                                             : strlen(field->name));
                if (!name)
                    return TELKE_OUT_OF_MEMORY;
                rc = telk_mime_name(holder, name);
                // telk_mime_name has made its own copy. Freeing before the result is checked keeps
                // the error path from leaking.
                tfree(name);
                TELK_TRY(rc);
            }
            target = telk_mime_init(nullptr);
            if (!target)
                return TELKE_OUT_OF_MEMORY;
            rc = telk_mime_subparts(holder, target);
            if (rc != TELKE_OK) {
                telk_mime_free(target);
                return rc;
            }
        }
        for (telk_formpost const* file = field; file; file = file->more) {
            telk_mimepart* part = telk_mime_addpart(target);
            if (!part)
                return TELKE_OUT_OF_MEMORY;
            // With a nested container the name is already on the holder and must not be repeated
            // on the files.
            if (!field->more && field->name) {
                char* name =
                    tmemdup0(field->name, field->name_length ? static_cast<size_t>(field->name_length)
                                                             : strlen(field->name));
                if (!name)
                    return TELKE_OUT_OF_MEMORY;
                rc = telk_mime_name(part, name);
                tfree(name);
                TELK_TRY(rc);
            }
            TELK_TRY(fill_part(part, field, file, readfunc));
        }
    }
    return TELKE_OK;
}

} // namespace

// part must have been initialised, because it is cleaned first and that frees whatever its
// pointers hold. A null form is no error and gives an empty part.
TELKcode Telk_form_to_mime(Transfer*, telk_mimepart* part, telk_formpost const* form,
                           telk_read_callback readfunc)
{
    Telk_mime_cleanpart(part);
    if (!form)
        return TELKE_OK;
    TELKcode rc = build(part, form, readfunc);
    if (rc != TELKE_OK)
        Telk_mime_cleanpart(part);
    return rc;
}

} // namespace telk

using namespace telk;

extern "C" {

// The argument list has to end with TELKFORM_END, the sole normal way out of the loop in formadd.
TELK_EXPORT TELKFORMcode telk_formadd(struct telk_formpost** httppost, struct telk_formpost** last_post, ...)
{
    va_list args;
    va_start(args, last_post);
    TELKFORMcode rc = formadd(httppost, last_post, args);
    va_end(args);
    return rc;
}

// Serialises the form without a transfer: it builds a temporary tree on the stack, generates the
// headers, and reads it in blocks of up to 8192 bytes that go to append. The result is a TELKcode
// returned as int.
TELK_EXPORT int telk_formget(struct telk_formpost* form, void* arg, telk_formget_callback append)
{
    telk_mimepart top;
    Telk_mime_initpart(&top);
    TELKcode rc = Telk_form_to_mime(nullptr, &top, form, nullptr);
    // Must precede reading, as the boundary and the header lines of the parts are produced from
    // what this call generates.
    if (rc == TELKE_OK)
        rc = Telk_mime_prepare_headers(nullptr, &top, "multipart/form-data", nullptr, MimeStrategy::Form);
    if (rc == TELKE_OK && Telk_mime_rewind(&top) != TELK_SEEKFUNC_OK)
        rc = TELKE_SEND_FAIL_REWIND;
    char buffer[8192];
    while (rc == TELKE_OK) {
        size_t n = Telk_mime_read(buffer, 1, sizeof buffer, &top);
        if (!n)
            break;
        // A value larger than the buffer is a special code and not a count. It is tested first, so
        // append does not see it. A short count from append stops the output with a read error.
        if (n > sizeof buffer || append(arg, buffer, n) != n) {
            rc = n == TELK_READFUNC_ABORT ? TELKE_ABORTED_BY_CALLBACK : TELKE_READ_ERROR;
            break;
        }
    }
    // Reached on success and failure alike, so the temporary tree does not outlive the call. The
    // form itself is untouched.
    Telk_mime_cleanpart(&top);
    return rc;
}

// Walks the fields by next and goes down into more by recursion, so the depth grows with the
// number of files in one field. Header lists, buffers and stream pointers stay with the caller.
TELK_EXPORT void telk_formfree(struct telk_formpost* form)
{
    while (form) {
        telk_formpost* next = form->next;
        if (form->more)
            telk_formfree(form->more);
        // Under this flag the name is the caller's own string.
        if (!(form->flags & TELK_HTTPPOST_PTRNAME))
            tfree(form->name);
        // Here contents was not allocated by telk_formadd: it is the caller's memory or the stream
        // pointer.
        if (!(form->flags & (TELK_HTTPPOST_PTRCONTENTS | TELK_HTTPPOST_BUFFER | TELK_HTTPPOST_CALLBACK)))
            tfree(form->contents);
        tfree(form->content_type);
        tfree(form->show_filename);
        tfree(form);
        form = next;
    }
}

} // extern "C"
