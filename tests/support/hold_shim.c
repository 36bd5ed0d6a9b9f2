/* Preloaded into a child of a test that must see where a helper thread is, without sleeping on
   it. Sleeps unless VANTRELL_SHIM_HOLD=1; the test then drives it through the vantrell_hold_*
   functions below, which it looks up with dlsym (support/shim_child.hpp).

   Held call: once armed with a name ("pread", "fsync", "sync_file_range" or "digest", the
   latter being OpenSSL's EVP_DigestUpdate), the next such call of any thread waits before it
   runs, until that thread is joined or the test lets it go. An owner that waits for its thread
   therefore gets the call released by its own join; one that returns without joining leaves it
   held, which the test can see.

   Parked reader: every pread is counted, and when the thread that made the last one waits on a
   condition variable, the count is noted; a test can wait until the reader has parked after a
   number of reads, that is, until it has read everything it was going to read, or has read
   more than that.

   No wait here lasts for ever: a regression that never makes the awaited call would otherwise
   hang the test run. The test's waits report a time limit that passed, and a held call that is
   never let go ends the process with a message. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

typedef ssize_t (*pread_fn)(int, void*, size_t, off_t);
typedef int (*fsync_fn)(int);
typedef int (*sync_range_fn)(int, off_t, off_t, unsigned int);
typedef int (*digest_update_fn)(void*, const void*, size_t);
typedef int (*join_fn)(pthread_t, void**);
typedef int (*cond_wait_fn)(pthread_cond_t*, pthread_mutex_t*);

enum { kIdle, kArmed, kHeld, kReleased, kReturned };
enum { kPread, kFsync, kSyncRange, kDigest, kCalls };
static const char* const kNames[kCalls] = {"pread", "fsync", "sync_file_range", "digest"};

static int enabled;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int hold_state = kIdle;
static int armed_call = -1;
static pthread_t holder;
static unsigned long calls[kCalls];
static pthread_t reader;
static int have_reader;
static unsigned long parked_after;

static cond_wait_fn real_cond_wait;
static join_fn real_join;

static void* next_symbol(const char* name) {
    void* at = dlsym(RTLD_NEXT, name);
    if (!at) abort();
    return at;
}

__attribute__((constructor)) static void start(void) {
    const char* value = getenv("VANTRELL_SHIM_HOLD");
    enabled = value && strcmp(value, "1") == 0;
    /* The next one in line, which may be a sanitizer's that must see every wait. */
    *(void**)&real_cond_wait = next_symbol("pthread_cond_wait");
    *(void**)&real_join = next_symbol("pthread_join");
}

/* Far longer than any step a test waits for takes, even under a sanitizer on a busy machine. */
enum { kWaitSeconds = 60 };

static struct timespec wait_deadline(void) {
    struct timespec at;
    clock_gettime(CLOCK_REALTIME, &at);
    at.tv_sec += kWaitSeconds;
    return at;
}

/* Waits for a change under `lock` until `deadline`; 0 once it has passed. The shim's own waits
   do not go through the watching pthread_cond_wait below. */
static int wait_changed(const struct timespec* deadline) {
    return pthread_cond_timedwait(&changed, &lock, deadline) != ETIMEDOUT;
}

/* Counts the call and holds it when it is the armed one; true when it was held. */
static int enter(int call) {
    if (!enabled) return 0;
    int held = 0;
    pthread_mutex_lock(&lock);
    ++calls[call];
    if (call == kPread) {
        reader = pthread_self();
        have_reader = 1;
        pthread_cond_broadcast(&changed);
    }
    if (hold_state == kArmed && armed_call == call) {
        hold_state = kHeld;
        holder = pthread_self();
        held = 1;
        pthread_cond_broadcast(&changed);
        const struct timespec deadline = wait_deadline();
        while (hold_state == kHeld) {
            if (!wait_changed(&deadline) && hold_state == kHeld) {
                fprintf(stderr, "hold shim: the held %s call was not let go within %d seconds\n", kNames[call],
                        kWaitSeconds);
                fflush(stderr);
                _exit(125);
            }
        }
    }
    pthread_mutex_unlock(&lock);
    return held;
}

