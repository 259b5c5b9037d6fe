/*
** The AddressSanitizer settings of the unit tests, which load the extension
** with dlopen. Its thread_local lives in dynamic TLS, and up to GCC 13 the
** runtime's __tls_get_addr hook can take such a block for a pre-2.25 glibc
** header by the chance of its address; the leak check at exit then reads
** through it and dies ("Tracer caught signal 11"). Nothing but a DWORD is
** kept in that TLS, so the leak check loses nothing without the hook.
*/
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__asan_default_options();
extern "C" const char *__asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif
