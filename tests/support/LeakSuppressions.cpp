// Linked into the tests that run the NTLMSSP mechanism (directly or through
// the scripted peers' logins). The plug-in leaks the digests it fetches from
// libcrypto while acquiring credentials; that memory is the plug-in's, not
// ours. Full stacks are needed to see the plug-in behind libcrypto's frames.
extern "C" const char* __lsan_default_suppressions() { return "leak:gssntlmssp.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
