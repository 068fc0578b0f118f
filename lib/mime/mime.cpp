/*
 * Holds a tree of MIME parts and serialises it piece by piece into buffers of whatever size the
 * caller offers. A part takes its content from memory, a file, a callback or a container of
 * further parts. read_part runs a state machine over headers and body, and for a container
 * read_content goes through read_subparts back to read_part for the children, with an optional
 * encoder in between. Telk_mime_prepare_headers has to run before sizing and reading, as both use
 * the lines it generates. Conditions such as a pause travel as special values in the byte count,
 * until the cr-mime reader turns them into result codes.
 */
#include "mime/mime.h"

#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/client.h"
#include "engine/creader.h"
#include "util/alloc.h"
#include "util/dynbuf.h"
#include "util/rand.h"
#include "util/slist.h"
#include "util/strcase.h"

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace telk {

// One transfer encoding. encode and size must agree on the number of bytes, because the announced
// length comes from size and the data from encode.
struct MimeEncoder {
    // Compared without case in telk_mime_encoder, and sent as the value of
    // Content-Transfer-Encoding.
    char const* name;
    // Encodes pending raw bytes of the part's encoder state into buffer: a count, 0 when more raw
    // bytes are needed (or all is done at the end of the input), MIME_STOP_FILLING when the buffer is
    // too small for the next unit, MIME_READ_ERROR for content the encoding cannot carry.
    size_t (*encode)(char* buffer, size_t size, telk_mimepart* part);
    // The encoded size of size raw bytes, -1 when unknown.
    int64_t (*size)(int64_t size);
};

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Characters in one encoded line, not counting its CR LF.
constexpr size_t MAX_ENCODED_LINE = 76;
// What a multipart container adds: "\r\n--", the boundary and "\r\n" per part; the first part's
// leading CR LF is left out and the closing line has "--\r\n".
constexpr int64_t BOUNDARY_OVERHEAD = 4 + MIME_BOUNDARY_LEN + 2;

// The meaning of ptr depends on the state: the current header line while headers are read, the
// part after the boundary in a container. Clearing offset is essential, since it counts the bytes
// already delivered in the current state.
void set_state(MimeState* st, MimeReadState state, void* ptr)
{
    st->state = state;
    st->ptr = ptr;
    st->offset = 0;
}

// pos is the column in the encoded line, and bufbeg to bufend the raw bytes not yet encoded. The
// bytes in buf need no clearing once the range is empty.
void cleanup_encoder_state(MimeEncoderState* st)
{
    st->pos = 0;
    st->bufbeg = 0;
    st->bufend = 0;
    st->ateof = false;
}

// --- encoders -------------------------------------------------------------------------------------------

size_t pending(telk_mimepart* part)
{
    return part->encstate.bufend - part->encstate.bufbeg;
}

// Passes bytes through unchanged. A zero count with bytes still pending can only mean that there
// was no room in the output.
size_t encoder_nop(char* buffer, size_t size, telk_mimepart* part)
{
    MimeEncoderState& st = part->encstate;
    size_t n = pending(part) < size ? pending(part) : size;
    if (!n)
        return pending(part) ? MIME_STOP_FILLING : 0;
    memcpy(buffer, st.buf + st.bufbeg, n);
    st.bufbeg += n;
    return n;
}

size_t encoder_7bit(char* buffer, size_t size, telk_mimepart* part)
{
    MimeEncoderState& st = part->encstate;
    size_t n = 0;
    while (n < size && st.bufbeg < st.bufend) {
        // With "ab" before a byte of 0x80 or more, this call returns 2. The next call starts at
        // the offending byte and reports the error.
        if (static_cast<unsigned char>(st.buf[st.bufbeg]) & 0x80)
            return n ? n : MIME_READ_ERROR; // the bytes before it go first
        buffer[n++] = st.buf[st.bufbeg++];
    }
    if (!n && pending(part))
        return MIME_STOP_FILLING;
    return n;
}

// Encodes groups of three raw bytes into four characters. A shorter rest waits in the buffer until
// more input comes, and is padded only once the input has ended; padding earlier would put "=" in
// the middle of the data.
size_t encoder_base64(char* buffer, size_t size, telk_mimepart* part)
{
    MimeEncoderState& st = part->encstate;
    size_t n = 0;
    while (pending(part) >= 3 || (st.ateof && pending(part))) {
        // The line break is written before the next group and not after a full line, so the output
        // does not end in CR LF. size_base64 counts in the same way.
        if (st.pos >= MAX_ENCODED_LINE) {
            if (size - n < 2)
                break;
            buffer[n++] = '\r';
            buffer[n++] = '\n';
            st.pos = 0;
        }
        if (size - n < 4)
            break;
        // The last group may have one or two bytes. A lone "M" (0x4D) gives the indexes 19 and 16,
        // so "TQ" and then two padding characters.
        size_t avail = pending(part) < 3 ? pending(part) : 3;
        unsigned char const* in = reinterpret_cast<unsigned char const*>(st.buf + st.bufbeg);
        unsigned long v = static_cast<unsigned long>(in[0]) << 16;
        if (avail > 1)
            v |= static_cast<unsigned long>(in[1]) << 8;
        if (avail > 2)
            v |= in[2];
        buffer[n++] = kBase64[(v >> 18) & 0x3F];
        buffer[n++] = kBase64[(v >> 12) & 0x3F];
        buffer[n++] = avail > 1 ? kBase64[(v >> 6) & 0x3F] : '=';
        buffer[n++] = avail > 2 ? kBase64[v & 0x3F] : '=';
        st.bufbeg += avail;
        st.pos += 4;
    }
    // Work was possible but nothing fitted, so the output is too small. Returning 0 instead would
    // make read_encoded fetch more raw bytes, which does not help.
    if (!n && (pending(part) >= 3 || (st.ateof && pending(part))))
        return MIME_STOP_FILLING;
    return n;
}

// Exact for 7bit as well: that encoder either passes the bytes on one for one or fails.
int64_t size_same(int64_t size)
{
    return size;
}

// Zero and unknown sizes pass unchanged.
int64_t size_base64(int64_t size)
{
    if (size <= 0)
        return size;
    int64_t encoded = 4 * ((size + 2) / 3);
    // Adds two bytes per break between lines. 57 raw bytes give 76 characters and no break; 58
    // give 80 characters and one break, so 82. The "- 1" prevents counting a break after a last
    // line that is exactly full.
    return encoded + 2 * ((encoded - 1) / static_cast<int64_t>(MAX_ENCODED_LINE));
}

// Whether a CR LF starts at st.buf[i]: 1 yes, 0 no, -1 not known yet (more input needed).
int crlf_at(MimeEncoderState const& st, size_t i)
{
    // At the end of the input there is nothing left to wait for, so the answer is a plain no.
    if (i >= st.bufend)
        return st.ateof ? 0 : -1;
    if (st.buf[i] != '\r')
        return 0;
    // A CR as the last buffered byte may still be followed by LF in the next block. At the end of
    // the input it is a lone CR, which gets escaped.
    if (i + 1 >= st.bufend)
        return st.ateof ? 0 : -1;
    return st.buf[i + 1] == '\n';
}

// Handles one raw byte, or one CR LF pair, per round. A decision that depends on bytes not yet
// buffered breaks out of the loop, and read_encoded then supplies more input and calls again.
size_t encoder_qp(char* buffer, size_t size, telk_mimepart* part)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    MimeEncoderState& st = part->encstate;
    size_t n = 0;
    while (st.bufbeg < st.bufend) {
        int eol = crlf_at(st, st.bufbeg);
        if (eol < 0)
            break;
        // A complete CR LF is kept as a real line break and restarts the column. A lone CR or LF
        // does not get here and is escaped as =0D or =0A.
        if (eol) {
            if (size - n < 2)
                break;
            buffer[n++] = '\r';
            buffer[n++] = '\n';
            st.bufbeg += 2;
            st.pos = 0;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(st.buf[st.bufbeg]);
        char unit[3];
        size_t len = 1;
        // Printable ASCII stands for itself, apart from "=", which starts an escape.
        bool literal = c >= 0x21 && c <= 0x7E && c != '=';
        if (c == ' ' || c == '\t') {
            // A blank before a line end (or the end of the data) would be lost in transport.
            int next = st.bufbeg + 1 >= st.bufend ? (st.ateof ? 1 : -1) : crlf_at(st, st.bufbeg + 1);
            if (next < 0)
                break;
            // A blank followed by other text stays as it is; one at a line end becomes =20 or =09.
            literal = !next;
        }
        if (literal) {
            unit[0] = static_cast<char>(c);
        } else {
            unit[0] = '=';
            unit[1] = hex[c >> 4];
            unit[2] = hex[c & 0xF];
            len = 3;
        }
        // A soft line break before a unit that would make the line longer than 76 characters, or
        // exactly 76 when no line end follows it.
        bool soft = false;
        // A soft break ends the line with "=", which needs a column itself. At column 74 an escape
        // of 3 would reach 77, so the break comes first.
        if (st.pos + len > MAX_ENCODED_LINE) {
            soft = true;
        } else if (st.pos + len == MAX_ENCODED_LINE) {
            // Looks behind the current byte. At column 75 a literal would fill the line; that is
            // fine if the line ends there, but otherwise no column is left for the "=" of the soft
            // break.
            size_t after = st.bufbeg + 1;
            int end = after >= st.bufend ? (st.ateof ? 1 : -1) : crlf_at(st, after);
            if (end < 0)
                break;
            soft = !end;
        }
        if (soft) {
            if (size - n < 3)
                break;
            memcpy(buffer + n, "=\r\n", 3);
            n += 3;
            st.pos = 0;
            // The raw byte has not been consumed; the next round places it at the start of the new
            // line.
            continue;
        }
        if (size - n < len)
            break;
        memcpy(buffer + n, unit, len);
        n += len;
        st.pos += len;
        st.bufbeg += 1;
    }
    // The longest look ahead covers three bytes: the current one and a CR LF behind it. With three
    // bytes pending, or the input at its end, each decision can be made, so the output space must
    // be what is missing. With fewer, 0 asks for more input.
    if (!n && st.bufbeg < st.bufend && (st.ateof || st.bufend - st.bufbeg >= 3))
        return MIME_STOP_FILLING;
    return n;
}

// The result depends on the bytes themselves, so the size is unknown unless there are none.
int64_t size_qp(int64_t size)
{
    return size ? -1 : 0;
}

// Parts keep a pointer into this table, which works because it lives as long as the program.
constexpr MimeEncoder kEncoders[] = {
    {"binary", encoder_nop, size_same},        {"8bit", encoder_nop, size_same},
    {"7bit", encoder_7bit, size_same},         {"base64", encoder_base64, size_base64},
    {"quoted-printable", encoder_qp, size_qp},
};

// --- content sources ------------------------------------------------------------------------------------

size_t mem_read(char* buffer, size_t size, size_t nitems, void* arg)
{
    telk_mimepart* part = static_cast<telk_mimepart*>(arg);
    size_t want = size * nitems;
    // datasize is known for memory parts, so the offset alone tells how much is left.
    int64_t left = part->datasize - part->state.offset;
    if (left <= 0)
        return 0;
    size_t n = static_cast<uint64_t>(left) < want ? static_cast<size_t>(left) : want;
    if (n)
        memcpy(buffer, part->data + part->state.offset, n);
    // The offset is not moved here; read_content adds the returned count. Moving it in both places
    // would skip data.
    return n;
}

// Sets the read position directly in the part's state. With 10 bytes, SEEK_END and -3 lead to 7.
// Targets before the start or behind the end fail and leave the position alone.
int mem_seek(void* arg, telk_off_t offset, int whence)
{
    telk_mimepart* part = static_cast<telk_mimepart*>(arg);
    int64_t base = whence == SEEK_CUR ? part->state.offset : whence == SEEK_END ? part->datasize : 0;
    int64_t to = base + offset;
    if (to < 0 || to > part->datasize)
        return TELK_SEEKFUNC_FAIL;
    part->state.offset = to;
    return TELK_SEEKFUNC_OK;
}

void mem_free(void* arg)
{
    telk_mimepart* part = static_cast<telk_mimepart*>(arg);
    tfree_and_null(part->data);
}

// For a file part data holds the path. Opening is delayed to the first read or seek, so a tree
// with many files does not keep them all open; read_part closes each one when its content ends.
bool file_open(telk_mimepart* part)
{
    if (!part->fp)
        part->fp = fopen(part->data, "rb");
    return part->fp != nullptr;
}

void file_close(telk_mimepart* part)
{
    if (part->fp) {
        fclose(part->fp);
        part->fp = nullptr;
    }
}

size_t file_read(char* buffer, size_t size, size_t nitems, void* arg)
{
    telk_mimepart* part = static_cast<telk_mimepart*>(arg);
    // Returning 0 would be taken as the end of the file.
    if (!nitems)
        return MIME_STOP_FILLING;
    if (!file_open(part))
        return MIME_READ_ERROR;
    size_t n = fread(buffer, size, nitems, part->fp);
    // fread returns 0 both at the end and on failure; only ferror tells them apart.
    if (!n && ferror(part->fp))
        return MIME_READ_ERROR;
    return n;
}

int file_seek(void* arg, telk_off_t offset, int whence)
{
    telk_mimepart* part = static_cast<telk_mimepart*>(arg);
    if (whence == SEEK_SET && !offset && !part->fp)
        return TELK_SEEKFUNC_OK; // not open yet: it starts at the start
    if (!file_open(part))
        return TELK_SEEKFUNC_FAIL;
    return fseeko(part->fp, static_cast<off_t>(offset), whence) ? TELK_SEEKFUNC_CANTSEEK : TELK_SEEKFUNC_OK;
}

// Closes the file before the path is dropped, so cleaning a half-read part does not leak the
// handle.
void file_free(void* arg)
{
    telk_mimepart* part = static_cast<telk_mimepart*>(arg);
    file_close(part);
    tfree_and_null(part->data);
}

// Declared early because the readers are mutually recursive: read_part uses read_content, that
// uses read_subparts for a container, and this comes back to read_part.
size_t read_part(telk_mimepart* part, char* buffer, size_t size, bool* hasread);

// Copies from bytes followed by trail, as far as st->offset went, into buffer.
size_t readback_bytes(MimeState* st, char* buffer, size_t size, char const* bytes, size_t numbytes,
                      char const* trail)
{
    // st->offset remembers how much was delivered, so a line can be split over several buffers.
    // For "A: b" with a trailing CR LF and a buffer of 5, the calls return 5, then 1, then 0. The
    // 0 is the signal for the caller to enter its next state.
    size_t traillen = strlen(trail);
    size_t total = numbytes + traillen;
    size_t offset = static_cast<size_t>(st->offset);
    size_t n = 0;
    while (n < size && offset < total) {
        buffer[n++] = offset < numbytes ? bytes[offset] : trail[offset - numbytes];
        ++offset;
    }
    st->offset = static_cast<int64_t>(offset);
    return n;
}

// These values share the return type with byte counts, so they must be recognised before a result
// is added to an offset or a buffer pointer.
bool is_special(size_t sz)
{
    return sz == MIME_READ_ERROR || sz == MIME_STOP_FILLING || sz == TELK_READFUNC_ABORT ||
           sz == TELK_READFUNC_PAUSE;
}

// Writes a boundary, a part, a boundary and so on until the closing one. During the boundary
// states ptr is the part that follows, and null means that the closing boundary is due. An empty
// container therefore consists of the closing boundary alone.
size_t read_subparts(telk_mime* mime, char* buffer, size_t size, bool* hasread)
{
    size_t cursize = 0;
    while (size) {
        size_t sz = 0;
        switch (mime->state.state) {
        case MIMESTATE_BEGIN:
        case MIMESTATE_BODY:
            set_state(&mime->state, MIMESTATE_BOUNDARY1, mime->firstpart);
            mime->state.offset += 2; // the first boundary has no CR LF before it
            break;
        case MIMESTATE_BOUNDARY1:
            // The line is done when nothing more is copied; ptr has to be carried along, because
            // it selects the ending in the next state.
            sz = readback_bytes(&mime->state, buffer, size, "\r\n--", 4, "");
            if (!sz)
                set_state(&mime->state, MIMESTATE_BOUNDARY2, mime->state.ptr);
            break;
        case MIMESTATE_BOUNDARY2:
            sz = readback_bytes(&mime->state, buffer, size, mime->boundary, strlen(mime->boundary),
                                mime->state.ptr ? "\r\n" : "--\r\n");
            if (!sz)
                set_state(&mime->state, mime->state.ptr ? MIMESTATE_CONTENT : MIMESTATE_END, mime->state.ptr);
            break;
        case MIMESTATE_CONTENT: {
            telk_mimepart* part = static_cast<telk_mimepart*>(mime->state.ptr);
            if (!part) {
                set_state(&mime->state, MIMESTATE_END, nullptr);
                break;
            }
            sz = read_part(part, buffer, size, hasread);
            if (!sz) {
                // A part that returned 0 is complete. The next one, or null after the last,
                // decides which boundary follows.
                set_state(&mime->state, MIMESTATE_BOUNDARY1, part->nextpart);
                break;
            }
            // Bytes already in the buffer are delivered first. The next call asks the same part
            // again, since the state has not moved.
            if (is_special(sz))
                return cursize ? cursize : sz;
            break;
        }
        // Header states do not occur in a container. At the end the count gathered so far is
        // returned, which is 0 on later calls.
        case MIMESTATE_OWNHEADERS:
        case MIMESTATE_USERHEADERS:
        case MIMESTATE_EOH:
        case MIMESTATE_END: return cursize;
        }
        cursize += sz;
        buffer += sz;
        size -= sz;
    }
    return cursize;
}

// The raw content: known sizes limit it; callbacks are called at most once per mime_read.
size_t read_content(telk_mimepart* part, char* buffer, size_t size, bool* hasread)
{
    size_t sz = 0;
    // A negative datasize means unknown, and reading then goes on until the source returns 0. A
    // part without content has size 0 and ends here.
    if (part->datasize >= 0) {
        int64_t left = part->datasize - part->state.offset;
        if (left <= 0)
            return 0;
        // Clipping keeps the output at the announced size even if a file has grown since it was
        // measured.
        if (static_cast<uint64_t>(left) < size)
            size = static_cast<size_t>(left);
    }
    switch (part->kind) {
    case MimeKind::Multipart:
        sz = read_subparts(static_cast<telk_mime*>(part->arg), buffer, size, hasread);
        break;
    case MimeKind::Data:
        // Memory can be copied as often as needed, so it does not use up the one source read
        // allowed per call.
        if (part->flags & MIME_FAST_READ) {
            sz = mem_read(buffer, 1, size, part);
            break;
        }
        [[fallthrough]];
    case MimeKind::File:
    case MimeKind::Callback:
        // A source was already asked during this call. Stopping here hands over what has been
        // gathered, instead of blocking in a second callback.
        if (*hasread) {
            sz = MIME_STOP_FILLING;
        } else if (part->readfunc) {
            sz = part->readfunc(buffer, 1, size, part->arg);
            *hasread = true;
        }
        break;
    case MimeKind::None: break;
    }
    if (!is_special(sz) && sz > size)
        sz = MIME_READ_ERROR; // a callback answering more than it was asked
    // Counts raw bytes, before encoding, since that is what datasize is compared with.
    if (!is_special(sz))
        part->state.offset += static_cast<int64_t>(sz);
    // Special codes are kept as well: cr_mime_is_paused looks here for a pause.
    part->lastreadstatus = sz;
    return sz;
}

// Alternates between encoding what is buffered and reading more raw content. For 4 raw bytes in
// base64, the first three are encoded, the fourth waits, the next read returns 0 and sets ateof,
// and one more round writes the padded rest.
size_t read_encoded(telk_mimepart* part, char* buffer, size_t size, bool* hasread)
{
    MimeEncoderState& st = part->encstate;
    size_t cursize = 0;
    while (size) {
        size_t sz = part->encoder->encode(buffer, size, part);
        // Output already written goes out first; the condition comes up again in the next call.
        if (sz == MIME_READ_ERROR || sz == MIME_STOP_FILLING)
            return cursize ? cursize : sz;
        if (sz) {
            cursize += sz;
            buffer += sz;
            size -= sz;
            continue;
        }
        if (st.ateof)
            return cursize; // everything encoded
        // More raw bytes: keep what is pending at the start of the buffer.
        if (st.bufbeg) {
            // Moving the rest to the front makes room behind it, so that a unit split between two
            // reads becomes contiguous.
            memmove(st.buf, st.buf + st.bufbeg, st.bufend - st.bufbeg);
            st.bufend -= st.bufbeg;
            st.bufbeg = 0;
        }
        // The free space behind the pending bytes is the limit, so the raw buffer cannot overflow.
        size_t n = read_content(part, st.buf + st.bufend, sizeof st.buf - st.bufend, hasread);
        // The end of the content is only noted. The loop must run once more to let the encoder
        // flush what it was holding back.
        if (!n)
            st.ateof = true;
        else if (is_special(n))
            return cursize ? cursize : n;
        else
            st.bufend += n;
    }
    return cursize;
}

// Serialises one part: generated headers, user headers, a blank line, then the content. Each state
// fills what fits and keeps its position in part->state, so the caller may stop after any number
// of bytes. A return of 0 with room in the buffer means that the part is complete.
size_t read_part(telk_mimepart* part, char* buffer, size_t size, bool* hasread)
{
    size_t cursize = 0;
    while (size) {
        size_t sz = 0;
        switch (part->state.state) {
        case MIMESTATE_BEGIN:
            // A body-only part skips its header block and the blank line after it.
            set_state(&part->state, (part->flags & MIME_BODY_ONLY) ? MIMESTATE_BODY : MIMESTATE_OWNHEADERS,
                      part->ownheaders);
            break;
        case MIMESTATE_USERHEADERS:
        case MIMESTATE_OWNHEADERS: {
            telk_slist* hdr = static_cast<telk_slist*>(part->state.ptr);
            if (!hdr) {
                // The generated list is followed by the user's list, and that by the blank line.
                if (part->state.state == MIMESTATE_OWNHEADERS)
                    set_state(&part->state, MIMESTATE_USERHEADERS, part->userheaders);
                else
                    set_state(&part->state, MIMESTATE_EOH, nullptr);
                break;
            }
            // A user Content-Type went into the generated one.
            if (part->state.state == MIMESTATE_USERHEADERS && hdr->data &&
                ascii_nequal_nocase(hdr->data, "Content-Type:", 13)) {
                set_state(&part->state, MIMESTATE_USERHEADERS, hdr->next);
                break;
            }
            char const* text = hdr->data ? hdr->data : "";
            sz = readback_bytes(&part->state, buffer, size, text, strlen(text), "\r\n");
            // Stays in the same state but moves to the next line; set_state also clears the offset
            // for it.
            if (!sz)
                set_state(&part->state, part->state.state, hdr->next);
            break;
        }
        case MIMESTATE_EOH:
            sz = readback_bytes(&part->state, buffer, size, "\r\n", 2, "");
            if (!sz)
                set_state(&part->state, MIMESTATE_BODY, nullptr);
            break;
        case MIMESTATE_BODY:
            // Pending bytes or a column left from an earlier pass would corrupt the new encoding.
            cleanup_encoder_state(&part->encstate);
            set_state(&part->state, MIMESTATE_CONTENT, nullptr);
            break;
        case MIMESTATE_CONTENT:
            sz = part->encoder ? read_encoded(part, buffer, size, hasread)
                               : read_content(part, buffer, size, hasread);
            if (!sz) {
                set_state(&part->state, MIMESTATE_END, nullptr);
                // The file is released as soon as its content ends, not when the tree is freed. A
                // later rewind finds it closed and simply opens it anew.
                if (part->kind == MimeKind::File)
                    file_close(part);
                break;
            }
            if (is_special(sz))
                return cursize ? cursize : sz;
            // The content's own offset counts raw bytes; the state keeps it.
            break;
        case MIMESTATE_BOUNDARY1:
        case MIMESTATE_BOUNDARY2:
        case MIMESTATE_END: return cursize;
        }
        cursize += sz;
        buffer += sz;
        size -= sz;
    }
    return cursize;
}

// A container can only return to its start, because positions inside the serialised form do not
// map to a position in a child.
int subparts_seek(void* arg, telk_off_t offset, int whence)
{
    telk_mime* mime = static_cast<telk_mime*>(arg);
    if (whence != SEEK_SET || offset)
        return TELK_SEEKFUNC_CANTSEEK;
    // Nothing has been read yet, so the children need not be touched.
    if (mime->state.state == MIMESTATE_BEGIN)
        return TELK_SEEKFUNC_OK;
    // One child that cannot be rewound makes the whole container fail. Its own state is then left
    // as it was.
    for (telk_mimepart* p = mime->firstpart; p; p = p->nextpart) {
        int rc = Telk_mime_rewind(p);
        if (rc != TELK_SEEKFUNC_OK)
            return rc;
    }
    set_state(&mime->state, MIMESTATE_BEGIN, nullptr);
    return TELK_SEEKFUNC_OK;
}

// The freefunc of a part that owns its container.
void subparts_free(void* arg)
{
    telk_mime* mime = static_cast<telk_mime*>(arg);
    if (mime && mime->parent) {
        // telk_mime_free would otherwise see the parent and clear that part's content while it is
        // already being cleared.
        mime->parent->freefunc = nullptr; // no loop back here
        mime->parent = nullptr;
    }
    telk_mime_free(mime);
}

int64_t multipart_size(telk_mime* mime)
{
    if (!mime)
        return 0;
    // Starts with one overhead for the closing boundary. Two parts of 10 and 20 bytes give three
    // times the overhead plus 30.
    int64_t size = BOUNDARY_OVERHEAD;
    for (telk_mimepart* p = mime->firstpart; p; p = p->nextpart) {
        int64_t sz = Telk_mime_size(p);
        // One unknown size makes the total unknown, which the reader shows as -1.
        if (sz < 0)
            return -1;
        size += BOUNDARY_OVERHEAD + sz;
    }
    return size;
}

// --- headers --------------------------------------------------------------------------------------------

char const* search_header(telk_slist const* list, char const* name, size_t len)
{
    for (; list; list = list->next) {
        char const* d = list->data;
        // The colon check prevents a match on a header whose name merely starts the same way.
        if (d && ascii_nequal_nocase(d, name, len) && d[len] == ':') {
            char const* v = d + len + 1;
            while (*v == ' ' || *v == '\t')
                ++v;
            // Points into the list, so it is valid only as long as the list is.
            return v;
        }
    }
    return nullptr;
}

bool ends_with_nocase(char const* s, char const* suffix)
{
    size_t n = strlen(s);
    size_t m = strlen(suffix);
    return n >= m && ascii_equal_nocase(s + n - m, suffix);
}

// A name or file name inside a quoted Content-Disposition parameter. CR and LF are percent-encoded in
// both forms, so that no name can end the header line.
TELKcode escape_into(DynBuf* out, char const* s, bool backslash)
{
    for (; *s; ++s) {
        TELKcode rc = TELKE_OK;
        switch (*s) {
        // The name a"b becomes a%22b in the form style and a\"b in the backslash style. A
        // backslash itself is doubled only in the latter.
        case '"': rc = out->add_string(backslash ? "\\\"" : "%22"); break;
        case '\\': rc = out->add_string(backslash ? "\\\\" : "\\"); break;
        case '\r': rc = out->add_string("%0D"); break;
        case '\n': rc = out->add_string("%0A"); break;
        default: rc = out->add(s, 1); break;
        }
        TELK_TRY(rc);
    }
    return TELKE_OK;
}

TELKcode add_header(telk_slist** list, DynBuf* line)
{
    size_t len = 0;
    // Takes the text out of the buffer, so the list can keep it without a copy and the caller can
    // build its next line in the same buffer.
    char* text = line->take(&len);
    if (!text)
        return TELKE_OUT_OF_MEMORY;
    telk_slist* l = slist_append_owned(*list, text);
    if (!l) {
        tfree(text);
        return TELKE_OUT_OF_MEMORY;
    }
    *list = l;
    return TELKE_OK;
}

// Accepts parameters, as in "text/plain; charset=utf-8", but not a longer subtype that only begins
// with "plain".
bool is_text_plain(char const* type)
{
    return ascii_nequal_nocase(type, "text/plain", 10) &&
           (!type[10] || type[10] == ' ' || type[10] == '\t' || type[10] == ';');
}

TELKcode set_copy(char** slot, char const* value)
{
    char* copy = nullptr;
    // The copy is made before the old value is freed, so running out of memory leaves the old
    // value in place. A null value clears the slot.
    if (value) {
        copy = tstrdup(value);
        if (!copy)
            return TELKE_OUT_OF_MEMORY;
    }
    tfree(*slot);
    *slot = copy;
    return TELKE_OK;
}

// Whether mime holds part, directly or further down.
bool is_ancestor(telk_mime* mime, telk_mimepart* part)
{
    // Climbs from a part to its container and from there to the part that holds the container,
    // until the top.
    for (telk_mime* m = part->parent; m; m = m->parent ? m->parent->parent : nullptr) {
        if (m == mime)
            return true;
    }
    return false;
}

} // namespace

