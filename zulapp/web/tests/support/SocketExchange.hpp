// Whole sends and receives on a blocking socket, for the test clients and
// the benchmarks' raw clients and servers (header only: no library to link).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

namespace webtest {

// All size bytes sent; false when the connection failed first.
inline bool SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Exactly size bytes received; false at the end of the stream or on error.
inline bool ReceiveAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::recv(fd, data, size, 0);
        if (got <= 0) {
            return false;
        }
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace webtest
