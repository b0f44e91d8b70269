/*
 * Holds one error text for the library, kept until the next failWith.
 */
#include "sim/j2534/last_error.h"

namespace zv::sim::j2534 {

namespace {
std::string g_lastError;
}

long failWith(long code, std::string text)
{
    g_lastError = std::move(text);
    return code;
}

const std::string& lastErrorText()
{
    return g_lastError;
}

}  // namespace zv::sim::j2534