// --- the tree -------------------------------------------------------------------------------------------

char const* Telk_mime_type_by_extension(char const* filename)
{
    static constexpr struct {
        char const* ext;
        char const* type;
    } kTypes[] = {
        {".gif", "image/gif"},       {".jpg", "image/jpeg"},    {".jpeg", "image/jpeg"},
        {".png", "image/png"},       {".svg", "image/svg+xml"}, {".txt", "text/plain"},
        {".htm", "text/html"},       {".html", "text/html"},    {".pdf", "application/pdf"},
        {".xml", "application/xml"},
    };
    if (!filename)
        return nullptr;
    for (auto const& e : kTypes) {
        if (ends_with_nocase(filename, e.ext))
            return e.type;
    }
    return nullptr;
}

// Overwrites the part without freeing anything, so it is for raw memory or a part already cleaned.
// The links parent and nextpart are cleared too.
void Telk_mime_initpart(telk_mimepart* part)
{
    memset(part, 0, sizeof *part);
    part->lastreadstatus = 1; // not paused
    part->datasize = 0;
    set_state(&part->state, MIMESTATE_BEGIN, nullptr);
}

// Frees what the part owns and leaves it as new. Since the links are cleared as well, a part
// inside a container must be taken off the list first, as telk_mime_free does.
void Telk_mime_cleanpart(telk_mimepart* part)
{
    if (part->freefunc)
        part->freefunc(part->arg);
    part->freefunc = nullptr;
    telk_slist_free_all(part->ownheaders);
    // A list set without ownership stays with the caller.
    if (part->flags & MIME_USERHEADERS_OWNER)
        telk_slist_free_all(part->userheaders);
    tfree(part->mimetype);
    tfree(part->name);
    tfree(part->filename);
    Telk_mime_initpart(part);
}

