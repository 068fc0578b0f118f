#include "proto/ftp_list.h"

#include "easy/settings.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/client.h"
#include "engine/wildcard.h"
#include "util/alloc.h"
#include "util/dynbuf.h"
#include "util/escape.h"

#include <climits>
#include <cstring>
#include <fnmatch.h>

namespace telk {

namespace {

// The longest entry line kept, terminator included.
constexpr size_t ENTRY_MAX = 10000;
// The longest path of a download pass: the directory and an encoded name.
constexpr size_t PATH_JOIN_MAX = 3 * ENTRY_MAX + 65536;

enum class Os : unsigned char { Unknown, Unix, Nt };

enum State : unsigned char {
    // Unix
    TotalSize,
    FileType,
    Permission,
    HardLinks,
    User,
    Group,
    Size,
    Time,
    FileName,
    Symlink,
    // Windows NT
    NtDate,
    NtTime,
    NtDirOrSize,
    NtFileName,
};

enum Sub : unsigned char {
    PreSpace,
    Token,
    WindowsEol,
    // TIME
    Part1,
    PreSpace2,
    Part2,
    PreSpace3,
    Part3,
    // SYMLINK
    Arrow1, // after " "
    Arrow2, // after " -"
    Arrow3, // after " ->"
    TargetStart,
    Target,
    TargetEol,
};

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}
bool is_alnum(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Offsets into the entry's buffer; SIZE_MAX for a text not seen.
constexpr size_t NONE = SIZE_MAX;

} // namespace

struct ListParser {
    Transfer* t;
    Wildcard* wc;
    Os os;
    State state;
    Sub sub;
    bool at_start; // nothing of the listing seen yet
    TELKcode error;
    FileInfo* entry;
    DynBuf buf{ENTRY_MAX};
    size_t item_offset;
    size_t item_length;
    size_t filename, user, group, time, perm, target;
};

namespace {

void reset_offsets(ListParser* p)
{
    p->item_offset = 0;
    p->item_length = 0;
    p->filename = p->user = p->group = p->time = p->perm = p->target = NONE;
}

void drop_entry(ListParser* p)
{
    Telk_fileinfo_free(p->entry);
    p->entry = nullptr;
    p->buf.reset();
}

void fail(ListParser* p, TELKcode code)
{
    if (p->error == TELKE_OK)
        p->error = code;
    drop_entry(p);
}

// Permission letters at positions 1..9; -1 for a character that does not belong there.
int permission_bits(char const* s)
{
    static constexpr unsigned kRead[3] = {0400, 040, 04};
    static constexpr unsigned kWrite[3] = {0200, 020, 02};
    static constexpr unsigned kExec[3] = {0100, 010, 01};
    static constexpr unsigned kSpecial[3] = {04000, 02000, 01000}; // s, s, t
    unsigned perm = 0;
    for (int g = 0; g < 3; ++g) {
        char r = s[g * 3], w = s[g * 3 + 1], x = s[g * 3 + 2];
        if (r == 'r')
            perm |= kRead[g];
        else if (r != '-')
            return -1;
        if (w == 'w')
            perm |= kWrite[g];
        else if (w != '-')
            return -1;
        char lower = g == 2 ? 't' : 's';
        char upper = g == 2 ? 'T' : 'S';
        if (x == 'x')
            perm |= kExec[g];
        else if (x == lower)
            perm |= kExec[g] | kSpecial[g];
        else if (x == upper)
            perm |= kSpecial[g];
        else if (x != '-')
            return -1;
    }
    return int(perm);
}

int match(ListParser* p, char const* name)
{
    Transfer* t = p->t;
    char const* pattern = p->wc->pattern;
    if (t->set.fnmatch) {
        ClientCallbackScope scope(t);
        return t->set.fnmatch(t->set.fnmatch_data, pattern, name);
    }
    if (!pattern || !name)
        return TELK_FNMATCHFUNC_FAIL;
    switch (fnmatch(pattern, name, 0)) {
    case 0: return TELK_FNMATCHFUNC_MATCH;
    case FNM_NOMATCH: return TELK_FNMATCHFUNC_NOMATCH;
    default: return TELK_FNMATCHFUNC_FAIL;
    }
}

// The entry is complete: keep it in the list when its name matches.
void complete(ListParser* p)
{
    FileInfo* f = p->entry;
    size_t len = 0;
    char* text = p->buf.take(&len);
    if (!text) {
        fail(p, TELKE_OUT_OF_MEMORY);
        return;
    }
    f->info.b_data = text;
    f->info.b_size = len + 1;
    f->info.b_used = len + 1;
    auto at = [&](size_t off) { return off == NONE ? nullptr : text + off; };
    f->info.filename = at(p->filename);
    f->info.strings.time = at(p->time);
    f->info.strings.perm = at(p->perm);
    f->info.strings.user = at(p->user);
    f->info.strings.group = at(p->group);
    f->info.strings.target = at(p->target);
    p->entry = nullptr;
    p->buf.init(ENTRY_MAX);
    int m = match(p, f->info.filename);
    bool keep = m == TELK_FNMATCHFUNC_MATCH;
    if (keep && f->info.filetype == TELKFILETYPE_SYMLINK && f->info.strings.target &&
        std::strstr(f->info.strings.target, " -> "))
        keep = false;
    if (keep)
        p->wc->filelist.append(f, f->node);
    else
        Telk_fileinfo_free(f);
    if (m == TELK_FNMATCHFUNC_FAIL && p->error == TELKE_OK)
        p->error = TELKE_FTP_BAD_FILE_LIST;
}

// Ends the token at the current byte (which becomes the terminator).
void end_token(ListParser* p, size_t pos)
{
    p->buf.data()[pos] = 0;
}

void start_token(ListParser* p, size_t pos)
{
    p->item_offset = pos;
    p->item_length = 1;
}

// The blanks before a name: its first byte starts the token; a line end there breaks the format.
void name_prespace(ListParser* p, char c, size_t pos)
{
    if (is_blank(c))
        return;
    if (c == '\r' || c == '\n') {
        fail(p, TELKE_FTP_BAD_FILE_LIST);
        return;
    }
    start_token(p, pos);
    p->sub = Token;
}

// A text that runs to the end of the line (a name, a link target): at LF, or CR LF, it is recorded in
// *offset and the entry completes. eol is the sub-state that waits for the LF after a CR.
void line_text_byte(ListParser* p, char c, size_t pos, size_t start, size_t* offset, Sub eol)
{
    if (p->sub == eol) {
        if (c == '\n')
            complete(p);
        else
            fail(p, TELKE_FTP_BAD_FILE_LIST);
        return;
    }
    if (c != '\n' && c != '\r')
        return;
    end_token(p, pos);
    *offset = start;
    if (c == '\r')
        p->sub = eol;
    else
        complete(p);
}

void filename_byte(ListParser* p, char c, size_t pos)
{
    if (p->sub == PreSpace)
        name_prespace(p, c, pos);
    else
        line_text_byte(p, c, pos, p->item_offset, &p->filename, WindowsEol);
}

void symlink_byte(ListParser* p, char c, size_t pos)
{
    switch (p->sub) {
    case PreSpace: name_prespace(p, c, pos); return;
    case Token:
    case Arrow1:
    case Arrow2:
    case Arrow3:
        if (c == '\r' || c == '\n') {
            fail(p, TELKE_FTP_BAD_FILE_LIST);
            return;
        }
        if (p->sub == Arrow3 && c == ' ') {
            // " -> ": the name ends before the blank that began it.
            end_token(p, pos - 3);
            p->filename = p->item_offset;
            p->sub = TargetStart;
            return;
        }
        if (p->sub == Arrow1 && c == '-')
            p->sub = Arrow2;
        else if (p->sub == Arrow2 && c == '>')
            p->sub = Arrow3;
        else
            p->sub = c == ' ' ? Arrow1 : Token; // a broken arrow is part of the name
        return;
    case TargetStart:
        if (c == '\r' || c == '\n') {
            fail(p, TELKE_FTP_BAD_FILE_LIST);
            return;
        }
        p->item_offset = pos;
        p->sub = Target;
        return;
    case Target:
    case TargetEol: line_text_byte(p, c, pos, p->item_offset, &p->target, TargetEol); return;
    default: return;
    }
}

// A field of exactly width bytes from set, then a blank. True at that blank; false while the field is
// being read or when a byte broke it (then the error is recorded).
bool fixed_field(ListParser* p, char c, size_t width, char const* set)
{
    if (p->item_length < width) {
        if (!c || !std::strchr(set, c))
            fail(p, TELKE_FTP_BAD_FILE_LIST);
        else
            ++p->item_length;
        return false;
    }
    if (c != ' ') {
        fail(p, TELKE_FTP_BAD_FILE_LIST);
        return false;
    }
    return true;
}

// A number token of digits ended by a blank; false (and an error) for anything else.
bool number_byte(ListParser* p, char c, size_t pos, bool* ended)
{
    *ended = false;
    if (p->sub == PreSpace) {
        if (is_blank(c))
            return true;
        if (!is_digit(c))
            return false;
        start_token(p, pos);
        p->sub = Token;
        return true;
    }
    if (is_digit(c)) {
        ++p->item_length;
        return true;
    }
    if (c != ' ')
        return false;
    end_token(p, pos);
    *ended = true;
    return true;
}

// The value of a digit token; false when it does not fit.
bool token_value(ListParser* p, long long* out)
{
    char const* s = p->buf.c_str() + p->item_offset;
    long long v = 0;
    for (; *s; ++s) {
        if (v > (LLONG_MAX - 9) / 10)
            return false;
        v = v * 10 + (*s - '0');
    }
    *out = v;
    return true;
}

void unix_byte(ListParser* p, char c, size_t pos)
{
    FileInfo* f = p->entry;
    bool ended = false;
    switch (p->state) {
    case TotalSize:
        if (p->sub == PreSpace) {
            if (c != 't') {
                // No total line: this byte starts the first entry.
                p->buf.reset();
                if (p->buf.add(&c, 1) != TELKE_OK) {
                    fail(p, TELKE_OUT_OF_MEMORY);
                    return;
                }
                p->state = FileType;
                unix_byte(p, c, 0);
                return;
            }
            p->sub = Token;
            return;
        }
        if (c == '\n') {
            size_t end = pos;
            if (end && p->buf.c_str()[end - 1] == '\r')
                --end;
            char const* line = p->buf.c_str();
            bool ok = end > 6 && !std::strncmp(line, "total ", 6);
            for (size_t i = 6; ok && i < end; ++i)
                ok = is_blank(line[i]) || is_digit(line[i]);
            if (!ok) {
                fail(p, TELKE_FTP_BAD_FILE_LIST);
                return;
            }
            p->buf.reset();
            p->state = FileType;
            p->sub = PreSpace;
        }
        return;
    case FileType:
        switch (c) {
        case '-': f->info.filetype = TELKFILETYPE_FILE; break;
        case 'd': f->info.filetype = TELKFILETYPE_DIRECTORY; break;
        case 'l': f->info.filetype = TELKFILETYPE_SYMLINK; break;
        case 'b': f->info.filetype = TELKFILETYPE_DEVICE_BLOCK; break;
        case 'c': f->info.filetype = TELKFILETYPE_DEVICE_CHAR; break;
        case 'p': f->info.filetype = TELKFILETYPE_NAMEDPIPE; break;
        case 's': f->info.filetype = TELKFILETYPE_SOCKET; break;
        case 'D': f->info.filetype = TELKFILETYPE_DOOR; break;
        default: fail(p, TELKE_FTP_BAD_FILE_LIST); return;
        }
        p->item_offset = 1;
        p->item_length = 0;
        p->state = Permission;
        return;
    case Permission:
        if (!fixed_field(p, c, 9, "rwx-tTsS"))
            return;
        end_token(p, pos);
        if (int perm = permission_bits(p->buf.c_str() + 1); perm >= 0) {
            f->info.perm = unsigned(perm);
            f->info.flags |= TELKFINFOFLAG_KNOWN_PERM;
            p->perm = 1;
        } else {
            fail(p, TELKE_FTP_BAD_FILE_LIST);
            return;
        }
        p->state = HardLinks;
        p->sub = PreSpace;
        return;
    case HardLinks:
        if (!number_byte(p, c, pos, &ended)) {
            fail(p, TELKE_FTP_BAD_FILE_LIST);
            return;
        }
        if (ended) {
            long long v = 0;
            if (token_value(p, &v) && v <= 2147483647) {
                f->info.hardlinks = long(v);
                f->info.flags |= TELKFINFOFLAG_KNOWN_HLINKCOUNT;
            }
            p->state = User;
            p->sub = PreSpace;
        }
        return;
    case User:
    case Group:
        if (p->sub == PreSpace) {
            if (!is_blank(c)) {
                start_token(p, pos);
                p->sub = Token;
            }
            return;
        }
        if (c == ' ') {
            end_token(p, pos);
            (p->state == User ? p->user : p->group) = p->item_offset;
            p->state = p->state == User ? Group : Size;
            p->sub = PreSpace;
        }
        return;
    case Size:
        if (!number_byte(p, c, pos, &ended)) {
            fail(p, TELKE_FTP_BAD_FILE_LIST);
            return;
        }
        if (ended) {
            long long v = 0;
            if (token_value(p, &v) && v != LLONG_MAX) {
                f->info.size = v;
                f->info.flags |= TELKFINFOFLAG_KNOWN_SIZE;
            }
            p->state = Time;
            p->sub = PreSpace;
        }
        return;
    case Time:
        switch (p->sub) {
        case PreSpace:
        case PreSpace2:
        case PreSpace3:
            if (is_blank(c))
                return;
            if (!is_alnum(c)) {
                fail(p, TELKE_FTP_BAD_FILE_LIST);
                return;
            }
            if (p->sub == PreSpace)
                p->time = pos;
            p->sub = p->sub == PreSpace ? Part1 : p->sub == PreSpace2 ? Part2 : Part3;
            return;
        case Part1:
        case Part2:
        case Part3:
            if (c == ' ') {
                if (p->sub == Part3) {
                    end_token(p, pos);
                    p->state = f->info.filetype == TELKFILETYPE_SYMLINK ? Symlink : FileName;
                    p->sub = PreSpace;
                } else {
                    p->sub = p->sub == Part1 ? PreSpace2 : PreSpace3;
                }
                return;
            }
            if (!(is_alnum(c) || c == '.' || (p->sub == Part3 && c == ':')))
                fail(p, TELKE_FTP_BAD_FILE_LIST);
            return;
        default: return;
        }
    case FileName: filename_byte(p, c, pos); return;
    case Symlink: symlink_byte(p, c, pos); return;
    default: return;
    }
}

void nt_byte(ListParser* p, char c, size_t pos)
{
    FileInfo* f = p->entry;
    switch (p->state) {
    case NtDate:
        if (!fixed_field(p, c, 8, "0123456789-"))
            return;
        p->state = NtTime;
        p->sub = PreSpace;
        return;
    case NtTime:
        if (p->sub == PreSpace) {
            if (is_blank(c))
                return;
            p->sub = Token;
            return;
        }
        if (c == ' ') {
            end_token(p, pos);
            p->time = 0;
            p->state = NtDirOrSize;
            p->sub = PreSpace;
            return;
        }
        if (!std::strchr("APM0123456789:", c) || !c)
            fail(p, TELKE_FTP_BAD_FILE_LIST);
        return;
    case NtDirOrSize:
        if (p->sub == PreSpace) {
            if (is_blank(c))
                return;
            start_token(p, pos);
            p->sub = Token;
            return;
        }
        if (c != ' ')
            return;
        end_token(p, pos);
        if (!std::strcmp(p->buf.c_str() + p->item_offset, "<DIR>")) {
            f->info.filetype = TELKFILETYPE_DIRECTORY;
            f->info.size = 0;
        } else {
            long long v = 0;
            char const* s = p->buf.c_str() + p->item_offset;
            bool digits = *s != 0;
            for (char const* q = s; *q; ++q)
                digits = digits && is_digit(*q);
            if (!digits || !token_value(p, &v)) {
                fail(p, TELKE_FTP_BAD_FILE_LIST);
                return;
            }
            f->info.filetype = TELKFILETYPE_FILE;
            f->info.size = v;
        }
        f->info.flags |= TELKFINFOFLAG_KNOWN_SIZE;
        p->state = NtFileName;
        p->sub = PreSpace;
        return;
    case NtFileName: filename_byte(p, c, pos); return;
    default: return;
    }
}

} // namespace

ListParser* Telk_list_parser_create(Transfer* t, Wildcard* wc)
{
    ListParser* p = create<ListParser>();
    if (!p)
        return nullptr;
    p->t = t;
    p->wc = wc;
    p->os = Os::Unknown;
    p->at_start = true;
    p->error = TELKE_OK;
    reset_offsets(p);
    return p;
}

void Telk_list_parser_free(ListParser* p)
{
    if (!p)
        return;
    Telk_fileinfo_free(p->entry);
    destroy(p);
}

TELKcode Telk_list_parser_error(ListParser const* p)
{
    return p->error;
}

void Telk_list_parser_feed(ListParser* p, char const* bytes, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        if (p->error != TELKE_OK) {
            drop_entry(p);
            return;
        }
        char c = bytes[i];
        if (p->os == Os::Unknown) {
            p->os = is_digit(c) ? Os::Nt : Os::Unix;
            p->state = p->os == Os::Nt ? NtDate : TotalSize;
            p->sub = PreSpace;
        }
        if (!p->entry) {
            p->entry = Telk_fileinfo_alloc();
            if (!p->entry) {
                fail(p, TELKE_OUT_OF_MEMORY);
                continue;
            }
            p->buf.reset();
            reset_offsets(p);
            if (!p->at_start) {
                p->state = p->os == Os::Nt ? NtDate : FileType;
                p->sub = PreSpace;
            }
        }
        p->at_start = false;
        if (p->buf.add(&c, 1) != TELKE_OK) {
            fail(p, TELKE_OUT_OF_MEMORY);
            continue;
        }
        size_t pos = p->buf.length() - 1;
        if (p->os == Os::Nt)
            nt_byte(p, c, pos);
        else
            unix_byte(p, c, pos);
    }
}

