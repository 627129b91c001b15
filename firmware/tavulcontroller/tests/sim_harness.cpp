/*
 * Runs firmware programs as child processes on a simulated serial bus and lets a test act as the
 * Linux side of each. Instance starts a program with one socket to its LinuxSide, one to the Bus
 * and the shared simulated clock. LinuxSide packs commands and data into rpmsg messages and sorts
 * the replies; its announcement must be read before anything is sent to the default endpoint. The
 * Bus thread passes each packet to the other stations, after an optional filter and a log entry,
 * with one mutex guarding stations, filter and log.
 */
#include "sim_harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include "TestPaths.hpp"

extern char **environ;

namespace tavultest {

namespace {

// Read once and then kept, so repeated ConfigurePort calls in this process all use the same
// starting time.
uint64_t SharedEpoch()
{
    static const uint64_t epoch = port_host_monotonic_ns();
    return epoch;
}

void PutLe32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The top byte is widened to unsigned before the shift: as an int, a value of 0x80 or more would
// be shifted into the sign bit.
uint32_t GetLe32(const uint8_t *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

void ConfigurePort(int rpmsg_fd, int bus_fd, uint32_t tx_buffers, uint32_t scale)
{
    struct port_host_params p{};
    p.rpmsg_fd = rpmsg_fd;
    p.bus_fd = bus_fd;
    p.clock_fd = -1;
    p.time_scale = scale;
    p.epoch_ns = SharedEpoch();
    p.tx_buffers = tx_buffers;
    port_host_configure(&p);
}

// Writes source and destination as the first two little-endian words; the rest of the header stays
// zero. One send is one message on the socket. If the program has died, MSG_NOSIGNAL turns the
// broken connection into a false result instead of a signal that would end the test.
bool LinuxSide::SendRaw(uint32_t src, uint32_t dst, const Bytes &payload)
{
    Bytes m(PORT_RPMSG_HEADER + payload.size());
    PutLe32(m.data(), src);
    PutLe32(m.data() + 4, dst);
    if (!payload.empty())
        std::memcpy(m.data() + PORT_RPMSG_HEADER, payload.data(), payload.size());
    return send(fd_, m.data(), m.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(m.size());
}

// A dst of 0 stands for the endpoint learned by ReadAnnouncement.
bool LinuxSide::Send(const Bytes &payload, uint32_t dst)
{
    return SendRaw(address_, dst ? dst : ept_, payload);
}

// A data message starts with type 0, the tag, the destination and a zero byte. The payload has no
// length field here; its size follows from the message size.
bool LinuxSide::SendData(uint8_t tag, uint8_t destination, const Bytes &payload)
{
    Bytes m{0, tag, destination, 0};
    for (uint8_t b : payload)
        m.push_back(b);
    return Send(m);
}

// A command is type 1, then the code as four little-endian bytes, then its arguments.
bool LinuxSide::SendCommand(uint32_t code, const Bytes &args)
{
    Bytes m(5);
    m[0] = 1;
    PutLe32(m.data() + 1, code);
    for (uint8_t b : args)
        m.push_back(b);
    return Send(m);
}

std::optional<RpmsgMessage> LinuxSide::Receive(std::chrono::milliseconds timeout)
{
    // Messages that ReceiveType set aside come first, oldest first, so none is lost or overtaken
    // by a newer one.
    if (!kept_.empty()) {
        RpmsgMessage m = kept_.front();
        kept_.pop_front();
        return m;
    }
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0)
        return std::nullopt;
    uint8_t buf[1024];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    // Covers errors (-1), a closed socket (0) and messages too short for a header. The cast keeps
    // the comparison signed; otherwise -1 would turn into a huge length and pass.
    if (n < static_cast<ssize_t>(PORT_RPMSG_HEADER))
        return std::nullopt;
    RpmsgMessage m;
    m.src = GetLe32(buf);
    m.dst = GetLe32(buf + 4);
    m.data.assign(buf + PORT_RPMSG_HEADER, buf + n);
    return m;
}

// Returns the next message whose first byte is type and keeps the others for later calls. The
// timeout covers the whole search, so a stream of other messages can't prolong it.
std::optional<RpmsgMessage> LinuxSide::ReceiveType(uint8_t type, std::chrono::milliseconds timeout)
{
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (!it->data.empty() && it->data[0] == type) {
            RpmsgMessage m = *it;
            kept_.erase(it);
            return m;
        }
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Collected apart and appended at the end, also after a timeout, so kept_ stays in order of
    // arrival.
    std::deque<RpmsgMessage> others;
    std::optional<RpmsgMessage> found;
    while (!found) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
            break;
        uint8_t buf[1024];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < static_cast<ssize_t>(PORT_RPMSG_HEADER))
            break;
        RpmsgMessage m;
        m.src = GetLe32(buf);
        m.dst = GetLe32(buf + 4);
        m.data.assign(buf + PORT_RPMSG_HEADER, buf + n);
        if (!m.data.empty() && m.data[0] == type)
            found = m;
        else
            others.push_back(m);
    }
    kept_.insert(kept_.end(), others.begin(), others.end());
    return found;
}

// Sends a command and waits for its reply, which is recognised by type 1 alone; commands therefore
// have to run one at a time.
std::optional<CommandResult> LinuxSide::Command(uint32_t code, const Bytes &args)
{
    if (!SendCommand(code, args))
        return std::nullopt;
    auto m = ReceiveType(1);
    // A reply has a fixed size: 1 type byte, 4 bytes of result and 68 bytes of data make 73.
    if (!m || m->data.size() != 73)
        return std::nullopt;
    CommandResult r;
    r.result = GetLe32(m->data.data() + 1);
    r.data.assign(m->data.begin() + 5, m->data.end());
    r.dst = m->dst;
    return r;
}

// With a result pointer, true means only that a reply came, and the caller judges the code.
// Without one, true also requires the code to be 0.
bool LinuxSide::Configure(const struct tavul_cfg &cfg, uint32_t *result)
{
    Bytes args(sizeof cfg);
    std::memcpy(args.data(), &cfg, sizeof cfg);
    auto r = Command(0, args);
    if (!r)
        return false;
    if (result)
        *result = r->result;
    return result ? true : r->result == 0;
}

std::optional<struct tavul_status> LinuxSide::Status()
{
    auto r = Command(3);
    if (!r || r->result != 0)
        return std::nullopt;
    // Copied straight from the reply, so the structure has to fit in its 68 data bytes and have
    // the same layout in the firmware.
    struct tavul_status s;
    std::memcpy(&s, r->data.data(), sizeof s);
    return s;
}

std::optional<std::vector<uint32_t>> LinuxSide::Stats()
{
    auto r = Command(1);
    if (!r || r->result != 0)
        return std::nullopt;
    // Four bytes a counter: counter 10, for example, sits at offset 40. The 68 data bytes have
    // room for 17.
    std::vector<uint32_t> v(TAVUL_STATS_COUNT);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = GetLe32(r->data.data() + 4 * i);
    return v;
}

// Returns 0xFFFFFFFF when the counters can't be read or the index is out of range, so a failed
// request doesn't look like a count of zero.
uint32_t LinuxSide::Stat(size_t index)
{
    auto v = Stats();
    return v && index < v->size() ? (*v)[index] : 0xFFFFFFFFu;
}

// Expects the name service announcement as the next message: a 32-byte name, the endpoint address
// at offset 32 and four more bytes. Stores the address for Send and returns the name, or an empty
// string if something else arrives.
std::string LinuxSide::ReadAnnouncement()
{
    auto m = Receive(5s);
    if (!m || m->dst != RL_NS_EPT_ADDR || m->data.size() != 40)
        return {};
    ept_ = GetLe32(m->data.data() + 32);
    // A name that fills all 32 bytes has no terminating zero, hence the bounded length.
    return std::string(reinterpret_cast<const char *>(m->data.data()),
                       strnlen(reinterpret_cast<const char *>(m->data.data()), 32));
}

struct tavul_cfg MakeConfig(uint8_t mode, uint8_t baud_index, uint8_t own)
{
    struct tavul_cfg c;
    // Configure sends the structure as raw bytes, so everything not set below, padding included,
    // has to be zero.
    std::memset(&c, 0, sizeof c);
    c.enable = 1;
    c.mode = mode;
    c.baud_index = baud_index;
    c.own_address = own;
    return c;
}

Bytes WirePacket::Data() const
{
    Bytes d;
    for (const auto &b : bytes)
        d.push_back(b.byte);
    return d;
}

Bus::Bus()
{
    clock_fd_ = port_host_clock_create(kBusTimeScale);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Started last, because Run waits on wake_ from its first round.
    thread_ = std::thread([this] { Run(); });
}

// The flag is set before the wake-up, so Run sees it as soon as poll returns instead of after up
// to a second. The descriptors are closed only after the join, when the thread can no longer use
// them.
Bus::~Bus()
{
    {
        std::lock_guard<std::mutex> l(mutex_);
        stop_ = true;
    }
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_.join();
    for (int fd : ends_)
        close(fd);
    close(wake_);
    port_host_clock_release();
}

// Adds a socket pair, keeps one end and gives the other to the caller, who must close it. The
// index is the position in ends_; entries are only ever appended, so it stays valid.
int Bus::AddStation(int *index)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        return -1;
    {
        std::lock_guard<std::mutex> l(mutex_);
        ends_.push_back(sv[0]);
        if (index)
            *index = static_cast<int>(ends_.size()) - 1;
    }
    // Wakes Run so that its next poll includes the new station.
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    return sv[1];
}