namespace {

// Clears the content, keeping name, file name, type, headers and encoder.
void clear_content(telk_mimepart* part)
{
    // Runs before the fields are reset, because memory and file parts get themselves as argument
    // and still need data and fp.
    if (part->freefunc)
        part->freefunc(part->arg);
    part->freefunc = nullptr;
    part->readfunc = nullptr;
    part->seekfunc = nullptr;
    part->arg = part;
    part->data = nullptr;
    part->fp = nullptr;
    part->datasize = 0;
    part->kind = MimeKind::None;
    part->flags &= ~MIME_FAST_READ;
    part->lastreadstatus = 1;
    set_state(&part->state, MIMESTATE_BEGIN, nullptr);
    cleanup_encoder_state(&part->encstate);
}

} // namespace

// The number of bytes that read_part will produce, or -1. It has to follow the same rules as
// read_part, because cr_mime_read treats a difference as an error. It counts the generated
// headers, so they must have been prepared before.
int64_t Telk_mime_size(telk_mimepart* part)
{
    int64_t size = part->kind == MimeKind::Multipart ? multipart_size(static_cast<telk_mime*>(part->arg))
                                                     : part->datasize;
    // The encoder changes only the content, so it is applied before the header lines are added.
    if (size >= 0 && part->encoder)
        size = part->encoder->size(size);
    if (size >= 0 && !(part->flags & MIME_BODY_ONLY)) {
        for (telk_slist const* h = part->ownheaders; h; h = h->next)
            size += static_cast<int64_t>(strlen(h->data)) + 2;
        for (telk_slist const* h = part->userheaders; h; h = h->next) {
            // read_part leaves this user header out, so it must not be counted.
            if (h->data && !ascii_nequal_nocase(h->data, "Content-Type:", 13))
                size += static_cast<int64_t>(strlen(h->data)) + 2;
        }
        // The blank line between headers and content.
        size += 2;
    }
    return size;
}