namespace {

// The FTP side of a wildcard transfer: the parser, and the write callback the listing pass replaced.
struct FtpWildcard {
    ListParser* parser;
    telk_write_callback fwrite_backup;
    void* out_backup;
    bool file_active; // a download pass of one file is running
};

FtpWildcard* ftp_record(Transfer* t)
{
    return t->wildcard ? static_cast<FtpWildcard*>(t->wildcard->protdata) : nullptr;
}

void ftp_record_release(void* data)
{
    FtpWildcard* w = static_cast<FtpWildcard*>(data);
    Telk_list_parser_free(w->parser);
    destroy(w);
}

void restore_writer(Transfer* t, FtpWildcard* w)
{
    if (w->fwrite_backup) {
        t->set.fwrite_func = w->fwrite_backup;
        t->set.out = w->out_backup;
        w->fwrite_backup = nullptr;
        w->out_backup = nullptr;
    }
}

void remove_first(Wildcard* wc)
{
    if (ListNode* n = wc->filelist.head())
        LinkedList::remove(*n, nullptr);
}

// INIT: the pattern is cut off the path, and the listing pass of the directory is prepared.
TELKcode wildcard_init(Transfer* t, Wildcard* wc, char const* url_path, char** path)
{
    char const* slash = std::strrchr(url_path, '/');
    char const* pattern = slash ? slash + 1 : url_path;
    size_t dirlen = size_t(pattern - url_path);
    *path = static_cast<char*>(tmemdup0(url_path, std::strlen(url_path)));
    if (!*path)
        return TELKE_OUT_OF_MEMORY;
    if (!*pattern) {
        wc->state = WildcardPhase::Clean; // an ordinary listing
        return TELKE_OK;
    }
    (*path)[dirlen] = 0;
    TELKcode rc = url_decode(pattern, 0, &wc->pattern, nullptr, DECODE_REJECT_CONTROL);
    FtpWildcard* w = rc == TELKE_OK ? create<FtpWildcard>() : nullptr;
    if (rc == TELKE_OK && !w)
        rc = TELKE_OUT_OF_MEMORY;
    if (w) {
        w->parser = Telk_list_parser_create(t, wc);
        wc->path = static_cast<char*>(tmemdup0(url_path, dirlen));
        if (!w->parser || !wc->path)
            rc = TELKE_OUT_OF_MEMORY;
    }
    if (rc != TELKE_OK) {
        if (w)
            ftp_record_release(w);
        tfree_and_null(wc->pattern);
        tfree_and_null(wc->path);
        tfree_and_null(*path);
        wc->state = WildcardPhase::Error;
        return rc;
    }
    wc->protdata = w;
    wc->protdata_release = ftp_record_release;
    if (t->set.ftp_filemethod == TELKFTPMETHOD_NOCWD)
        t->set.ftp_filemethod = TELKFTPMETHOD_MULTICWD;
    w->fwrite_backup = t->set.fwrite_func;
    w->out_backup = t->set.out;
    t->set.fwrite_func = Telk_list_parser_write;
    t->set.out = t;
    Telk_infof(t, "Wildcard - Parsing started");
    wc->state = WildcardPhase::Matching;
    return TELKE_OK;
}

} // namespace