// Sends a made-up frame to all stations, past the filter, and logs it with sender -1. The byte at
// errors_at carries the given error flags.
void Bus::Inject(const Bytes &frame, uint32_t bps, uint8_t errors_at, uint8_t errors)
{
    std::lock_guard<std::mutex> l(mutex_);
    // Counted on their way before the time they are stamped with is read.
    port_host_bus_transit(static_cast<int>(ends_.size()));
    // Ten bits a character: at 9600 bps that is 1041666 ns. Each byte is stamped with the end of
    // its character, so the first comes one character time after now.
    uint64_t char_ns = 10ull * 1000000000ull / bps;
    uint64_t t = port_host_sim_now_ns();
    std::vector<port_bus_byte> v;
    for (size_t i = 0; i < frame.size(); i++) {
        port_bus_byte b{};
        b.t_ns = t + (i + 1) * char_ns;
        b.byte = frame[i];
        b.errors = i == errors_at ? errors : 0;
        v.push_back(b);
    }
    // A copy that couldn't be sent is taken off the count again, as nobody will receive it.
    for (int fd : ends_)
        if (send(fd, v.data(), v.size() * sizeof v[0], MSG_NOSIGNAL) < 0)
            port_host_bus_transit(-1);
    log_.push_back({-1, v});
}