int Telk_mime_rewind(telk_mimepart* part)
{
    int rc = TELK_SEEKFUNC_OK;
    MimeReadState target = (part->flags & MIME_BODY_ONLY) ? MIMESTATE_BODY : MIMESTATE_BEGIN;
    cleanup_encoder_state(&part->encstate);
    // Relies on the order of the MimeReadState values: a state beyond the target means that
    // reading has begun, and the source must be moved back. A part not yet started succeeds even
    // without a seek function.
    if (part->state.state > target) {
        rc = TELK_SEEKFUNC_CANTSEEK;
        if (part->seekfunc) {
            rc = part->seekfunc(part->arg, 0, SEEK_SET);
            // Seek functions may come from the application; an unexpected value is treated as
            // "cannot seek".
            if (rc != TELK_SEEKFUNC_OK && rc != TELK_SEEKFUNC_FAIL && rc != TELK_SEEKFUNC_CANTSEEK)
                rc = TELK_SEEKFUNC_CANTSEEK;
        }
    }
    if (rc == TELK_SEEKFUNC_OK) {
        set_state(&part->state, target, nullptr);
        // A data part's offset is its read position, which the seek just set.
    }
    part->lastreadstatus = 1;
    return rc;
}

size_t Telk_mime_read(char* buffer, size_t size, size_t nitems, void* arg)
{
    telk_mimepart* part = static_cast<telk_mimepart*>(arg);
    // New for each call, which gives each call one read from a file or callback source.
    bool hasread = false;
    return read_part(part, buffer, size * nitems, &hasread);
}

