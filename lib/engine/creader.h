// The client reader stack: everything a transfer sends as request body or upload.
//
// The head of the stack is what the transfer loop reads from; each reader pulls from the next, and the
// last one is the source: the application's read callback ("cr-in"), a fixed buffer ("cr-buf"), the
// MIME encoder, or nothing ("cr-null"). Readers in front of it transform ("cr-lineconv": LF to CRLF).
// The stack also answers what protocols ask before sending: the upload length, whether it can start at
// an offset, whether it must be rewound before a request is re-sent, whether it is paused.
#pragma once

#include "util/forward.h"
#include "util/result.h"

#include <cstddef>
#include <cstdint>
#include <telk/telk.h>

namespace telk {

// The order of the stack, lowest (the head) first.
enum ReaderPhase : uint8_t {
    READER_PHASE_NET = 0,
    READER_PHASE_TRANSFER_ENCODE = 1,
    READER_PHASE_PROTOCOL = 2,
    READER_PHASE_CONTENT_ENCODE = 3,
    READER_PHASE_CLIENT = 4,
};

struct ReaderType {
    char const* name;
    // Sets up the private record (which is zero-filled); a failure releases the reader.
    TELKcode (*init)(Transfer* t, ClientReader* r);
    // Fills up to len bytes of buf; *nread is the count and *eos whether the data ends with them. No bytes
    // without eos means none are available now (paused).
    TELKcode (*read)(Transfer* t, ClientReader* r, char* buf, size_t len, size_t* nread, bool* eos);
    // Releases what init and read acquired; the record itself is released by the stack.
    void (*close)(Transfer* t, ClientReader* r);
    // Whether a re-sent request must rewind this reader first.
    bool (*needs_rewind)(Transfer* t, ClientReader* r);
    // The bytes this reader will deliver in all, -1 when unknown.
    int64_t (*total_length)(Transfer* t, ClientReader* r);
    // Starts the data at offset (an upload resumed); 26 when the reader cannot.
    TELKcode (*resume_from)(Transfer* t, ClientReader* r, int64_t offset);
    // Goes back to the start of the data.
    TELKcode (*rewind)(Transfer* t, ClientReader* r);
    TELKcode (*unpause)(Transfer* t, ClientReader* r);
    bool (*is_paused)(Transfer* t, ClientReader* r);
    // The request stopped sending (premature when it was cut short).
    void (*done)(Transfer* t, ClientReader* r, bool premature);
    // Bytes of the private record, which begins with the ClientReader fields.
    size_t context_size;
};

struct ClientReader {
    ReaderType const* type;
    ClientReader* next; // the reader this one pulls from, null for the source
    void* context;      // the private record: this reader's own allocation
    ReaderPhase phase;
};

// The shared defaults for empty slots. read pulls from the next reader (end of data without one) and
// total_length asks it (-1 without one); resume_from refuses with 26; rewind and unpause succeed
// doing nothing; a reader is never paused nor in need of a rewind by default.
[[nodiscard]] TELKcode Telk_reader_def_init(Transfer* t, ClientReader* r);
[[nodiscard]] TELKcode Telk_reader_def_read(Transfer* t, ClientReader* r, char* buf, size_t len,
                                            size_t* nread, bool* eos);
void Telk_reader_def_close(Transfer* t, ClientReader* r);
bool Telk_reader_def_needs_rewind(Transfer* t, ClientReader* r);
int64_t Telk_reader_def_total_length(Transfer* t, ClientReader* r);
[[nodiscard]] TELKcode Telk_reader_def_resume_from(Transfer* t, ClientReader* r, int64_t offset);
[[nodiscard]] TELKcode Telk_reader_def_rewind(Transfer* t, ClientReader* r);
[[nodiscard]] TELKcode Telk_reader_def_unpause(Transfer* t, ClientReader* r);
bool Telk_reader_def_is_paused(Transfer* t, ClientReader* r);
void Telk_reader_def_done(Transfer* t, ClientReader* r, bool premature);

extern ReaderType const kInReader;       // "cr-in": the read callback
extern ReaderType const kBufReader;      // "cr-buf": a buffer the caller keeps alive
extern ReaderType const kNullReader;     // "cr-null": no data
extern ReaderType const kLineconvReader; // "cr-lineconv": LF to CRLF

// Reads from the head of the stack, installing the read callback reader (for the transfer's upload size)
// when there are no readers.
[[nodiscard]] TELKcode Telk_client_read(Transfer* t, char* buf, size_t len, size_t* nread, bool* eos);
// Reads from r (a reader's way to pull from the one behind it): end of data when r is null.
[[nodiscard]] TELKcode Telk_reader_read(Transfer* t, ClientReader* r, char* buf, size_t len, size_t* nread,
                                        bool* eos);

// A new reader of the given type and phase, its init run; 27 when it cannot be allocated, or init's
// error (the reader is then released).
[[nodiscard]] Result<ClientReader*> Telk_reader_create(Transfer* t, ReaderType const* type,
                                                       ReaderPhase phase);
// Inserts r before the first reader whose phase is greater than or equal to its own, installing the
// default reader first when the stack is empty. On failure r is not taken: the caller still owns it.
[[nodiscard]] TELKcode Telk_reader_add(Transfer* t, ClientReader* r);
// Makes r the only reader (the stack is freed), with "cr-lineconv" in front of it when the data is not
// empty and line ends are converted (TELKOPT_CRLF, or a text transfer). Takes r in any case: a failure
// releases it and leaves the previous readers in place.
[[nodiscard]] TELKcode Telk_reader_set(Transfer* t, ClientReader* r);
// Installs "cr-in" for len bytes (-1 unknown), "cr-null", or "cr-buf" over len bytes of buf, which is
// not copied and must stay alive while the reader exists.
[[nodiscard]] TELKcode Telk_reader_set_fread(Transfer* t, int64_t len);
[[nodiscard]] TELKcode Telk_reader_set_null(Transfer* t);
[[nodiscard]] TELKcode Telk_reader_set_buf(Transfer* t, char const* buf, size_t len);
// Closes and releases a reader that is not (or no longer) in the stack.
void Telk_reader_free(Transfer* t, ClientReader* r);
void Telk_readers_free_all(Transfer* t);

// The length of the upload as the head delivers it, -1 when unknown or without readers.
int64_t Telk_upload_length(Transfer* t);
// The length the source delivers (the first client-phase reader), -1 when unknown or none.
int64_t Telk_client_length(Transfer* t);
// Starts the source at offset; 26 without one.
[[nodiscard]] TELKcode Telk_reader_resume_from(Transfer* t, int64_t offset);
bool Telk_readers_need_rewind(Transfer* t);
// unpause on every reader, stopping at the first error.
[[nodiscard]] TELKcode Telk_readers_unpause(Transfer* t);
bool Telk_readers_paused(Transfer* t);
void Telk_readers_done(Transfer* t, bool premature);
// Rewinds every reader: "rewind of client reader '%s' failed: %d" and the error for the first failure.
[[nodiscard]] TELKcode Telk_readers_rewind(Transfer* t);
ClientReader* Telk_reader_find_by_type(Transfer* t, ReaderType const* type);

} // namespace telk