void Bus::SetFilter(Filter f)
{
    std::lock_guard<std::mutex> l(mutex_);
    filter_ = std::move(f);
}

// Returns a copy, so a test can go through it while the bus thread keeps adding packets.
std::vector<WirePacket> Bus::Log()
{
    std::lock_guard<std::mutex> l(mutex_);
    return log_;
}

void Bus::ClearLog()
{
    std::lock_guard<std::mutex> l(mutex_);
    log_.clear();
}

void Bus::Run()
{
    for (;;) {
        // Built anew each round to pick up added stations. Slot 0 is the wake-up descriptor, so
        // station n sits in slot n + 1.
        std::vector<pollfd> pfds;
        {
            std::lock_guard<std::mutex> l(mutex_);
            if (stop_)
                return;
            pfds.push_back({wake_, POLLIN, 0});
            for (int fd : ends_)
                pfds.push_back({fd, POLLIN, 0});
        }
        if (poll(pfds.data(), pfds.size(), 1000) <= 0)
            continue;
        if (pfds[0].revents) {
            uint64_t v;
            (void)!read(wake_, &v, sizeof v);
        }
        for (size_t i = 1; i < pfds.size(); i++) {
            if (!(pfds[i].revents & POLLIN))
                continue;
            std::vector<port_bus_byte> bytes(PORT_BUS_PACKET_MAX);
            ssize_t n = recv(pfds[i].fd, bytes.data(), bytes.size() * sizeof bytes[0], MSG_DONTWAIT);
            if (n <= 0)
                continue;
            bytes.resize(n / sizeof bytes[0]);
            std::lock_guard<std::mutex> l(mutex_);
            int from = static_cast<int>(i - 1);
            bool drop = false;
            // Runs with the mutex held, so a filter must not call the bus's own methods, which
            // would deadlock. It may change or empty the packet as well as drop it.
            if (filter_)
                filter_(from, bytes, drop);
            // Logged after the filter: the log shows the altered bytes, and dropped packets too.
            log_.push_back({from, bytes});
            // The copies go on their way before the packet taken in stops holding the clock.
            for (size_t j = 0; !drop && !bytes.empty() && j < ends_.size(); j++) {
                if (static_cast<int>(j) == from)
                    continue;
                port_host_bus_transit(1);
                if (send(ends_[j], bytes.data(), bytes.size() * sizeof bytes[0], MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
                    port_host_bus_transit(-1);
            }
            // Done for dropped and emptied packets as well; otherwise the count would never return
            // to zero. With three stations a forwarded packet gives +1, +1, -1, which leaves the
            // two copies.
            port_host_bus_transit(-1);
        }
    }
}

Instance::Instance(Bus &bus)
{
    int rp[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, rp) != 0)
        return;
    int bus_fd = bus.AddStation(&station_);
    linux_fd_ = rp[0];
    linux_ = std::make_unique<LinuxSide>(linux_fd_);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dup2 onto fixed numbers clears close-on-exec for the child's copies.
    posix_spawn_file_actions_adddup2(&fa, rp[1], 100);
    posix_spawn_file_actions_adddup2(&fa, bus_fd, 101);
    posix_spawn_file_actions_adddup2(&fa, bus.ClockFd(), 102);
    // The child gets these variables and nothing of the test's own environment. The descriptor
    // numbers must match the dup2 targets above.
    std::vector<std::string> env = {
        "TAVUL_RPMSG_FD=100",
        "TAVUL_BUS_FD=101",
        "TAVUL_CLOCK_FD=102",
        "TAVUL_TIME_SCALE=" + std::to_string(kBusTimeScale),
    };
    // Points into the strings of env, which therefore must not change or go away before the spawn.
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = testpaths::TargetFile("tavulcontroller_sim");
    char *argv[] = {prog.data(), nullptr};
    // A pid of -1 marks a failed start; Running then reports false and the destructor has no
    // process to end.
    if (posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, envp.data()) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The child has its own copies. Keeping these open would hide its exit, as the sockets would
    // still have an open far end.
    close(rp[1]);
    close(bus_fd);
}

// Kills the program and waits for it, so it leaves no zombie, then closes the Linux end.
Instance::~Instance()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (linux_fd_ >= 0)
        close(linux_fd_);
}

// With WNOHANG, waitpid returns 0 at once while the child is still alive.
bool Instance::Running()
{
    return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

bool WaitFor(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred())
            return true;
        std::this_thread::sleep_for(2ms);
    }
    // One last try after the deadline catches a condition that came true during the final sleep,
    // and gives a zero timeout one check.
    return pred();
}

}  // namespace tavultest