// Clears the pause mark on the part and on everything below it, since the pause may have been
// recorded at several levels.
void Telk_mime_unpause(telk_mimepart* part)
{
    if (!part)
        return;
    if (part->lastreadstatus == TELK_READFUNC_PAUSE)
        part->lastreadstatus = 1;
    if (part->kind == MimeKind::Multipart) {
        if (telk_mime* mime = static_cast<telk_mime*>(part->arg)) {
            for (telk_mimepart* p = mime->firstpart; p; p = p->nextpart)
                Telk_mime_unpause(p);
        }
    }
}

// Generates the header lines of a part and then of its children. The type comes from the part's
// own setting, then a user header, then the argument, and last from a guess by file name. The
// disposition passed in is a default that a user header replaces.
TELKcode Telk_mime_prepare_headers(Transfer* t, telk_mimepart* part, char const* contenttype,
                                   char const* disposition, MimeStrategy strategy)
{
    // Lines from an earlier run are dropped, so the same tree can be prepared again for another
    // request.
    telk_slist_free_all(part->ownheaders);
    part->ownheaders = nullptr;
    bool multipart = part->kind == MimeKind::Multipart;
    telk_mime* mime = multipart ? static_cast<telk_mime*>(part->arg) : nullptr;

    char const* cthdr = search_header(part->userheaders, "Content-Type", 12);
    bool explicit_type = part->mimetype || cthdr;
    if (part->mimetype)
        contenttype = part->mimetype;
    else if (cthdr)
        contenttype = cthdr;
    if (!contenttype) {
        if (multipart)
            contenttype = "multipart/mixed";
        else if ((contenttype = Telk_mime_type_by_extension(part->filename)) != nullptr) {
        } else if (part->kind == MimeKind::File &&
                   (contenttype = Telk_mime_type_by_extension(part->data)) != nullptr) {
        } else if (part->filename) {
            contenttype = "application/octet-stream";
        }
    }
    // Plain text is what a part without a type header is taken for, so a guessed text/plain is
    // left out. A type set explicitly is kept, and so is a form part that has a file name.
    if (!multipart && !explicit_type && contenttype && is_text_plain(contenttype) &&
        (strategy == MimeStrategy::Mail || !part->filename))
        contenttype = nullptr;

    // t may be null, as in telk_formget; the form style then uses percent escapes.
    bool backslash = strategy == MimeStrategy::Mail || (t && t->set.bits2.mime_formescape);
    DynBuf line{65536};
    if (!search_header(part->userheaders, "Content-Disposition", 19)) {
        if (!disposition && (part->name || part->filename ||
                             (contenttype && !ascii_nequal_nocase(contenttype, "multipart/", 10))))
            disposition = "attachment";
        // An attachment with neither name nor file name says nothing useful, so no header is made.
        if (disposition && ascii_equal_nocase(disposition, "attachment") && !part->name && !part->filename)
            disposition = nullptr;
        if (disposition) {
            TELK_TRY(line.add_printf("Content-Disposition: %s", disposition));
            if (part->name) {
                TELK_TRY(line.add_string("; name=\""));
                TELK_TRY(escape_into(&line, part->name, backslash));
                TELK_TRY(line.add_string("\""));
            }
            if (part->filename) {
                TELK_TRY(line.add_string("; filename=\""));
                TELK_TRY(escape_into(&line, part->filename, backslash));
                TELK_TRY(line.add_string("\""));
            }
            TELK_TRY(add_header(&part->ownheaders, &line));
        }
    }
    if (contenttype) {
        // The boundary has to be the one read_subparts will write. That is why a user Content-Type
        // is merged here and then skipped in the user list.
        if (multipart)
            TELK_TRY(line.add_printf("Content-Type: %s; boundary=%s", contenttype, mime->boundary));
        else
            TELK_TRY(line.add_printf("Content-Type: %s", contenttype));
        TELK_TRY(add_header(&part->ownheaders, &line));
    }
    if (!search_header(part->userheaders, "Content-Transfer-Encoding", 25)) {
        char const* cte = part->encoder ? part->encoder->name : nullptr;
        // For mail, a single part that has a type but no encoder gets its encoding stated.
        if (!cte && strategy == MimeStrategy::Mail && !multipart && contenttype)
            cte = "8bit";
        if (cte) {
            TELK_TRY(line.add_printf("Content-Transfer-Encoding: %s", cte));
            TELK_TRY(add_header(&part->ownheaders, &line));
        }
    }
    if (multipart && mime) {
        // Direct children of a form get the form-data disposition. A nested container without a
        // type of its own becomes multipart/mixed, so its children do not.
        char const* sub_disposition =
            contenttype && ascii_equal_nocase(contenttype, "multipart/form-data") ? "form-data" : nullptr;
        for (telk_mimepart* p = mime->firstpart; p; p = p->nextpart)
            TELK_TRY(Telk_mime_prepare_headers(t, p, nullptr, sub_disposition, strategy));
    }
    return TELKE_OK;
}

