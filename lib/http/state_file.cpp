#include "http/state_file.h"

#include "util/alloc.h"
#include "util/mprintf.h"
#include "util/rand.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace telk {

namespace {

TELKcode save_replacing(Transfer* t, char const* target, mode_t mode, StateWriter write, void* arg)
{
    char const* slash = std::strrchr(target, '/');
    size_t dirlen = slash ? size_t(slash - target) + 1 : 0;
    char random[41];
    TELK_TRY(random_alnum_text(t, random, sizeof random));
    char* tmp = Telk_aprintf("%.*s%s.tmp", int(dirlen), target, random);
    if (!tmp)
        return TELKE_OUT_OF_MEMORY;
    TELKcode rc = TELKE_WRITE_ERROR;
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) {
        (void)fchmod(fd, mode); // the target's bits, whatever the umask
        FILE* f = fdopen(fd, "w");
        if (!f) {
            close(fd);
        } else {
            rc = write(f, arg);
            if (rc == TELKE_OK && (fflush(f) || fsync(fileno(f))))
                rc = TELKE_WRITE_ERROR;
            if (fclose(f) && rc == TELKE_OK)
                rc = TELKE_WRITE_ERROR;
            if (rc == TELKE_OK && rename(tmp, target))
                rc = TELKE_WRITE_ERROR;
        }
        if (rc != TELKE_OK)
            unlink(tmp);
    }
    tfree(tmp);
    return rc;
}

} // namespace

TELKcode Telk_state_file_save(Transfer* t, char const* file, StateWriter write, void* arg)
{
    if (!std::strcmp(file, "-")) {
        TELKcode rc = write(stdout, arg);
        return rc == TELKE_OK && fflush(stdout) ? TELKE_WRITE_ERROR : rc;
    }
    struct stat st;
    bool exists = stat(file, &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or a pipe: there is nothing to replace.
        FILE* f = fopen(file, "we");
        if (!f)
            return TELKE_WRITE_ERROR;
        TELKcode rc = write(f, arg);
        return fclose(f) && rc == TELKE_OK ? TELKE_WRITE_ERROR : rc;
    }
    mode_t mode = exists ? ((st.st_mode & 07777) | S_IRUSR | S_IWUSR) : 0600;
    return save_replacing(t, file, mode, write, arg);
}

} // namespace telk
