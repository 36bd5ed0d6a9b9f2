/* Preloaded into a child of a test that needs a read of the engine's temporary archive to fail,
   as a disk that cannot read a stretch would. Sleeps unless its variable asks for it:

     VANTRELL_SHIM_FAIL_READ_OVER=N  every pread of more than N bytes from a file under $TMPDIR
                                     fails with EIO

   The whole-file digest asks for far more at once than a read of the header, the directory or
   one fragment does, so a test picks N between them to fail the digest's read alone. $TMPDIR is
   looked up at each call: the test sets it after the program has started. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*pread_fn)(int, void*, size_t, off_t);

/* Whether the descriptor's file lies under the temporary folder. */
static int under_tmpdir(int fd) {
    const char* tmpdir = getenv("TMPDIR");
    char folder[PATH_MAX];
    if (!tmpdir || !realpath(tmpdir, folder)) return 0;
    char link[64];
    char target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0) return 0;
    target[n] = '\0';
    const size_t len = strlen(folder);
    return strncmp(target, folder, len) == 0 && target[len] == '/';
}

ssize_t pread(int fd, void* buffer, size_t size, off_t at) {
    static pread_fn real;
    if (!real) *(void**)&real = dlsym(RTLD_NEXT, "pread");
    const char* over = getenv("VANTRELL_SHIM_FAIL_READ_OVER");
    if (over && size > strtoull(over, NULL, 10) && under_tmpdir(fd)) {
        errno = EIO;
        return -1;
    }
    return real(fd, buffer, size, at);
}

ssize_t pread64(int fd, void* buffer, size_t size, off_t at) { return pread(fd, buffer, size, at); }