// --- the "cr-mime" reader -------------------------------------------------------------------------------

namespace {

constexpr size_t MIME_TMP_CHUNK = 1024;
// How much a tiny read fetches into tmp. It must not exceed MIME_TMP_CHUNK, the size of that
// array.
constexpr size_t MIME_SMALL_READ = 256;

// State of one upload. Errors and the end of the data are remembered, so further reads repeat the
// answer without asking the tree again.
struct MimeReaderCtx {
    ClientReader base;
    telk_mimepart* part; // borrowed from the transfer's MIME post
    int64_t total_len;   // -1 unknown
    // Counts bytes handed to the caller; those still waiting in tmp are not included.
    int64_t read_len;
    TELKcode error_result;
    bool seen_eos;
    bool errored;
    // The range tmp_beg to tmp_end holds bytes read ahead for small requests and not yet handed
    // out.
    size_t tmp_beg;
    size_t tmp_end;
    char tmp[MIME_TMP_CHUNK];
};

MimeReaderCtx& mctx(ClientReader* r)
{
    return Telk_stack_ctx<MimeReaderCtx>(r);
}

// A part read once per call answers "later" for a second one: a new call goes on.
size_t read_from_part(telk_mimepart* part, char* buf, size_t len)
{
    size_t n = Telk_mime_read(buf, 1, len, part);
    // The number of retries is limited, so a source that cannot go on yields control instead of
    // looping here.
    for (int again = 0; n == MIME_STOP_FILLING && again < 4; ++again)
        n = Telk_mime_read(buf, 1, len, part);
    return n;
}

TELKcode cr_mime_read(Transfer* t, ClientReader* r, char* buf, size_t blen, size_t* pnread, bool* peos)
{
    MimeReaderCtx& c = mctx(r);
    *pnread = 0;
    *peos = false;
    if (c.errored) {
        Telk_trace_feature(t, &Telk_trace_read, "cr_mime_read(len=%zu) is errored -> %d, eos=0", blen,
                           c.error_result);
        return c.error_result;
    }
    if (c.seen_eos) {
        Telk_trace_feature(t, &Telk_trace_read, "cr_mime_read(len=%zu) seen eos -> 0, eos=1", blen);
        *peos = true;
        return TELKE_OK;
    }
    // Limits the request to what is still due. At the end this makes blen 0, which leads to the
    // end-of-data case below.
    if (c.total_len >= 0) {
        int64_t remain = c.total_len - c.read_len;
        if (static_cast<uint64_t>(remain) < blen)
            blen = static_cast<size_t>(remain);
    }
    size_t nread = 0;
    // Bytes read ahead come before anything new, or the stream would get out of order.
    if (blen && c.tmp_beg < c.tmp_end) {
        nread = c.tmp_end - c.tmp_beg < blen ? c.tmp_end - c.tmp_beg : blen;
        memcpy(buf, c.tmp + c.tmp_beg, nread);
        c.tmp_beg += nread;
    } else if (blen <= 4) {
        Telk_trace_feature(t, &Telk_trace_read, "cr_mime_read(len=%zu), small read, using tmp", blen);
        // An encoder writes whole units, four characters in base64, and could not proceed in a
        // space of a few bytes. For a request of 3, up to 256 bytes go to tmp, 3 are handed over,
        // and later calls take the rest from there.
        nread = blen ? read_from_part(c.part, c.tmp, MIME_SMALL_READ) : 0;
        // Excludes the special codes, which are no counts and go straight to the switch below.
        if (nread <= MIME_SMALL_READ && nread) {
            c.tmp_beg = 0;
            c.tmp_end = nread;
            nread = c.tmp_end < blen ? c.tmp_end : blen;
            memcpy(buf, c.tmp, nread);
            c.tmp_beg = nread;
        }
    } else {
        nread = read_from_part(c.part, buf, blen);
    }

    TELKcode result = TELKE_OK;
    switch (nread) {
    case 0:
        // The tree ended before the announced length. Reporting an end here would leave the peer
        // waiting for the missing bytes.
        if (c.total_len >= 0 && c.read_len < c.total_len) {
            Telk_failf(t, "client mime read EOF fail, only %lld/%lld of needed bytes read",
                       static_cast<long long>(c.read_len), static_cast<long long>(c.total_len));
            result = TELKE_READ_ERROR;
            break;
        }
        *peos = true;
        c.seen_eos = true;
        break;
    case TELK_READFUNC_ABORT:
        Telk_failf(t, "operation aborted by callback");
        result = TELKE_ABORTED_BY_CALLBACK;
        break;
    case TELK_READFUNC_PAUSE:
        Telk_trace_feature(t, &Telk_trace_read, "cr_mime_read(len=%zu), paused by callback", blen);
        // Zero bytes without the end mark, plus this flag, tell the sender to wait and not to
        // finish.
        t->req.keepon |= KEEP_SEND_PAUSE;
        nread = 0;
        break;
    // Nothing is available in this call, but the data has not ended.
    case MIME_STOP_FILLING: nread = 0; break;
    case MIME_READ_ERROR:
        Telk_failf(t, "read error getting mime data");
        result = TELKE_READ_ERROR;
        break;
    default:
        if (nread > blen) {
            Telk_failf(t, "read function returned funny value");
            result = TELKE_READ_ERROR;
            break;
        }
        c.read_len += static_cast<int64_t>(nread);
        // With a known length the end is reported along with the last bytes, which saves an extra
        // empty read.
        if (c.total_len >= 0 && c.read_len >= c.total_len) {
            *peos = true;
            c.seen_eos = true;
        }
        break;
    }
    if (result != TELKE_OK) {
        // A failure sticks until a rewind, as the position in the tree is no longer reliable.
        c.errored = true;
        c.error_result = result;
        return result;
    }
    *pnread = nread;
    Telk_trace_feature(t, &Telk_trace_read, "cr_mime_read(len=%zu, total=%lld, read=%lld) -> %d, %zu, %d",
                       blen, static_cast<long long>(c.total_len), static_cast<long long>(c.read_len), 0,
                       nread, *peos ? 1 : 0);
    return TELKE_OK;
}

bool cr_mime_needs_rewind(Transfer*, ClientReader* r)
{
    return mctx(r).read_len > 0;
}

int64_t cr_mime_total_length(Transfer*, ClientReader* r)
{
    return mctx(r).total_len;
}

TELKcode cr_mime_rewind(Transfer* t, ClientReader* r)
{
    MimeReaderCtx& c = mctx(r);
    if (Telk_mime_rewind(c.part) != TELK_SEEKFUNC_OK) {
        Telk_failf(t, "Cannot rewind mime/post data");
        return TELKE_SEND_FAIL_REWIND;
    }
    // The counters and the read-ahead bytes belong to the old pass; bytes left in tmp would
    // otherwise be sent before the new start. total_len stays valid.
    c.read_len = 0;
    c.seen_eos = false;
    c.errored = false;
    c.error_result = TELKE_OK;
    c.tmp_beg = c.tmp_end = 0;
    return TELKE_OK;
}

// The tree cannot seek to an offset inside its serialised form, so the bytes before it are
// produced and thrown away.
TELKcode cr_mime_resume_from(Transfer* t, ClientReader* r, int64_t offset)
{
    MimeReaderCtx& c = mctx(r);
    if (offset <= 0)
        return TELKE_OK;
    int64_t passed = 0;
    char scratch[4096];
    while (passed < offset) {
        size_t want = offset - passed < static_cast<int64_t>(sizeof scratch)
                          ? static_cast<size_t>(offset - passed)
                          : sizeof scratch;
        size_t n = Telk_mime_read(scratch, 1, want, c.part);
        // Values above the request are special codes, so a pause or an abort during skipping also
        // ends as a read error.
        if (!n || n > want) {
            Telk_failf(t, "Could only read %lld bytes from the mime post", static_cast<long long>(passed));
            return TELKE_READ_ERROR;
        }
        passed += static_cast<int64_t>(n);
    }
    if (c.total_len > 0) {
        // Only the rest remains to be sent: 100 in total and an offset of 40 leave 60. read_len is
        // not advanced by the skipped bytes, so both count from the offset.
        c.total_len -= offset;
        if (c.total_len <= 0) {
            Telk_failf(t, "Mime post already completely uploaded");
            return TELKE_PARTIAL_FILE;
        }
    }
    return TELKE_OK;
}

TELKcode cr_mime_unpause(Transfer*, ClientReader* r)
{
    Telk_mime_unpause(mctx(r).part);
    return TELKE_OK;
}

// Looking at the top part is enough, because read_content records the code at each level on its
// way up.
bool cr_mime_is_paused(Transfer*, ClientReader* r)
{
    return mctx(r).part && mctx(r).part->lastreadstatus == TELK_READFUNC_PAUSE;
}

} // namespace

