// SPDX-License-Identifier: Apache-2.0
/* A wall clock set by the test for one program, put in with LD_PRELOAD:
 * time(), gettimeofday() and clock_gettime() of the realtime clocks read
 * the real clock plus MIRVAK_FAKE_CLOCK_OFFSET seconds. With
 * MIRVAK_FAKE_CLOCK_FOR=S the offset holds for the first S seconds of the
 * monotonic clock after the program started, and the real clock comes back
 * then. The monotonic clocks are never changed, so the program's waits and
 * time-outs are as they would be.
 *
 * The real clocks are read by system call: nothing here calls back into
 * what it replaces, and no symbol lookup is needed. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static long long offset_s;
static int bounded;
static struct timespec until;

static int real_clock(clockid_t id, struct timespec* ts) {
    return (int)syscall(SYS_clock_gettime, id, ts);
}

__attribute__((constructor)) static void read_settings(void) {
    const char* offset = getenv("MIRVAK_FAKE_CLOCK_OFFSET");
    const char* seconds = getenv("MIRVAK_FAKE_CLOCK_FOR");
    if (offset != NULL) offset_s = strtoll(offset, NULL, 10);
    if (seconds != NULL && real_clock(CLOCK_MONOTONIC, &until) == 0) {
        until.tv_sec += (time_t)strtoll(seconds, NULL, 10);
        bounded = 1;
    }
}

static long long offset_now(void) {
    if (!bounded) return offset_s;
    struct timespec m;
    if (real_clock(CLOCK_MONOTONIC, &m) != 0) return offset_s;
    const int before = m.tv_sec < until.tv_sec ||
                       (m.tv_sec == until.tv_sec && m.tv_nsec < until.tv_nsec);
    return before ? offset_s : 0;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
    const int r = real_clock(id, ts);
    if (r == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE))
        ts->tv_sec += (time_t)offset_now();
    return r;
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
    (void)tz;
    struct timespec ts;
    const int r = clock_gettime(CLOCK_REALTIME, &ts);
    if (r == 0) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = (suseconds_t)(ts.tv_nsec / 1000);
    }
    return r;
}

time_t time(time_t* out) {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return (time_t)-1;
    if (out != NULL) *out = ts.tv_sec;
    return ts.tv_sec;
}
