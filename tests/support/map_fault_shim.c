/* Preloaded into a child of a test that needs the system to refuse what the large blocks ask of
   it. Dormant until the test arms it, through the controls below, found with dlsym:

     vantrell_map_fault_fail_munmap(on)  while on, every munmap fails with ENOMEM, as one that
                                         would split a mapping past the system's map count does
     vantrell_map_fault_fail_mremap()    the next mremap that moves pages onto a fixed address
                                         fails late, as the kernel's can: the target range is
                                         unmapped first, another thread maps a page at its start,
                                         and the call fails with ENOMEM; gives that page's address

   The page mapped in the target's place holds kForeignMark in its first byte. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <sys/mman.h>

enum { kForeignMark = 0x5A };

typedef int (*munmap_fn)(void*, size_t);
typedef void* (*mremap_fn)(void*, size_t, size_t, int, ...);

static volatile int fail_munmap;
static volatile int fail_mremap;
static void* foreign_page;

static munmap_fn real_munmap(void) {
    static munmap_fn real;
    if (!real) *(void**)&real = dlsym(RTLD_NEXT, "munmap");
    return real;
}

void vantrell_map_fault_fail_munmap(int on) { fail_munmap = on; }

void* vantrell_map_fault_fail_mremap(void) {
    fail_mremap = 1;
    foreign_page = NULL;
    return &foreign_page;
}

int munmap(void* address, size_t size) {
    if (fail_munmap) {
        errno = ENOMEM;
        return -1;
    }
    return real_munmap()(address, size);
}

void* mremap(void* old_address, size_t old_size, size_t new_size, int flags, ...) {
    static mremap_fn real;
    if (!real) *(void**)&real = dlsym(RTLD_NEXT, "mremap");
    void* new_address = NULL;
    if (flags & MREMAP_FIXED) {
        va_list args;
        va_start(args, flags);
        new_address = va_arg(args, void*);
        va_end(args);
    }
    if (fail_mremap && (flags & MREMAP_FIXED)) {
        fail_mremap = 0;
        (void)real_munmap()(new_address, new_size);
        void* page = mmap(new_address, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (page != MAP_FAILED) {
            *(volatile unsigned char*)page = kForeignMark;
            foreign_page = page;
        }
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return (flags & MREMAP_FIXED) ? real(old_address, old_size, new_size, flags, new_address)
                                  : real(old_address, old_size, new_size, flags);
}
