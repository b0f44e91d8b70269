// The call trace: with ZELVORN_SIM_TRACE naming a file, every call of a simulated tester library
// is appended to it as one JSON line when the call returns (reads that find
// nothing are left out: a polling tester makes millions of them). Lines are
// written with one write() each, so a test can read the file while the
// process that uses the device is still running.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace zv::sim {

class CallTrace {
public:
    CallTrace() = default;
    ~CallTrace();
    CallTrace(const CallTrace&) = delete;
    CallTrace& operator=(const CallTrace&) = delete;

    // Follows ZELVORN_SIM_TRACE: opens, switches or closes the file.
    void followEnvironment();
    bool enabled() const { return fd_ >= 0; }
    void write(const nlohmann::json& line);

private:
    void close();
    int fd_ = -1;
    std::string path_;
};

}  // namespace zv::sim
