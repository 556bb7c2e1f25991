// The NTLMSSP plug-in behind the integrated login leaks digests it fetches
// from libcrypto while it acquires credentials: its memory, not ours. The
// plug-in shows only in full stacks.
extern "C" const char* __lsan_default_suppressions() { return "leak:gssntlmssp.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
