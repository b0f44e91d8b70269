#include "sim/vbus/call_trace.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace zv::sim {

CallTrace::~CallTrace()
{
    close();
}

void CallTrace::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    path_.clear();
}

void CallTrace::followEnvironment()
{
    const char* path = std::getenv("ZELVORN_SIM_TRACE");
    const std::string wanted = path != nullptr ? path : "";
    if (wanted == path_ && (fd_ >= 0 || wanted.empty())) {
        return;
    }
    close();
    if (wanted.empty()) {
        return;
    }
    fd_ = ::open(wanted.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    path_ = wanted;
}

void CallTrace::write(const nlohmann::json& line)
{
    if (fd_ < 0) {
        return;
    }
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // O_APPEND makes each line one atomic append; a short write is not retried
    // because a half line followed by a retry would be worse than a lost one.
    [[maybe_unused]] const ssize_t written = ::write(fd_, text.data(), text.size());
}

}  // namespace zv::sim
