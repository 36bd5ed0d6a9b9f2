/* Preloaded into the program by a test that needs the kernel's names of a process's mapped
   files out of reach, as on a system that keeps /proc/PID/map_files to privileged processes:
   every readlink of an entry there fails with EACCES. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*readlink_fn)(const char*, char*, size_t);

static const char kMapFiles[] = "/proc/self/map_files/";

ssize_t readlink(const char* path, char* buffer, size_t size) {
    static readlink_fn real;
    if (!real) *(void**)&real = dlsym(RTLD_NEXT, "readlink");
    if (strncmp(path, kMapFiles, sizeof kMapFiles - 1) == 0) {
        errno = EACCES;
        return -1;
    }
    return real(path, buffer, size);
}