// The callbacks that plug the tree into the reader stack. context_size covers the whole
// MimeReaderCtx, including its tmp buffer.
constinit ReaderType const kMimeReader = {
    .name = "cr-mime",
    .init = Telk_reader_def_init,
    .read = cr_mime_read,
    .close = Telk_reader_def_close,
    .needs_rewind = cr_mime_needs_rewind,
    .total_length = cr_mime_total_length,
    .resume_from = cr_mime_resume_from,
    .rewind = cr_mime_rewind,
    .unpause = cr_mime_unpause,
    .is_paused = cr_mime_is_paused,
    .done = Telk_reader_def_done,
    .context_size = sizeof(MimeReaderCtx),
};

// Lets part read from mime without owning it: no freefunc is set and mime->parent is untouched, so
// cleaning the part leaves the container alive. telk_mime_subparts is the owning counterpart.
void Telk_mime_bind_subparts(telk_mimepart* part, telk_mime* mime)
{
    clear_content(part);
    if (!mime)
        return;
    part->kind = MimeKind::Multipart;
    part->arg = mime;
    part->seekfunc = subparts_seek;
    part->datasize = -1;
}

// Expects the headers to be prepared already, since the total length is fixed here and includes
// them.
TELKcode Telk_mime_add_reader(Transfer* t, telk_mimepart* part)
{
    Result<ClientReader*> r = Telk_reader_create(t, &kMimeReader, READER_PHASE_CLIENT);
    if (!r.is_ok())
        return r.code();
    MimeReaderCtx& c = mctx(r.value());
    c.part = part;
    if (Telk_mime_rewind(part) != TELK_SEEKFUNC_OK) {
        // The reader has not been handed to the transfer yet, so it must be freed here.
        Telk_reader_free(t, r.value());
        Telk_failf(t, "Cannot rewind mime/post data");
        return TELKE_SEND_FAIL_REWIND;
    }
    c.total_len = Telk_mime_size(part);
    return Telk_reader_set(t, r.value());
}

// Cleaning releases the contents and the second call the heap block that Telk_mimepost_reset
// allocated.
MimePost::~MimePost()
{
    if (top) {
        Telk_mime_cleanpart(top);
        tfree(top);
    }
}

TELKcode Telk_mimepost_reset(MimePost* post)
{
    // Allocated before the old part is released, so running out of memory leaves the post as it
    // was.
    telk_mimepart* part = static_cast<telk_mimepart*>(tmalloc(sizeof(telk_mimepart)));
    if (!part)
        return TELKE_OUT_OF_MEMORY;
    Telk_mime_initpart(part);
    if (post->top) {
        Telk_mime_cleanpart(post->top);
        tfree(post->top);
    }
    post->top = part;
    return TELKE_OK;
}

} // namespace telk

using namespace telk;

