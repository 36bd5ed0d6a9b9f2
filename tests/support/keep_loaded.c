/* Preloaded into a window program under AddressSanitizer: unloading a shared library becomes a
   no-op, so the leak check at exit still scans the GL driver's memory. See x_session.hpp. */
int dlclose(void* handle) {
    (void)handle;
    return 0;
}