static void leave(int held) {
    if (!held) return;
    pthread_mutex_lock(&lock);
    hold_state = kReturned;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

ssize_t pread(int fd, void* buffer, size_t size, off_t at) {
    static pread_fn real;
    if (!real) *(void**)&real = next_symbol("pread");
    const int held = enter(kPread);
    const ssize_t n = real(fd, buffer, size, at);
    leave(held);
    return n;
}

ssize_t pread64(int fd, void* buffer, size_t size, off_t at) { return pread(fd, buffer, size, at); }

int fsync(int fd) {
    static fsync_fn real;
    if (!real) *(void**)&real = next_symbol("fsync");
    const int held = enter(kFsync);
    const int result = real(fd);
    leave(held);
    return result;
}

int sync_file_range(int fd, off_t at, off_t size, unsigned int flags) {
    static sync_range_fn real;
    if (!real) *(void**)&real = next_symbol("sync_file_range");
    const int held = enter(kSyncRange);
    const int result = real(fd, at, size, flags);
    leave(held);
    return result;
}

int EVP_DigestUpdate(void* context, const void* data, size_t size) {
    static digest_update_fn real;
    if (!real) *(void**)&real = next_symbol("EVP_DigestUpdate");
    const int held = enter(kDigest);
    const int result = real(context, data, size);
    leave(held);
    return result;
}

int pthread_join(pthread_t thread, void** result) {
    if (enabled) {
        pthread_mutex_lock(&lock);
        if (hold_state == kHeld && pthread_equal(thread, holder)) {
            hold_state = kReleased;
            pthread_cond_broadcast(&changed);
        }
        pthread_mutex_unlock(&lock);
    }
    return real_join(thread, result);
}

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
    if (enabled) {
        pthread_mutex_lock(&lock);
        if (have_reader && pthread_equal(pthread_self(), reader)) {
            parked_after = calls[kPread];
            pthread_cond_broadcast(&changed);
        }
        pthread_mutex_unlock(&lock);
    }
    return real_cond_wait(cond, mutex);
}

/* The test's side. */

void vantrell_hold_arm(const char* name) {
    int call = -1;
    for (int i = 0; i < kCalls; ++i) {
        if (strcmp(name, kNames[i]) == 0) call = i;
    }
    if (call < 0 || !enabled) abort();
    pthread_mutex_lock(&lock);
    armed_call = call;
    hold_state = kArmed;
    pthread_mutex_unlock(&lock);
}

/* 1 once the armed call is held, 0 when it was not made in time. */
int vantrell_hold_wait_held(void) {
    const struct timespec deadline = wait_deadline();
    pthread_mutex_lock(&lock);
    while (hold_state == kArmed && wait_changed(&deadline)) {
    }
    const int held = hold_state != kArmed;
    pthread_mutex_unlock(&lock);
    return held;
}

/* 1 once the held call has run and returned. */
int vantrell_hold_returned(void) {
    pthread_mutex_lock(&lock);
    const int returned = hold_state == kReturned;
    pthread_mutex_unlock(&lock);
    return returned;
}

void vantrell_hold_release(void) {
    pthread_mutex_lock(&lock);
    if (hold_state == kHeld) hold_state = kReleased;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

unsigned long vantrell_hold_calls(const char* name) {
    unsigned long count = 0;
    pthread_mutex_lock(&lock);
    for (int i = 0; i < kCalls; ++i) {
        if (strcmp(name, kNames[i]) == 0) count = calls[i];
    }
    pthread_mutex_unlock(&lock);
    return count;
}

/* Waits until the reader parks after `reads` reads, or reads more than that; 0 when it did
   neither in time. */
int vantrell_hold_wait_reader_parked(unsigned long reads) {
    const struct timespec deadline = wait_deadline();
    pthread_mutex_lock(&lock);
    while (parked_after < reads && calls[kPread] <= reads && wait_changed(&deadline)) {
    }
    const int parked = parked_after >= reads || calls[kPread] > reads;
    pthread_mutex_unlock(&lock);
    return parked;
}
