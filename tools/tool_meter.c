/* The progress bar of telk: one line redrawn in place with '\r', as wide as the terminal. It first
 * appears when a transfer has run for half a second (short transfers show nothing) and is redrawn at
 * most five times a second. */
#define _DEFAULT_SOURCE
#include "tool.h"

#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#define METER_FIRST_DRAW 0.5 /* seconds before the bar appears */
#define METER_INTERVAL 0.2   /* seconds between redraws */
#define METER_MAX_WIDTH 400

double tool_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int terminal_width(FILE* out)
{
    struct winsize ws;
    if (ioctl(fileno(out), TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20)
        return ws.ws_col < METER_MAX_WIDTH ? ws.ws_col : METER_MAX_WIDTH;
    return 80;
}

/* "512 B", "12.3 KiB", "4.5 MiB", ... */
static void human_size(char* buf, size_t size, double bytes)
{
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    int u = -1;
    if (bytes < 1024) {
        snprintf(buf, size, "%.0f B", bytes);
        return;
    }
    while (bytes >= 1024 && u < 4) {
        bytes /= 1024;
        ++u;
    }
    snprintf(buf, size, "%.1f %s", bytes, units[u]);
}

static void draw(struct meter* m, telk_off_t now, telk_off_t total, double t)
{
    char info[128], done[32], all[32], speed[32];
    char line[METER_MAX_WIDTH + 1];
    double elapsed = t - m->start;
    int width = terminal_width(m->out) - 1; /* the last column would wrap on some terminals */
    int bar;

    human_size(done, sizeof done, (double)now);
    human_size(speed, sizeof speed, elapsed > 0 ? (double)now / elapsed : 0);
    if (total > 0) {
        double fraction = now >= total ? 1.0 : (double)now / (double)total;
        human_size(all, sizeof all, (double)total);
        snprintf(info, sizeof info, " %5.1f%%  %s / %s  %s/s", fraction * 100, done, all, speed);
        bar = width - (int)strlen(info) - 2;
        if (bar >= 10) {
            int filled = (int)(fraction * bar);
            line[0] = '[';
            memset(line + 1, '#', (size_t)filled);
            memset(line + 1 + filled, '-', (size_t)(bar - filled));
            line[1 + bar] = ']';
            line[2 + bar] = 0;
        } else {
            line[0] = 0;
        }
    } else {
        /* The size is unknown: no bar, the count and the speed only. */
        snprintf(info, sizeof info, " %s  %s/s", done, speed);
        line[0] = 0;
    }
    fprintf(m->out, "\r%s%-*s", line, width - (int)strlen(line), info);
    fflush(m->out);
}

void meter_begin(struct meter* m, int enabled, FILE* out)
{
    m->enabled = enabled;
    m->shown = 0;
    m->start = tool_now();
    m->last_draw = 0;
    m->out = out;
}

int meter_due(const struct meter* m)
{
    double t;
    if (!m->enabled)
        return 0;
    t = tool_now();
    return m->shown ? t - m->last_draw >= METER_INTERVAL : t - m->start >= METER_FIRST_DRAW;
}

void meter_update(struct meter* m, telk_off_t now, telk_off_t total)
{
    double t;
    if (!meter_due(m))
        return;
    t = tool_now();
    draw(m, now, total, t);
    m->shown = 1;
    m->last_draw = t;
}

void meter_end(struct meter* m, telk_off_t now, telk_off_t total)
{
    if (!m->shown)
        return;
    draw(m, now, total, tool_now());
    fputc('\n', m->out);
    fflush(m->out);
    m->shown = 0;
}
