// The MIME tree and its multipart encoder (RFC 2045, RFC 2046, RFC 7578).
//
// A container (telk_mime) holds parts; a part's content comes from memory, a file, the application's
// callbacks or a nested container. The part headers are generated for a mail or a form strategy, the
// encoded size is computed when every content size is known, and mime_read streams the encoded
// result; the "cr-mime" reader sends it as a request body.
#pragma once

#include "engine/creader.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <telk/telk.h>

namespace telk {

struct Transfer;
struct MimeEncoder;

// 24 dashes and 22 random letters and digits.
inline constexpr size_t MIME_BOUNDARY_DASHES = 24;
inline constexpr size_t MIME_BOUNDARY_LEN = MIME_BOUNDARY_DASHES + 22;
// The raw bytes an encoder works on at once.
inline constexpr size_t MIME_ENCODE_BUFFER = 256;

// mime_read's answers besides byte counts.
inline constexpr size_t MIME_READ_ERROR = static_cast<size_t>(-1);
inline constexpr size_t MIME_STOP_FILLING = static_cast<size_t>(-2); // come back later

enum class MimeKind : uint8_t { None = 0, Data = 1, File = 2, Callback = 3, Multipart = 4 };

enum MimeReadState : uint8_t {
    MIMESTATE_BEGIN = 0,
    MIMESTATE_OWNHEADERS = 1, // the generated headers
    MIMESTATE_USERHEADERS = 2,
    MIMESTATE_EOH = 3,
    MIMESTATE_BODY = 4,
    MIMESTATE_BOUNDARY1 = 5,
    MIMESTATE_BOUNDARY2 = 6,
    MIMESTATE_CONTENT = 7,
    MIMESTATE_END = 8,
};

enum class MimeStrategy : uint8_t { Mail = 0, Form = 1 };

// Part flags.
inline constexpr unsigned MIME_USERHEADERS_OWNER = 1u << 0;
inline constexpr unsigned MIME_BODY_ONLY = 1u << 1; // the headers go elsewhere (a request head)
inline constexpr unsigned MIME_FAST_READ = 1u << 2; // in-memory data: no once-per-read limit

struct MimeState {
    MimeReadState state;
    void* ptr; // the current header node, or the current part of a container
    int64_t offset;
};

struct MimeEncoderState {
    size_t pos; // characters on the current output line
    size_t bufbeg;
    size_t bufend;
    bool ateof;
    char buf[MIME_ENCODE_BUFFER];
};

} // namespace telk

struct telk_mime {
    telk_mimepart* parent; // the part this container is attached to, or null
    telk_mimepart* firstpart;
    telk_mimepart* lastpart;
    char boundary[telk::MIME_BOUNDARY_LEN + 1];
    telk::MimeState state;
};

struct telk_mimepart {
    telk_mime* parent;
    telk_mimepart* nextpart;
    telk::MimeKind kind;
    unsigned flags;
    char* data; // the bytes of a data part, or the path of a file part
    telk_read_callback readfunc;
    telk_seek_callback seekfunc;
    telk_free_callback freefunc;
    void* arg;
    FILE* fp;
    telk_slist* ownheaders; // generated
    telk_slist* userheaders;
    char* mimetype;
    char* filename;
    char* name;
    telk_off_t datasize; // -1 unknown
    telk::MimeState state;
    telk::MimeEncoder const* encoder;
    telk::MimeEncoderState encstate;
    size_t lastreadstatus;
};

namespace telk {

// The type a file name's extension stands for (any case), or null.
char const* Telk_mime_type_by_extension(char const* filename);
// A part record as telk_mime_addpart makes it (used for the transfer's own top part).
void Telk_mime_initpart(telk_mimepart* part);
// Releases everything a part holds and leaves it empty.
void Telk_mime_cleanpart(telk_mimepart* part);
// Generates the part headers; contenttype and disposition may be null. t (may be null) gives
// TELKOPT_MIME_OPTIONS.
[[nodiscard]] TELKcode Telk_mime_prepare_headers(Transfer* t, telk_mimepart* part, char const* contenttype,
                                                 char const* disposition, MimeStrategy strategy);
// The encoded size of a part, -1 when unknown.
int64_t Telk_mime_size(telk_mimepart* part);
// Back to the start: TELK_SEEKFUNC_OK, or the seek callback's failure.
int Telk_mime_rewind(telk_mimepart* part);
// Streams the encoded part: a count, 0 at the end, or MIME_READ_ERROR, MIME_STOP_FILLING,
// TELK_READFUNC_ABORT, TELK_READFUNC_PAUSE.
size_t Telk_mime_read(char* buffer, size_t size, size_t nitems, void* part);
// Clears the paused status of a part and all its subparts.
void Telk_mime_unpause(telk_mimepart* part);
// Makes part a multipart part over the application's container mime, which stays the application's
// (it is neither attached nor freed).
void Telk_mime_bind_subparts(telk_mimepart* part, telk_mime* mime);
// Installs "cr-mime" over part as the transfer's only reader (rewinding the part first: 65).
[[nodiscard]] TELKcode Telk_mime_add_reader(Transfer* t, telk_mimepart* part);

// The transfer's top part of a MIMEPOST or HTTPPOST request, rebuilt for every request.
struct MimePost {
    telk_mimepart* top = nullptr;
    MimePost() = default;
    MimePost(MimePost const&) = delete;
    MimePost& operator=(MimePost const&) = delete;
    ~MimePost();
};

extern ReaderType const kMimeReader; // "cr-mime"

// A new, empty top part in post (the previous one released); 27 for memory.
[[nodiscard]] TELKcode Telk_mimepost_reset(MimePost* post);

} // namespace telk
