/* Preloaded into the program by the save tests, to make the disk misbehave under a save. Every
   fault sleeps unless its variable asks for it:

     VANTRELL_SHIM_DAMAGE_COPY=1     the first copy_file_range that copies anything flips the
                                     first byte it put at the destination, as a bad cable would
     VANTRELL_SHIM_FAIL_FSYNC=1      fsync fails with EIO
     VANTRELL_SHIM_NO_COPY_RANGE=E   copy_file_range fails with E (EXDEV or ENOSYS), as on file
                                     systems that cannot do it; "E:N" lets the first N calls copy
     VANTRELL_SHIM_SHORT_READS=N     a read of a regular file returns at most N bytes, as reads on
                                     network and FUSE file systems may
     VANTRELL_SHIM_NO_RENAMEAT2=E    renameat2 fails with E (EINVAL or ENOSYS), as on file systems
                                     that do not know its flags
     VANTRELL_SHIM_CHECK_FLUSHED=1   a file written to (write, pwrite, copy_file_range) and not
                                     flushed since (fsync, fdatasync) cannot get a name: renameat2
                                     or link of it ends the process with a message, as a crash
                                     right after the save would have lost its bytes */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*copy_range_fn)(int, loff_t*, int, loff_t*, size_t, unsigned int);
typedef int (*fsync_fn)(int);
typedef ssize_t (*read_fn)(int, void*, size_t);
typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);
typedef int (*renameat2_fn)(int, const char*, int, const char*, unsigned int);
typedef int (*link_fn)(const char*, const char*);

static void* next_symbol(const char* name) {
    void* at = dlsym(RTLD_NEXT, name);
    if (!at) abort();
    return at;
}

static int flag_set(const char* name) {
    const char* value = getenv(name);
    return value && strcmp(value, "1") == 0;
}

/* The errno that the variable asks for, 0 when it is not set, and how many calls may pass first
   ("E:N"). */
static int refusal(const char* variable, long* allowed) {
    const char* value = getenv(variable);
    *allowed = 0;
    if (!value) return 0;
    const char* colon = strchr(value, ':');
    if (colon) *allowed = strtol(colon + 1, NULL, 10);
    const size_t name = colon ? (size_t)(colon - value) : strlen(value);
    static const struct {
        const char* name;
        int value;
    } known[] = {{"EXDEV", EXDEV}, {"ENOSYS", ENOSYS}, {"EINVAL", EINVAL}};
    for (size_t i = 0; i < sizeof known / sizeof known[0]; ++i) {
        if (strlen(known[i].name) == name && strncmp(value, known[i].name, name) == 0) return known[i].value;
    }
    abort(); /* a test asked for something this shim does not know */
}

/* Files with writes that no flush has covered yet, by device and inode. */
enum { kTracked = 64 };
static struct {
    dev_t dev;
    ino_t ino;
} unflushed[kTracked];
static int unflushed_count;
static pthread_mutex_t unflushed_lock = PTHREAD_MUTEX_INITIALIZER;

/* Marks the file open at `fd` as written (1) or flushed (0). Pipes and terminals do not count. */
static void note(int fd, int written) {
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return;
    pthread_mutex_lock(&unflushed_lock);
    int at = -1;
    for (int i = 0; i < unflushed_count; ++i) {
        if (unflushed[i].dev == info.st_dev && unflushed[i].ino == info.st_ino) at = i;
    }
    if (written && at < 0) {
        if (unflushed_count == kTracked) abort(); /* more files in flight than a save ever has */
        unflushed[unflushed_count].dev = info.st_dev;
        unflushed[unflushed_count].ino = info.st_ino;
        ++unflushed_count;
    } else if (!written && at >= 0) {
        unflushed[at] = unflushed[--unflushed_count];
    }
    pthread_mutex_unlock(&unflushed_lock);
}

static void note_written(int fd, ssize_t result) {
    if (result > 0 && flag_set("VANTRELL_SHIM_CHECK_FLUSHED")) note(fd, 1);
}

static void note_flushed(int fd, int result) {
    if (result == 0 && flag_set("VANTRELL_SHIM_CHECK_FLUSHED")) note(fd, 0);
}

/* Ends the process when the file at `path` has writes that were never flushed. */
static void require_flushed(const char* path, const char* call) {
    if (!flag_set("VANTRELL_SHIM_CHECK_FLUSHED")) return;
    struct stat info;
    if (stat(path, &info) != 0) return;
    int found = 0;
    pthread_mutex_lock(&unflushed_lock);
    for (int i = 0; i < unflushed_count; ++i) {
        if (unflushed[i].dev == info.st_dev && unflushed[i].ino == info.st_ino) found = 1;
    }
    pthread_mutex_unlock(&unflushed_lock);
    if (!found) return;
    fprintf(stderr, "save fault shim: %s of %s before its last write was flushed\n", call, path);
    fflush(stderr);
    _exit(99);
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
    if (!real) *(void**)&real = next_symbol("copy_file_range");

    long allowed = 0;
    const int refused = refusal("VANTRELL_SHIM_NO_COPY_RANGE", &allowed);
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
    note_written(out, n);
    return n;
}

ssize_t read(int fd, void* bytes, size_t size) {
    static read_fn real;
    if (!real) *(void**)&real = next_symbol("read");
    const char* most = getenv("VANTRELL_SHIM_SHORT_READS");
    if (most) {
        const size_t limit = strtoull(most, NULL, 10);
        struct stat info;
        if (size > limit && fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) size = limit;
    }
    return real(fd, bytes, size);
}

ssize_t write(int fd, const void* bytes, size_t size) {
    static write_fn real;
    if (!real) *(void**)&real = next_symbol("write");
    const ssize_t n = real(fd, bytes, size);
    const int saved = errno;
    note_written(fd, n);
    errno = saved;
    return n;
}

ssize_t pwrite(int fd, const void* bytes, size_t size, off_t at) {
    static pwrite_fn real;
    if (!real) *(void**)&real = next_symbol("pwrite");
    const ssize_t n = real(fd, bytes, size, at);
    const int saved = errno;
    note_written(fd, n);
    errno = saved;
    return n;
}

ssize_t pwrite64(int fd, const void* bytes, size_t size, off_t at) { return pwrite(fd, bytes, size, at); }

int fsync(int fd) {
    static fsync_fn real;
    if (!real) *(void**)&real = next_symbol("fsync");
    if (flag_set("VANTRELL_SHIM_FAIL_FSYNC")) {
        errno = EIO;
        return -1;
    }
    const int result = real(fd);
    note_flushed(fd, result);
    return result;
}

int fdatasync(int fd) {
    static fsync_fn real;
    if (!real) *(void**)&real = next_symbol("fdatasync");
    const int result = real(fd);
    note_flushed(fd, result);
    return result;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    static renameat2_fn real;
    if (!real) *(void**)&real = next_symbol("renameat2");
    long allowed = 0;
    const int refused = refusal("VANTRELL_SHIM_NO_RENAMEAT2", &allowed);
    if (refused) {
        errno = refused;
        return -1;
    }
    if (from_dir == AT_FDCWD) require_flushed(from, "renameat2");
    return real(from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
    static link_fn real;
    if (!real) *(void**)&real = next_symbol("link");
    require_flushed(from, "link");
    return real(from, to);
}
