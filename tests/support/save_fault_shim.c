/* Preloaded into the program by the save tests, to make the disk misbehave under a save. Every
   fault sleeps unless its variable asks for it:

     VANTRELL_SHIM_DAMAGE_COPY=1     the first copy_file_range that copies anything flips the
                                     first byte it put at the destination, as a bad cable would
     VANTRELL_SHIM_FAIL_FSYNC=1      fsync fails with EIO
     VANTRELL_SHIM_NO_COPY_RANGE=E   copy_file_range fails with E (EXDEV or ENOSYS), as on file
                                     systems that cannot do it; "E:N" lets the first N calls copy */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*copy_range_fn)(int, loff_t*, int, loff_t*, size_t, unsigned int);
typedef int (*fsync_fn)(int);

static int flag_set(const char* name) {
    const char* value = getenv(name);
    return value && strcmp(value, "1") == 0;
}

/* The errno asked for by VANTRELL_SHIM_NO_COPY_RANGE, 0 when it is not set, and how many calls
   may copy first. */
static int refusal(long* allowed) {
    const char* value = getenv("VANTRELL_SHIM_NO_COPY_RANGE");
    *allowed = 0;
    if (!value) return 0;
    const char* colon = strchr(value, ':');
    if (colon) *allowed = strtol(colon + 1, NULL, 10);
    const size_t name = colon ? (size_t)(colon - value) : strlen(value);
    if (name == 5 && strncmp(value, "EXDEV", 5) == 0) return EXDEV;
    if (name == 6 && strncmp(value, "ENOSYS", 6) == 0) return ENOSYS;
    abort(); /* a test asked for something this shim does not know */
}

static atomic_long copy_calls;
static atomic_int damaged;

static void flip_byte_at(int fd, off_t at) {
    unsigned char byte;
    if (pread(fd, &byte, 1, at) != 1) abort();
    byte ^= 0x01;
    if (pwrite(fd, &byte, 1, at) != 1) abort();
}

ssize_t copy_file_range(int in, loff_t* in_at, int out, loff_t* out_at, size_t length, unsigned int flags) {
    static copy_range_fn real;
    if (!real) *(void**)&real = dlsym(RTLD_NEXT, "copy_file_range");

    long allowed = 0;
    const int refused = refusal(&allowed);
    if (refused && atomic_fetch_add(&copy_calls, 1) >= allowed) {
        errno = refused;
        return -1;
    }
    const ssize_t n = real(in, in_at, out, out_at, length, flags);
    if (n > 0 && flag_set("VANTRELL_SHIM_DAMAGE_COPY") && atomic_exchange(&damaged, 1) == 0) {
        /* Where the destination's position was before this call. */
        const off_t end = out_at ? (off_t)*out_at : lseek(out, 0, SEEK_CUR);
        if (end < 0) abort();
        flip_byte_at(out, end - n);
    }
    return n;
}

int fsync(int fd) {
    static fsync_fn real;
    if (!real) *(void**)&real = dlsym(RTLD_NEXT, "fsync");
    if (flag_set("VANTRELL_SHIM_FAIL_FSYNC")) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}
