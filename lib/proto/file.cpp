#include "proto/file.h"

#include "conn/cfilters.h"
#include "conn/connection.h"
#include "easy/strerror.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/creader.h"
#include "engine/cwriter.h"
#include "engine/multi.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/transfer.h"
#include "url/urlapi.h"
#include "util/alloc.h"
#include "util/escape.h"
#include "util/mprintf.h"
#include "util/strparse.h"
#include "util/timeval.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace telk {

namespace {

struct FileState {
    char* path; // the percent-decoded local path (owned)
    int fd;     // the descriptor opened at connect, -1 when closed
};

FileState* state_of(Transfer* t)
{
    return static_cast<FileState*>(t->req.proto);
}

void state_release(void* p)
{
    FileState* fs = static_cast<FileState*>(p);
    if (fs->fd != -1)
        close(fs->fd);
    tfree(fs->path);
    tfree(fs);
}

// The path of the current URL as it stands there (still percent-encoded); released with tfree.
TELKcode url_path(Transfer* t, char** path)
{
    *path = nullptr;
    UrlRecord* u = create<UrlRecord>();
    if (!u)
        return TELKE_OUT_OF_MEMORY;
    TELKUcode uc = Telk_url_set(u, TELKUPART_URL, t->change.url, 0);
    if (uc == TELKUE_OK)
        uc = Telk_url_get(u, TELKUPART_PATH, path, 0);
    destroy(u);
    if (uc == TELKUE_OUT_OF_MEMORY)
        return TELKE_OUT_OF_MEMORY;
    return uc == TELKUE_OK ? TELKE_OK : TELKE_URL_MALFORMAT;
}

// True when path has a ".." segment. Removing the dot segments from the URL left none, so one here
// was made by decoding an encoded '/' ("..%2f"): the system would resolve it, and the path would
// leave the directory the URL names.
bool has_dotdot_segment(char const* path)
{
    for (char const* p = strchr(path, '/'); p; p = strchr(p, '/')) {
        ++p;
        if (p[0] == '.' && p[1] == '.' && (p[2] == '/' || p[2] == '\0'))
            return true;
    }
    return false;
}

// Opens without blocking: a FIFO without a writer, or a device, must not hold the caller's thread.
// Regular files go back to blocking I/O; the others stay non-blocking, and reading or writing them
// waits through wait_ready.
int open_nonblocking(char const* path, int flags, mode_t mode)
{
    int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd == -1)
        return -1;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        int fl = fcntl(fd, F_GETFL);
        if (fl != -1)
            (void)fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    return fd;
}

