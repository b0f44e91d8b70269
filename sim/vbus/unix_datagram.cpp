/*
 * Turns a file path into a bound, non-blocking Unix datagram descriptor, clearing a leftover
 * socket file first because bind refuses a path that already exists.
 */
#include "sim/vbus/unix_datagram.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zv::sim {

int bindUnixDatagram(const std::string& path, const char* what, std::string& error)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit too: Linux gives sun_path 108 bytes, so 107 characters is the
    // longest path taken.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = std::string(what) + " socket path empty or too long: " + path;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    struct stat st {};
    // lstat does not follow links, and only a socket is removed; a regular file at the path stays
    // and makes bind fail.
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        ::unlink(path.c_str());  // left behind by an earlier run
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // The message is built before close, which may overwrite errno.
        error = std::string("cannot bind ") + what + " socket " + path + ": " + std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

}  // namespace zv::sim