size_t Telk_list_parser_write(char* buf, size_t size, size_t n, void* transfer)
{
    FtpWildcard* w = ftp_record(static_cast<Transfer*>(transfer));
    if (w && w->parser)
        Telk_list_parser_feed(w->parser, buf, size * n);
    return size * n;
}

TELKcode Telk_ftp_wildcard_step(Transfer* t, char const* url_path, char** path, int64_t* known_size,
                                WildcardStep* out)
{
    Wildcard* wc = t->wildcard;
    *path = nullptr;
    *known_size = -1;
    *out = WildcardStep::Proceed;
    for (;;) {
        FtpWildcard* w = ftp_record(t);
        switch (wc->state) {
        case WildcardPhase::Init: return wildcard_init(t, wc, url_path, path);
        case WildcardPhase::Matching:
            restore_writer(t, w);
            wc->state = WildcardPhase::Downloading;
            if (Telk_list_parser_error(w->parser) != TELKE_OK) {
                wc->state = WildcardPhase::Clean;
                continue;
            }
            if (!wc->filelist.size()) {
                wc->state = WildcardPhase::Clean;
                return TELKE_REMOTE_FILE_NOT_FOUND;
            }
            continue;
        case WildcardPhase::Downloading: {
            FileInfo* f = static_cast<FileInfo*>(wc->filelist.head()->payload());
            Telk_infof(t, "Wildcard - START of \"%s\"", f->info.filename);
            if (t->set.chunk_bgn) {
                long r;
                {
                    ClientCallbackScope scope(t);
                    r = t->set.chunk_bgn(&f->info, t->set.wildcardptr, int(wc->filelist.size()));
                }
                if (r == TELK_CHUNK_BGN_FUNC_SKIP) {
                    Telk_infof(t, "Wildcard - \"%s\" skipped by user", f->info.filename);
                    wc->state = WildcardPhase::Skip;
                    continue;
                }
                if (r == TELK_CHUNK_BGN_FUNC_FAIL)
                    return TELKE_CHUNK_FAILED;
            }
            if (f->info.filetype != TELKFILETYPE_FILE) {
                wc->state = WildcardPhase::Skip;
                continue;
            }
            if (f->info.flags & TELKFINFOFLAG_KNOWN_SIZE)
                *known_size = f->info.size;
            // The listed name is taken literally: encoded, it cannot be read as escapes or a path.
            char* name = url_escape(f->info.filename, 0);
            if (!name)
                return TELKE_OUT_OF_MEMORY;
            DynBuf joined(PATH_JOIN_MAX);
            TELKcode rc = joined.add_strings({wc->path, name});
            tfree(name);
            TELK_TRY(rc);
            size_t len = 0;
            *path = joined.take(&len);
            if (!*path)
                return TELKE_OUT_OF_MEMORY;
            remove_first(wc);
            if (!wc->filelist.size())
                wc->state = WildcardPhase::Clean;
            w->file_active = true;
            return TELKE_OK;
        }
        case WildcardPhase::Skip:
            if (t->set.chunk_end) {
                ClientCallbackScope scope(t);
                (void)t->set.chunk_end(t->set.wildcardptr);
            }
            remove_first(wc);
            wc->state = wc->filelist.size() ? WildcardPhase::Downloading : WildcardPhase::Clean;
            continue;
        case WildcardPhase::Clean: {
            TELKcode rc = w ? Telk_list_parser_error(w->parser) : TELKE_OK;
            wc->state = rc != TELKE_OK ? WildcardPhase::Error : WildcardPhase::Done;
            if (rc != TELKE_OK)
                return rc;
            continue;
        }
        case WildcardPhase::Clear:
        case WildcardPhase::Error:
        case WildcardPhase::Done:
            if (w)
                restore_writer(t, w);
            if (wc->protdata && wc->protdata_release)
                wc->protdata_release(wc->protdata);
            wc->protdata = nullptr;
            wc->protdata_release = nullptr;
            *out = WildcardStep::NothingToDo;
            return TELKE_OK;
        }
    }
}

void Telk_ftp_wildcard_file_done(Transfer* t)
{
    FtpWildcard* w = ftp_record(t);
    if (!w || !w->file_active)
        return;
    w->file_active = false;
    if (t->set.chunk_end) {
        ClientCallbackScope scope(t);
        (void)t->set.chunk_end(t->set.wildcardptr);
    }
}

void Telk_ftp_wildcard_abandon(Transfer* t)
{
    if (FtpWildcard* w = ftp_record(t))
        restore_writer(t, w);
    if (t->wildcard)
        Telk_wildcard_clear(t->wildcard);
}

} // namespace telk