char const* const kWeekday[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
char const* const kMonth[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

TELKcode write_header(Transfer* t, char const* line)
{
    return Telk_client_write(t, WRITE_HEADER, line, strlen(line));
}

// The HTTP-like header lines of a download.
TELKcode write_headers(Transfer* t, struct stat const& st)
{
    char line[128];
    if (S_ISREG(st.st_mode)) {
        Telk_msnprintf(line, sizeof(line), "Content-Length: %lld\r\n", static_cast<long long>(st.st_size));
        TELK_TRY(write_header(t, line));
        TELK_TRY(write_header(t, "Accept-ranges: bytes\r\n"));
    }
    time_t mtime = st.st_mtime;
    struct tm tm;
    if (!gmtime_r(&mtime, &tm))
        return TELKE_BAD_FUNCTION_ARGUMENT;
    Telk_msnprintf(line, sizeof(line), "Last-Modified: %s, %02d %s %4d %02d:%02d:%02d GMT\r\n",
                   kWeekday[tm.tm_wday % 7], tm.tm_mday, kMonth[tm.tm_mon % 12], tm.tm_year + 1900,
                   tm.tm_hour, tm.tm_min, tm.tm_sec);
    TELK_TRY(write_header(t, line));
    return write_header(t, "\r\n");
}

TELKcode progress_step(Transfer* t)
{
    TELK_TRY(Telk_pgrs_update(t));
    return Telk_pgrs_speedcheck(t, Telk_now());
}

// Waits until fd, a pipe or device left non-blocking, is ready for events. The wait goes in steps of
// at most a second, so that the progress callback, the low-speed check and the transfer's time-out
// still apply while the other end is slow.
TELKcode wait_ready(Transfer* t, int fd, short events)
{
    for (;;) {
        TimePoint now = Telk_now();
        int64_t left = Telk_timeleft(t, &now, false);
        if (left < 0) {
            Telk_failf(t, "Operation timed out after %lld milliseconds with %lld bytes received",
                       static_cast<long long>(Telk_timediff_ms(now, t->req.start)),
                       static_cast<long long>(t->req.bytecount));
            return TELKE_OPERATION_TIMEDOUT;
        }
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, left > 0 && left < 1000 ? static_cast<int>(left) : 1000);
        if (r > 0)
            return TELKE_OK;
        if (r < 0 && errno != EINTR)
            return events == POLLIN ? TELKE_READ_ERROR : TELKE_SEND_ERROR;
        TELK_TRY(progress_step(t));
    }
}

bool would_block(ssize_t n)
{
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

// Writes all of data to fd, the file at path; a pipe with a slow reader is waited for.
TELKcode write_all(Transfer* t, int fd, char const* path, char const* data, size_t len)
{
    while (len) {
        ssize_t w = write(fd, data, len);
        if (would_block(w)) {
            TELK_TRY(wait_ready(t, fd, POLLOUT));
            continue;
        }
        // A regular file takes all or reports why not (a full disk) on the next write.
        if (w <= 0) {
            char why[128];
            Telk_failf(t, "cannot write %s: %s", path,
                       w < 0 ? Telk_os_error_text(errno, why, sizeof(why)) : "no progress");
            return TELKE_SEND_ERROR;
        }
        data += w;
        len -= static_cast<size_t>(w);
    }
    return TELKE_OK;
}

TELKcode upload(Transfer* t, FileState* fs)
{
    char const* slash = strrchr(fs->path, '/');
    if (!slash || !slash[1])
        return TELKE_FILE_COULDNT_READ_FILE;
    // The descriptor opened for reading at connect must not count as the reader of a pipe: the
    // upload would go into it and be lost, reported as sent.
    if (fs->fd != -1) {
        close(fs->fd);
        fs->fd = -1;
    }
    int64_t resume = t->req.resume_from;
    int flags = O_WRONLY | O_CREAT | (resume ? O_APPEND : O_TRUNC);
    int fd = open_nonblocking(fs->path, flags, static_cast<mode_t>(t->set.new_file_perms));
    if (fd == -1) {
        Telk_failf(t, "cannot open %s for writing", fs->path);
        return TELKE_WRITE_ERROR;
    }
    if (t->infile_size != -1)
        Telk_pgrs_set_upload_size(t, t->infile_size);
    if (resume < 0) {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            close(fd);
            Telk_failf(t, "cannot get the size of %s", fs->path);
            return TELKE_WRITE_ERROR;
        }
        resume = st.st_size;
    }
    char* buf = nullptr;
    size_t bufsize = 0;
    TELKcode rc = Telk_multi_xfer_ulbuf_borrow(t, &buf, &bufsize);
    if (rc != TELKE_OK) {
        close(fd);
        return rc;
    }
    int64_t sent = 0;
    for (;;) {
        size_t nread = 0;
        bool eos = false;
        rc = Telk_client_read(t, buf, bufsize, &nread, &eos);
        if (rc != TELKE_OK || (nread == 0 && !eos) || (nread == 0 && eos))
            break;
        char const* data = buf;
        if (resume > 0) {
            size_t skip = static_cast<uint64_t>(resume) < nread ? static_cast<size_t>(resume) : nread;
            data += skip;
            nread -= skip;
            resume -= static_cast<int64_t>(skip);
        }
        if (nread) {
            rc = write_all(t, fd, fs->path, data, nread);
            if (rc != TELKE_OK)
                break;
            sent += static_cast<int64_t>(nread);
        }
        rc = Telk_pgrs_set_upload_counter(t, sent);
        if (rc == TELKE_OK)
            rc = Telk_pgrs_update(t);
        if (rc != TELKE_OK)
            break;
        rc = Telk_pgrs_speedcheck(t, Telk_now());
        if (rc != TELKE_OK || eos)
            break;
    }
    if (rc == TELKE_OK)
        rc = Telk_pgrs_update(t);
    // A failure the file system reports only when the file is closed (a full disk, an I/O error on
    // write-back) is still a failed upload.
    if (close(fd) != 0 && rc == TELKE_OK) {
        Telk_failf(t, "cannot write %s", fs->path);
        rc = TELKE_WRITE_ERROR;
    }
    Telk_multi_xfer_ulbuf_release(t, buf);
    return rc;
}

TELKcode list_directory(Transfer* t, FileState* fs)
{
    DIR* dir = opendir(fs->path);
    if (!dir)
        return TELKE_READ_ERROR;
    TELKcode rc = TELKE_OK;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        rc = Telk_client_write(t, WRITE_BODY, entry->d_name, strlen(entry->d_name));
        if (rc == TELKE_OK)
            rc = Telk_client_write(t, WRITE_BODY, "\n", 1);
        if (rc != TELKE_OK)
            break;
    }
    closedir(dir);
    if (rc == TELKE_OK)
        rc = Telk_pgrs_update(t);
    return rc;
}

