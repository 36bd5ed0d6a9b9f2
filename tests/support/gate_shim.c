/* Preloaded into the window by its tests, to keep a conversion running for as long as a test
   needs it to: while the file named by VANTRELL_SHIM_GATE exists, every pread waits before it
   runs. A test makes the file before it starts the conversion and removes it once it has asked
   for a Cancel or a close, so the engine meets the request while it is still reading the
   archive, however fast the machine. A gate left behind opens by itself after two minutes, so
   a test that stops early never leaves the program hanging. Dormant without the variable. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

typedef ssize_t (*pread_fn)(int, void*, size_t, off_t);

static void wait_at_gate(void) {
    const char* gate = getenv("VANTRELL_SHIM_GATE");
    if (!gate || !*gate) return;
    const struct timespec step = {0, 10 * 1000 * 1000};
    for (int waited = 0; waited < 12000 && access(gate, F_OK) == 0; ++waited) nanosleep(&step, NULL);
}

static ssize_t forward(const char* name, int fd, void* buffer, size_t count, off_t offset) {
    pread_fn real;
    *(void**)&real = dlsym(RTLD_NEXT, name);
    if (!real) abort();
    wait_at_gate();
    return real(fd, buffer, count, offset);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) { return forward("pread", fd, buffer, count, offset); }

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
    return forward("pread64", fd, buffer, count, offset);
}
