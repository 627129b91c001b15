/*
 * Sends one command line over a Unix stream socket below the given root and returns the first line
 * of the answer without its newline. An empty string stands for a failed connection or write as
 * well as for an empty answer.
 */
#include "SimControlClient.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace ZulSim {

std::string SendControlCommand(const std::string& root, const std::string& command) {
    const std::string path = root + "/run/control";
    sockaddr_un address{};
    // The copy below includes the terminating zero, so a path exactly as long as sun_path is
    // refused too.
    if (path.size() >= sizeof address.sun_path) {
        return {};
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) {
        return {};
    }
    std::string reply;
    const std::string line = command + "\n";
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::write(client, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
        char buffer[256];
        for (;;) {
            const ssize_t got = ::read(client, buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            const char* end = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<size_t>(got)));
            // Without a newline the whole chunk is kept and reading goes on.
            reply.append(buffer, end != nullptr ? static_cast<size_t>(end - buffer) : static_cast<size_t>(got));
            if (end != nullptr) {
                break;
            }
        }
    }
    ::close(client);
    return reply;
}

}  // namespace ZulSim