TELKcode read_file(Transfer* t, FileState* fs, int64_t amount)
{
    char* buf = nullptr;
    size_t bufsize = 0;
    TELK_TRY(Telk_multi_xfer_buf_borrow(t, &buf, &bufsize));
    TELKcode rc = TELKE_OK;
    for (;;) {
        size_t want = bufsize - 1;
        if (amount >= 0) {
            if (amount == 0)
                break;
            if (static_cast<uint64_t>(amount) < want)
                want = static_cast<size_t>(amount);
        }
        ssize_t n = read(fs->fd, buf, want);
        if (would_block(n)) {
            // A pipe whose writer has more to come: end of file is when the writer closes.
            rc = wait_ready(t, fs->fd, POLLIN);
            if (rc != TELKE_OK)
                break;
            continue;
        }
        if (n == 0)
            break;
        if (n < 0) {
            // Ending here as at the end of the file would hand over a cut-off file as complete.
            char why[128];
            Telk_failf(t, "cannot read %s: %s", fs->path, Telk_os_error_text(errno, why, sizeof(why)));
            rc = TELKE_READ_ERROR;
            break;
        }
        buf[n] = 0;
        rc = Telk_client_write(t, WRITE_BODY, buf, static_cast<size_t>(n));
        if (rc == TELKE_OK)
            rc = progress_step(t);
        if (rc != TELKE_OK)
            break;
        if (amount > 0)
            amount -= n;
    }
    if (rc == TELKE_OK)
        rc = Telk_pgrs_update(t);
    Telk_multi_xfer_buf_release(t, buf);
    return rc;
}

TELKcode download(Transfer* t, FileState* fs)
{
    struct stat st;
    bool fstated = fstat(fs->fd, &st) == 0;
    int64_t expected = -1;
    bool directory = false;
    if (fstated) {
        directory = S_ISDIR(st.st_mode);
        // A FIFO or device has no size to go by: it is read until it has nothing more.
        if (S_ISREG(st.st_mode))
            expected = st.st_size;
        t->info.filetime = static_cast<int64_t>(st.st_mtime);
        if (!t->req.use_range && t->set.timecondition && !Telk_meets_timecondition(t, t->info.filetime))
            return TELKE_OK;
        TELK_TRY(write_headers(t, st));
        Telk_pgrs_set_download_size(t, expected);
        if (t->req.no_body)
            return TELKE_OK;
    }
    int64_t resume = t->req.resume_from;
    if (t->req.use_range) {
        int64_t max_download = -1;
        TELK_TRY(Telk_file_parse_range(t->set.str[STRING_RANGE], &resume, &max_download));
        if (max_download > 0)
            t->req.max_download = max_download;
    }
    if (resume < 0) {
        if (!fstated) {
            Telk_failf(t, "cannot get the size of file.");
            return TELKE_READ_ERROR;
        }
        // A pipe, device or directory has no end to count back from: the seek below refuses it.
        if (expected >= 0) {
            resume += expected;
            if (resume < 0)
                resume = 0;
        }
    }
    if (resume > 0) {
        if (expected >= 0 && resume > expected) {
            Telk_failf(t, "failed to resume file:// transfer");
            return TELKE_BAD_DOWNLOAD_RESUME;
        }
        if (expected >= 0)
            expected -= resume;
    }
    int64_t amount = t->req.max_download > 0 ? t->req.max_download : expected;
    if (fstated && amount > 0)
        Telk_pgrs_set_download_size(t, amount);
    if (resume != 0) {
        if (directory)
            return TELKE_BAD_DOWNLOAD_RESUME;
        if (resume < 0 || lseek(fs->fd, static_cast<off_t>(resume), SEEK_SET) != static_cast<off_t>(resume))
            return TELKE_BAD_DOWNLOAD_RESUME;
    }
    if (directory)
        return list_directory(t, fs);
    return read_file(t, fs, amount);
}

} // namespace

