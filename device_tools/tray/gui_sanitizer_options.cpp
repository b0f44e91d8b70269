// Linked into the GUI programs of the sanitizer build only. The toolkit's
// libraries carry no frame pointers, so the fast unwinder ends an allocation
// stack at their first frame; recording whole stacks instead lets the leak
// suppressions (scripts/lsan.supp) name the toolkit's own allocations by
// their callers and never hide a leak of ours. ASAN_OPTIONS still override.
extern "C" const char* __asan_default_options();

extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}
