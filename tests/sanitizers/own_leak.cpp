// Loses memory on purpose, so that the sanitizer build shows that its leak
// checker, with the suppressions every test and script reads, still reports
// a leak of our own code.
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

char* volatile g_kept = nullptr;

[[gnu::noinline]] void zvDeliberateLeak()
{
    char* block = new char[4096];
    std::memset(block, 0x5A, 4096);
    g_kept = block;
    g_kept = nullptr;
}

}  // namespace

int main()
{
    // On a thread of its own, so that no register or stack slot of a live
    // thread still holds the pointer when the checker looks at exit.
    std::thread(zvDeliberateLeak).join();
    std::puts("lost 4096 bytes");
    std::fflush(stdout);  // the checker's abort at exit would lose it
    return 0;
}
