// ThreadSanitizer cannot see the synchronisation inside Debian's prebuilt,
// uninstrumented cpp-httplib (the loopback test servers) and reports races
// between its own worker threads; our code is instrumented and stays checked.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
