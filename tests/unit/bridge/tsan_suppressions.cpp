// ThreadSanitizer cannot see the synchronisation inside Debian's prebuilt,
// uninstrumented cpp-httplib: what the interceptors called from inside it
// touch (its function-local statics) is left out, as in tests/tsan.supp.
// Everything it calls (the handlers, our code) stays checked.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so.0.11\n"; }
