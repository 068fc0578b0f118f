/* measure: runs one benchmark client and reports what it cost.
 *
 *   measure OUTFILE SECONDS PROGRAM [ARG...]
 *
 * Starts PROGRAM, waits for it with wait4() and writes its wall time, user and system CPU time, peak
 * resident size and exit status to OUTFILE as one JSON object. It is a separate small process because a
 * child's peak resident size includes what its parent had mapped when it forked: measured straight from
 * the Python driver every client would show the driver's own size. A client still running after SECONDS
 * is killed. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static pid_t child;

static void on_alarm(int sig)
{
    (void)sig;
    kill(child, SIGKILL);
}

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char** argv)
{
    struct rusage ru;
    int status = 0;
    if (argc < 4) {
        fprintf(stderr, "usage: %s OUTFILE SECONDS PROGRAM [ARG...]\n", argv[0]);
        return 2;
    }
    FILE* out = fopen(argv[1], "w");
    if (!out)
        return 2;
    signal(SIGALRM, on_alarm);
    double start = now();
    child = fork();
    if (child < 0)
        return 2;
    if (child == 0) {
        execvp(argv[3], argv + 3);
        perror(argv[3]);
        _exit(127);
    }
    alarm((unsigned)atoi(argv[2]));
    while (wait4(child, &status, 0, &ru) < 0) {
        if (errno != EINTR)
            return 2;
    }
    double wall = now() - start;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    fprintf(out,
            "{\"wall_s\": %.6f, \"user_s\": %ld.%06ld, \"sys_s\": %ld.%06ld, \"maxrss_kib\": %ld, \"exit\": "
            "%d}\n",
            wall, (long)ru.ru_utime.tv_sec, (long)ru.ru_utime.tv_usec, (long)ru.ru_stime.tv_sec,
            (long)ru.ru_stime.tv_usec, ru.ru_maxrss, code);
    return fclose(out) == 0 ? 0 : 2;
}