TELKcode Telk_file_parse_range(char const* range, int64_t* resume_from, int64_t* max_download)
{
    *max_download = -1;
    char const* p = range ? range : "";
    int64_t from = 0;
    int64_t to = 0;
    if (parse_number_after_blanks(&p, &from) == PARSE_OK) {
        skip_blanks(&p);
        if (*p != '-')
            return TELKE_RANGE_ERROR;
        ++p;
        skip_blanks(&p);
        bool has_end = *p >= '0' && *p <= '9';
        ParseResult end = parse_number(&p, &to, INT64_MAX);
        if (has_end && end != PARSE_OK)
            return TELKE_RANGE_ERROR;
        if (has_end) {
            if (to < from)
                return TELKE_RANGE_ERROR;
            *resume_from = from;
            // 0-(2^63-1) is 2^63 bytes, one more than fits: such a range means "to the end".
            *max_download = to - from == INT64_MAX ? INT64_MAX : to - from + 1;
            return TELKE_OK;
        }
        *resume_from = from;
        return TELKE_OK;
    }
    skip_blanks(&p);
    if (*p != '-')
        return TELKE_RANGE_ERROR;
    ++p;
    int64_t n = 0;
    if (parse_number_after_blanks(&p, &n) != PARSE_OK || n == 0)
        return TELKE_RANGE_ERROR;
    *resume_from = -n;
    *max_download = n;
    return TELKE_OK;
}

namespace {

TELKcode Telk_file_setup_connection(Transfer* t, Connection*)
{
    Telk_req_proto_release(t);
    FileState* fs = static_cast<FileState*>(tcalloc(1, sizeof(FileState)));
    if (!fs)
        return TELKE_OUT_OF_MEMORY;
    fs->fd = -1;
    t->req.proto = fs;
    t->req.proto_release = state_release;
    return TELKE_OK;
}

TELKcode Telk_file_connect(Transfer* t, bool* done)
{
    *done = true;
    FileState* fs = state_of(t);
    if (!fs)
        return TELKE_FAILED_INIT;
    if (fs->path)
        return TELKE_OK;
    char* raw = nullptr;
    TELK_TRY(url_path(t, &raw));
    char* path = nullptr;
    TELKcode rc = url_decode(raw, 0, &path, nullptr, DECODE_REJECT_ZERO);
    if (rc != TELKE_OK) {
        tfree(raw);
        return rc;
    }
    if (has_dotdot_segment(path)) {
        Telk_failf(t, "Refusing file path %s: an encoded '/' makes a '..' segment", raw);
        tfree(path);
        tfree(raw);
        return TELKE_URL_MALFORMAT;
    }
    fs->path = path;
    fs->fd = open_nonblocking(path, O_RDONLY, 0);
    if (!t->state.upload && fs->fd == -1) {
        Telk_failf(t, "Couldn't open file %s", raw);
        tfree(raw);
        Telk_req_proto_release(t);
        return TELKE_FILE_COULDNT_READ_FILE;
    }
    tfree(raw);
    return TELKE_OK;
}

TELKcode Telk_file_do(Transfer* t, bool* done)
{
    *done = true;
    FileState* fs = state_of(t);
    if (!fs || !fs->path)
        return TELKE_FAILED_INIT;
    TELK_TRY(Telk_req_start(t));
    Telk_xfer_setup_nop(t);
    if (t->state.upload)
        return upload(t, fs);
    return download(t, fs);
}

TELKcode Telk_file_done(Transfer* t, TELKcode status, bool)
{
    Telk_req_proto_release(t);
    return status;
}

TELKcode Telk_file_disconnect(Transfer* t, Connection*, bool)
{
    if (t)
        Telk_req_proto_release(t);
    return TELKE_OK;
}

} // namespace

// No network: the connect step is the handler's own; the transfer carries a local path, not a host.
constexpr uint32_t kFileFlags = PROTO_FLAG_NONETWORK | PROTO_FLAG_BIT6;
static_assert(kFileFlags == 0x50);

constexpr ProtocolHandler file_descriptor()
{
    ProtocolHandler h = Telk_protocol_descriptor("file", 0, PROTO_FILE, PROTO_FILE, kFileFlags);
    h.setup_connection = Telk_file_setup_connection;
    h.do_it = Telk_file_do;
    h.done = Telk_file_done;
    h.protocol_connect = Telk_file_connect;
    h.disconnect = Telk_file_disconnect;
    return h;
}

constinit ProtocolHandler const Telk_file_handler = file_descriptor();

} // namespace telk
