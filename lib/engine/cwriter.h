// The client writer stack: everything a transfer receives for the application.
//
// Protocol code calls Telk_client_write with a buffer and WRITE_* bits. The bytes enter the stack at its
// head and each writer hands its output to the next: "raw" (debug data), transfer decoders, "protocol"
// (download limits), "cw-pause" (holds data while the application paused receiving), content decoders,
// and last "cw-out", which calls the application's header and write callbacks.
//
// The stack lives from the first write of a request until Telk_client_reset or the transfer's
// clean-up; each writer's close runs exactly once.
#pragma once

#include "util/forward.h"
#include "util/result.h"

#include <cstddef>
#include <cstdint>
#include <telk/telk.h>

namespace telk {

// The write type: a set of these bits comes with every write.
inline constexpr unsigned WRITE_BODY = 0x01;    // body bytes
inline constexpr unsigned WRITE_INFO = 0x02;    // protocol information for the header callback
inline constexpr unsigned WRITE_HEADER = 0x04;  // a header line
inline constexpr unsigned WRITE_STATUS = 0x08;  // the line is a status line
inline constexpr unsigned WRITE_CONNECT = 0x10; // the header belongs to a proxy CONNECT response
inline constexpr unsigned WRITE_1XX = 0x20;     // the header belongs to an interim 1xx response
inline constexpr unsigned WRITE_TRAILER = 0x40; // the header is a trailer
inline constexpr unsigned WRITE_EOS = 0x80;     // the end of the response body (may carry 0 bytes)

// The order of the stack, lowest first: data enters at the lowest phase.
enum WriterPhase : uint8_t {
    WRITER_PHASE_RAW = 0,
    WRITER_PHASE_TRANSFER_DECODE = 1,
    WRITER_PHASE_PROTOCOL = 2,
    WRITER_PHASE_CONTENT_DECODE = 3,
    WRITER_PHASE_CLIENT = 4,
};

// The limit of each "cw-out" pause buffer, and of all of them together.
inline constexpr size_t CW_OUT_BUF_LIMIT = 67108864;

struct WriterType {
    char const* name;
    char const* alias; // a second name (content decoders), or null
    // Sets up the private record (which is zero-filled); a failure releases the writer.
    TELKcode (*init)(Transfer* t, ClientWriter* w);
    // Takes len bytes of the given WRITE_* type; passes its output on with Telk_writer_pass_on.
    TELKcode (*write)(Transfer* t, ClientWriter* w, unsigned type, char const* buf, size_t len);
    // Releases what init and write acquired; the record itself is released by the stack.
    void (*close)(Transfer* t, ClientWriter* w);
    // Bytes of the private record, which begins with the ClientWriter fields.
    size_t context_size;
};

struct ClientWriter {
    WriterType const* type;
    ClientWriter* next; // the writer this one passes its output to, null for the last
    void* context;      // the private record: this writer's own allocation
    WriterPhase phase;
};

// The shared defaults for empty slots: nothing to set up, pass everything on, nothing to release.
[[nodiscard]] TELKcode Telk_writer_def_init(Transfer* t, ClientWriter* w);
[[nodiscard]] TELKcode Telk_writer_def_write(Transfer* t, ClientWriter* w, unsigned type, char const* buf,
                                             size_t len);
void Telk_writer_def_close(Transfer* t, ClientWriter* w);

// The writers of the default stack.
extern WriterType const kRawWriter;      // "raw"
extern WriterType const kProtocolWriter; // "protocol"
extern WriterType const kPauseWriter;    // "cw-pause"
extern WriterType const kOutWriter;      // "cw-out"

// Hands a buffer to the writer stack, creating the default stack ("raw", "protocol", "cw-pause",
// "cw-out") on the first write of a request.
[[nodiscard]] TELKcode Telk_client_write(Transfer* t, unsigned type, char const* buf, size_t len);

// A new writer of the given type and phase, its init run; 27 when it cannot be allocated, or init's
// error (the writer is then released).
[[nodiscard]] Result<ClientWriter*> Telk_writer_create(Transfer* t, WriterType const* type,
                                                       WriterPhase phase);
// Inserts w before the first writer whose phase is greater than or equal to its own (so among equal
// phases the newest comes first), creating the default stack first when there is none. On failure w is
// not taken: the caller still owns it.
[[nodiscard]] TELKcode Telk_writer_add(Transfer* t, ClientWriter* w);
// Creates a writer of the type and phase and adds it; on failure nothing is left behind.
[[nodiscard]] TELKcode Telk_writer_add_new(Transfer* t, WriterType const* type, WriterPhase phase);
// Closes and releases a writer that is not (or no longer) in the stack.
void Telk_writer_free(Transfer* t, ClientWriter* w);
// Calls the next writer's write; 23 when w is the last.
[[nodiscard]] TELKcode Telk_writer_pass_on(Transfer* t, ClientWriter* w, unsigned type, char const* buf,
                                           size_t len);

ClientWriter* Telk_writer_find_by_name(Transfer* t, char const* name);
ClientWriter* Telk_writer_find_by_type(Transfer* t, WriterType const* type);
size_t Telk_writers_in_phase(Transfer* t, WriterPhase phase);
// True when a writer of WRITER_PHASE_CONTENT_DECODE is in the stack.
bool Telk_has_content_decoder(Transfer* t);

// Whether "cw-out" is paused (false without one).
bool Telk_writers_paused(Transfer* t);
// The application resumed receiving: deliver what was held back, oldest first.
[[nodiscard]] TELKcode Telk_writers_unpause(Transfer* t);
// The end of a transfer: deliver what can be delivered; data held while still paused stays held.
[[nodiscard]] TELKcode Telk_writers_finish(Transfer* t);

// Closes and releases every writer of the stack.
void Telk_writers_free_all(Transfer* t);

} // namespace telk
