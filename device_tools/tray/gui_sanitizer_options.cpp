// Linked into the GUI programs of the sanitizer build only, so that they run
// as plain commands there: the leak checker stays on, and the suppressions
// of what the GUI toolkit keeps until the process ends (scripts/lsan.supp,
// compiled in) come with the program rather than with LSAN_OPTIONS.
//
// The toolkit's libraries carry no frame pointers, so the fast unwinder ends
// an allocation stack at their first frame; recording whole stacks instead
// lets the suppressions name the toolkit's own allocations by their callers
// and never hide a leak of ours. ASAN_OPTIONS and LSAN_OPTIONS still
// override both options; suppressions given there add to these.
#include "lsan_suppressions.h"

extern "C" const char* __asan_default_options();
extern "C" const char* __lsan_default_options();
extern "C" const char* __lsan_default_suppressions();

extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

// The table of suppressions used would end every run on standard error.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_options()
{
    return "print_suppressions=0";
}

extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions()
{
    return kZvLsanSuppressions;
}
