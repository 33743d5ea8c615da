// ThreadSanitizer does not intercept pthread_mutex_clocklock, which
// std::timed_mutex::try_lock_for uses (google/sanitizers#1620): the sign-out's
// wait for the refresh gate then reads as an unlock of an unlocked mutex.
// The tests here sign out through it; every other report stays on.
extern "C" const char* __tsan_default_suppressions() {
  return "mutex:pmf::api::sign_out_wipe_tokens\n";
}