extern "C" {

TELK_EXPORT telk_mime* telk_mime_init(TELK* easy)
{
    telk_mime* mime = static_cast<telk_mime*>(tmalloc(sizeof(telk_mime)));
    if (!mime)
        return nullptr;
    memset(mime, 0, sizeof *mime);
    // The boundary is a run of dashes followed by random letters and digits. The random part makes
    // it unlikely to occur in the content, which is not searched for it.
    memset(mime->boundary, '-', MIME_BOUNDARY_DASHES);
    if (random_alnum_text(Telk_transfer_of(easy), mime->boundary + MIME_BOUNDARY_DASHES,
                          MIME_BOUNDARY_LEN - MIME_BOUNDARY_DASHES + 1) != TELKE_OK) {
        tfree(mime);
        return nullptr;
    }
    set_state(&mime->state, MIMESTATE_BEGIN, nullptr);
    return mime;
}

// Frees the container with its parts; nested containers follow through the freefunc of the part
// that owns them. It may also be called on a container that is still attached.
TELK_EXPORT void telk_mime_free(telk_mime* mime)
{
    if (!mime)
        return;
    if (mime->parent) {
        // Detach: the part forgets its content without freeing this container again.
        telk_mimepart* p = mime->parent;
        p->freefunc = nullptr;
        mime->parent = nullptr;
        clear_content(p);
    }
    while (telk_mimepart* part = mime->firstpart) {
        // Unlinked first, because cleaning the part clears its nextpart.
        mime->firstpart = part->nextpart;
        Telk_mime_cleanpart(part);
        tfree(part);
    }
    tfree(mime);
}

// The container owns the new part and frees it in telk_mime_free. Parts are sent in the order they
// were added.
TELK_EXPORT telk_mimepart* telk_mime_addpart(telk_mime* mime)
{
    if (!mime)
        return nullptr;
    telk_mimepart* part = static_cast<telk_mimepart*>(tmalloc(sizeof(telk_mimepart)));
    if (!part)
        return nullptr;
    Telk_mime_initpart(part);
    part->parent = mime;
    if (mime->lastpart)
        mime->lastpart->nextpart = part;
    else
        mime->firstpart = part;
    mime->lastpart = part;
    return part;
}

// The string is copied, and null removes an earlier name. The two setters below work in the same
// way.
TELK_EXPORT TELKcode telk_mime_name(telk_mimepart* part, const char* name)
{
    return part ? set_copy(&part->name, name) : TELKE_BAD_FUNCTION_ARGUMENT;
}

TELK_EXPORT TELKcode telk_mime_filename(telk_mimepart* part, const char* filename)
{
    return part ? set_copy(&part->filename, filename) : TELKE_BAD_FUNCTION_ARGUMENT;
}

TELK_EXPORT TELKcode telk_mime_type(telk_mimepart* part, const char* mimetype)
{
    return part ? set_copy(&part->mimetype, mimetype) : TELKE_BAD_FUNCTION_ARGUMENT;
}

// An unknown encoding is refused and leaves the current one in place; null removes it.
TELK_EXPORT TELKcode telk_mime_encoder(telk_mimepart* part, const char* encoding)
{
    if (!part)
        return TELKE_BAD_FUNCTION_ARGUMENT;
    if (!encoding) {
        part->encoder = nullptr;
        return TELKE_OK;
    }
    for (MimeEncoder const& e : kEncoders) {
        if (ascii_equal_nocase(e.name, encoding)) {
            part->encoder = &e;
            return TELKE_OK;
        }
    }
    return TELKE_BAD_FUNCTION_ARGUMENT;
}

// Replaces the content with a private copy, so the caller may release data afterwards. Given a
// length, the bytes may include zeros; with TELK_ZERO_TERMINATED the length is measured. Null data
// leaves the part empty.
TELK_EXPORT TELKcode telk_mime_data(telk_mimepart* part, const char* data, size_t datasize)
{
    if (!part)
        return TELKE_BAD_FUNCTION_ARGUMENT;
    clear_content(part);
    if (!data)
        return TELKE_OK;
    if (datasize == TELK_ZERO_TERMINATED)
        datasize = strlen(data);
    char* copy = tmemdup0(data, datasize);
    if (!copy)
        return TELKE_OUT_OF_MEMORY;
    part->data = copy;
    part->datasize = static_cast<telk_off_t>(datasize);
    part->kind = MimeKind::Data;
    part->readfunc = mem_read;
    part->seekfunc = mem_seek;
    part->freefunc = mem_free;
    part->arg = part;
    part->flags |= MIME_FAST_READ;
    return TELKE_OK;
}

TELK_EXPORT TELKcode telk_mime_filedata(telk_mimepart* part, const char* filename)
{
    if (!part)
        return TELKE_BAD_FUNCTION_ARGUMENT;
    clear_content(part);
    if (!filename)
        return TELKE_OK;
    struct stat sb;
    // The file is opened only when reading starts, so this check reports a missing or unreadable
    // one early. The file can still vanish in between, and file_read reports that.
    if (stat(filename, &sb) != 0 || access(filename, R_OK) != 0)
        return TELKE_READ_ERROR;
    char* path = tstrdup(filename);
    if (!path)
        return TELKE_OUT_OF_MEMORY;
    // "/tmp/a.txt" is announced as "a.txt", so the local directories are not sent.
    char const* base = strrchr(filename, '/');
    TELKcode rc = set_copy(&part->filename, base ? base + 1 : filename);
    if (rc != TELKE_OK) {
        tfree(path);
        return rc;
    }
    part->data = path;
    part->kind = MimeKind::File;
    // Only a regular file has a dependable size and can be repositioned. A pipe or device gets -1
    // and no seek function, so it can be sent just once.
    part->datasize = S_ISREG(sb.st_mode) ? static_cast<telk_off_t>(sb.st_size) : -1;
    part->readfunc = file_read;
    part->seekfunc = S_ISREG(sb.st_mode) ? file_seek : nullptr;
    part->freefunc = file_free;
    part->arg = part;
    return TELKE_OK;
}

TELK_EXPORT TELKcode telk_mime_data_cb(telk_mimepart* part, telk_off_t datasize, telk_read_callback readfunc,
                                       telk_seek_callback seekfunc, telk_free_callback freefunc, void* arg)
{
    if (!part)
        return TELKE_BAD_FUNCTION_ARGUMENT;
    clear_content(part);
    // Without a read function the part stays empty. freefunc is then not stored and will not be
    // called for arg.
    if (!readfunc)
        return TELKE_OK;
    part->kind = MimeKind::Callback;
    part->readfunc = readfunc;
    part->seekfunc = seekfunc;
    part->freefunc = freefunc;
    part->arg = arg;
    // A negative size means unknown; the content then ends when the callback returns 0.
    part->datasize = datasize;
    return TELKE_OK;
}

// On success the part owns the container and frees it when cleaned. On failure it still belongs to
// the caller.
TELK_EXPORT TELKcode telk_mime_subparts(telk_mimepart* part, telk_mime* subparts)
{
    if (!part)
        return TELKE_BAD_FUNCTION_ARGUMENT;
    // Setting the same container again must do nothing: clear_content would free the very tree
    // that is to be kept.
    if (part->kind == MimeKind::Multipart && part->arg == subparts)
        return TELKE_OK;
    // A container can hang in one place only, or it would be freed twice. Putting it below itself
    // would make reading and freeing recurse without end.
    if (subparts && (subparts->parent || is_ancestor(subparts, part)))
        return TELKE_BAD_FUNCTION_ARGUMENT;
    clear_content(part);
    if (!subparts)
        return TELKE_OK;
    if (subparts_seek(subparts, 0, SEEK_SET) != TELK_SEEKFUNC_OK)
        return TELKE_SEND_FAIL_REWIND;
    // The link goes both ways: down for reading, and up so that telk_mime_free can detach the
    // part.
    subparts->parent = part;
    part->kind = MimeKind::Multipart;
    part->arg = subparts;
    part->seekfunc = subparts_seek;
    part->freefunc = subparts_free;
    part->datasize = -1;
    return TELKE_OK;
}

TELK_EXPORT TELKcode telk_mime_headers(telk_mimepart* part, struct telk_slist* headers, int take_ownership)
{
    if (!part)
        return TELKE_BAD_FUNCTION_ARGUMENT;
    // An owned list is freed when replaced, but not when the same list is passed again, for
    // example to change just its ownership.
    if ((part->flags & MIME_USERHEADERS_OWNER) && part->userheaders != headers)
        telk_slist_free_all(part->userheaders);
    part->userheaders = headers;
    if (headers && take_ownership)
        part->flags |= MIME_USERHEADERS_OWNER;
    else
        part->flags &= ~MIME_USERHEADERS_OWNER;
    return TELKE_OK;
}

} // extern "C"
