// The server of the device's TCP service ports. The configuration port
// serves the binary remote-call protocol: every accepted connection gets its
// own ConfigurationInterface and a thread-pool driver (input and output
// threads, calls on the Supervisor's shared pool) and ends on its own; the
// driver that has ended is handed to the Supervisor's finalization queue,
// which joins its threads and releases it.
//
// The PLC port serves the line protocol of the PLC commands when the server
// is given the operations of a PLC connection (createPlcOperations): every
// connection gets its own operations and a single-thread driver.
//
// The telnet port serves the maintenance console: every connection gets its
// own TelnetInterface and a single-thread driver, without a limit.
//
// One accept thread per configured port ("CfgConnectionThread",
// "PLCConnectionThread", "TelnetConnectionThread"), one stop token per start. At most
// maxConfigurationConnections configuration and maxPlcConnections PLC
// connections are served at once. A connection beyond them takes the slot of
// the connection of its port whose reply has not moved longest, at least
// stalledReplyMs (its peer takes none of it); a PLC connection beyond them
// otherwise takes the slot of the PLC connection idle longest between
// commands. A PLC connection that holds a configuration session (or a task it
// started) keeps its slot. When no connection can go, the newcomer waits up
// to roomWaitMs for one before it is closed. PLC connections find a dead peer by TCP
// keep-alive (PlcLimits). A configuration call must arrive whole within
// callArrivalLimitMs of its first byte, and the bytes of the calls arriving
// count against the Supervisor's arrivingCallBudget, which the web server's
// calls share: a call beyond either ends its connection, so a client that
// sends slowly or much cannot keep the others out for long. On every port a
// connection whose peer takes none of a reply for the port's send limit is
// ended, so a client that never reads cannot hold its slot either.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "IServiceComponent.hpp"
#include "PlcVocabulary.hpp"
#include "Thrift.Transport.hpp"
#include "ZIDUD.Delegate.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.ThreadSafety.hpp"
#include "ZIDUD.Threading.hpp"
#include "ZIDUD.WaitToken.hpp"

namespace ORK710_NS {

class ConfigurationInterface;
class SingleThreadChannelDriver;
class Supervisor;
class ThreadPoolChannelDriver;

// An accept thread's loop: each connection accept gives is handed to serve;
// when accept gives none (no descriptor left, a connection aborted before it
// was taken) the loop waits retryUs on the stop token and tries again. Only
// the stop token ends it.
void AcceptUntilStopped(
    VivedOzuzoveDezezazudNs::WaitToken& stopToken,
    const std::function<VivedOzuzoveDezezazudNs::SharedPtr<Thrift::Transport::TSocket>()>& accept,
    const std::function<void(const VivedOzuzoveDezezazudNs::SharedPtr<Thrift::Transport::TSocket>&)>& serve,
    long retryUs);

class TCPTransportServer final : public VivedOzuzoveDezezazudNs::SafeObject, public IServiceComponent {
public:
    using SupervisorPtr = VivedOzuzoveDezezazudNs::SharedPtr<Supervisor>;
    using DriverPtr = VivedOzuzoveDezezazudNs::SharedPtr<ThreadPoolChannelDriver>;

    struct Settings {
        // Configuration connections served at the same time; each costs two
        // threads and an interface.
        std::size_t maxConfigurationConnections = 16;
        // The time one configuration call may take from its first byte to its
        // last (0: no bound; the receive time-out "-to" between reads holds
        // regardless): the largest call, a 64 MiB binary, needs about 27
        // Mbit/s to make it.
        int32_t callArrivalLimitMs = 20000;
        // The time a reply may wait for the client to take any of it (0: no
        // bound): a client that reads none of its replies for so long, while
        // it may go on sending calls, has its connection ended. About the
        // receive time-out "-to"; a reply that leaves slowly is not bounded.
        int32_t configurationSendLimitMs = 5000;
        // Tests and benchmarks: listen on this address only (the device
        // listens on all), at this configuration port (0: the system picks
        // one) instead of the Supervisor's.
        std::string address;
        std::optional<uint16_t> configurationPort;
        // Tests and benchmarks: builds each connection's interface in place
        // of ConfigurationInterface::Build (which needs the acquisition).
        void (*buildInterface)(ConfigurationInterface& configuration,
                               const VivedOzuzoveDezezazudNs::SharedPtr<Supervisor>& root) = nullptr;

        // ---- the PLC port ----
        // The operations of one PLC connection (its PLCInterface), given the
        // server's stop token and the Supervisor. Without it the PLC port is
        // not listened on.
        VivedOzuzoveDezezazudNs::SharedPtr<IPLCOperations> (*createPlcOperations)(
            const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::WaitToken>& stopToken,
            const VivedOzuzoveDezezazudNs::SharedPtr<Supervisor>& root) = nullptr;
        // A configuration or PLC connection whose reply has not moved for
        // so long (its peer takes none of it) gives its slot to a new
        // connection when every slot is held (0: never).
        int32_t stalledReplyMs = 1000;
        // A connection beyond the limit waits up to so long for a slot (one
        // ending, or a reply stalling that long) before it is closed; the
        // connections after it wait in the listener's queue meanwhile, so
        // that they come in their order (0: closed at once).
        int32_t roomWaitMs = 2000;
        // Tests: this PLC port (0: the system picks one) instead of the Supervisor's.
        std::optional<uint16_t> plcPort;
        // PLC connections served at the same time (a thread each); one beyond
        // takes the slot of the one idle longest (see above).
        std::size_t maxPlcConnections = 16;
        PlcLimits plcLimits;
        // The time a PLC's reply may wait for the PLC to take any of it (0:
        // no bound), as configurationSendLimitMs.
        int32_t plcSendLimitMs = 5000;
        // A failed accept (no descriptor left, an aborted connection) waits
        // this long before the next; only the stop token ends an accept loop.
        long acceptRetryUs = 100000;
        // Tests: this telnet port (0: the system picks one) instead of the Supervisor's.
        std::optional<uint16_t> telnetPort;
        // The time a console answer may wait for the telnet client to take
        // any of it (0: no bound), as configurationSendLimitMs.
        int32_t telnetSendLimitMs = 5000;
        // Stop: how long the PLC and telnet connections, whose commands end
        // on the stop token, are given to write the reply in progress and end
        // before they are shut down.
        long stopGraceUs = 2'000'000;
        // Tests: starts each accept thread in place of the thread's own
        // Start, with its result (ResultOk when it started).
        int (*startAcceptThread)(VivedOzuzoveDezezazudNs::Threading::Thread& thread,
                                 VivedOzuzoveDezezazudNs::BaseDelegate1<const VivedOzuzoveDezezazudNs::RawPtr&>& entry,
                                 const VivedOzuzoveDezezazudNs::RawPtr& argument) = nullptr;
    };

    // What one accept thread is given: the stop token of its start and the
    // listening socket of its port.
    struct TargetThreadParam {
        VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::WaitTokenSource> waitToken;
        VivedOzuzoveDezezazudNs::SharedPtr<Thrift::Transport::TServerSocket> serverSocket;
    };

    TCPTransportServer();
    explicit TCPTransportServer(const Settings& settings);
    // Stops a started server; drivers still running are no longer reported
    // to it (they were handed to the finalization queue by Stop).
    ~TCPTransportServer() override;
    TCPTransportServer(const TCPTransportServer&) = delete;
    TCPTransportServer& operator=(const TCPTransportServer&) = delete;

    void Build(const SupervisorPtr& root) override;
    bool IsStarted() override;
    // Listens on the configured ports and starts their accept threads; false
    // when already started, a port cannot be listened on or an accept thread
    // cannot start (nothing is left open then).
    bool Start() override;
    // Ends the accept threads, gives the PLC and telnet connections up to
    // stopGraceUs to answer and end, and shuts every connection still listed
    // down; false when not started.
    bool Stop() override;

    // Connections listed (accepted and not reported finished).
    std::size_t DriverCount();
    // The configuration port listened on since the last Start (0 before).
    uint16_t ConfigurationPort();
    // The PLC port listened on since the last Start (0 before or without one).
    uint16_t PlcPort();
    // The telnet port listened on since the last Start (0 before or without one).
    uint16_t TelnetPort();

private:
    // The drivers report their end through this link, not through the server
    // itself: the destructor cuts it, so a driver ending later finds no server.
    struct Link;

    void configurationConnectionThreadTarget(const VivedOzuzoveDezezazudNs::RawPtr& argument);
    void interfaceFinished(ThreadPoolChannelDriver& driver);
    // One accepted configuration connection: its objects built, its driver
    // listed and then started. False when it was refused or could not be made.
    bool ServeConfigurationConnection(const VivedOzuzoveDezezazudNs::SharedPtr<Thrift::Transport::TSocket>& socket,
                                      const TargetThreadParam& param);
    // The PLC port's accept loop ("PLCConnectionThread") and its connections.
    void plcConnectionThreadTarget(const VivedOzuzoveDezezazudNs::RawPtr& argument);
    bool ServePlcConnection(const VivedOzuzoveDezezazudNs::SharedPtr<Thrift::Transport::TSocket>& socket,
                            const TargetThreadParam& param);
    void plcInterfaceFinished(SingleThreadChannelDriver& driver);
    // An accept thread's body: serve for each connection of the argument's port.
    using ServeConnection = bool (TCPTransportServer::*)(
        const VivedOzuzoveDezezazudNs::SharedPtr<Thrift::Transport::TSocket>&, const TargetThreadParam&);
    void AcceptOnPort(const VivedOzuzoveDezezazudNs::RawPtr& argument, ServeConnection serve);
    // A PLC connection's (with its operations plc) or a telnet connection's
    // (plc empty) driver listed and started; false (taken off the list
    // again) when its thread did not start.
    bool ListAndStart(const VivedOzuzoveDezezazudNs::SharedPtr<SingleThreadChannelDriver>& driver,
                      const VivedOzuzoveDezezazudNs::SharedPtr<Thrift::Transport::TSocket>& socket,
                      const VivedOzuzoveDezezazudNs::SharedPtr<IPLCOperations>& plc);
    // The telnet port's accept loop ("TelnetConnectionThread") and its connections.
    void telnetConnectionThreadTarget(const VivedOzuzoveDezezazudNs::RawPtr& argument);
    bool ServeTelnetConnection(const VivedOzuzoveDezezazudNs::SharedPtr<Thrift::Transport::TSocket>& socket,
                               const TargetThreadParam& param);
    struct Listed;
    // A driver that has ended taken out of the list and, unless Stop did,
    // handed to the finalization queue.
    template <class Driver>
    void TakeBack(Driver& driver, VivedOzuzoveDezezazudNs::SharedPtr<Driver> Listed::*member);
    // Object lock held: true (the connection shut down, a line logged) when
    // the port's connection limit is reached.
    bool Refused(const VivedOzuzoveDezezazudNs::SharedPtr<Thrift::Transport::TSocket>& socket, bool configuration)
        ZIDUD_REQUIRES(this);
    // A connection that may make room for a new one: its reply stalled for
    // stalledMs, or (a PLC connection) idle between commands for idleMs
    // (-1 when not).
    struct RoomCandidate {
        VivedOzuzoveDezezazudNs::SharedPtr<Thrift::Transport::TSocket> socket;
        VivedOzuzoveDezezazudNs::SharedPtr<IPLCOperations> plc;
        int64_t stalledMs = -1;
        int64_t idleMs = -1;
    };
    // Object lock held: the connections of the port served (not shut down
    // yet); with candidates given, those that may make room added to it.
    std::size_t ConnectionsHeld(bool configuration, std::vector<RoomCandidate>* candidates) ZIDUD_REQUIRES(this);
    // Object lock held: the candidate the listed connection is now.
    RoomCandidate CandidateOf(const Listed& listed) ZIDUD_REQUIRES(this);
    // Before a new connection of the port is served: when every slot is
    // held, the connection whose reply has not moved longest (at least
    // stalledReplyMs), else, on the PLC port, the one idle longest between
    // commands, is shut down and handed to the finalization queue (it ends on
    // its own). A PLC connection whose PLC holds a session (or a task it
    // started) stays. A PLC connection whose command is at work is not idle;
    // one whose reply waits for the PLC to take it is. When none can go,
    // nothing is closed.
    // True when the port is below its limit then (without a connection
    // closed, or with one).
    bool MakeRoom(bool configuration) ZIDUD_EXCLUDES(this);
    // MakeRoom tried again until it makes room, for up to roomWaitMs, or
    // until the stop token is signalled.
    void AwaitRoom(bool configuration, VivedOzuzoveDezezazudNs::WaitToken& stopToken) ZIDUD_EXCLUDES(this);
    // Object lock held: the listed connection's socket shut down and its
    // driver handed to the finalization queue (it ends on its own).
    void Dispose(Listed& listed) ZIDUD_REQUIRES(this);
    // Object lock held: each driver not shut down yet disposed of.
    void DisposeDrivers() ZIDUD_REQUIRES(this);
    // Stop, the token cancelled: waits until no PLC or telnet driver is
    // listed any more, at most stopGraceUs.
    void AwaitSingleThreadDrivers() ZIDUD_EXCLUDES(this);

    const Settings settings_;
    std::shared_ptr<Link> link_;
    SupervisorPtr supervisor ZIDUD_GUARDED_BY(this);
    bool started ZIDUD_GUARDED_BY(this) = false;
    uint16_t configurationPort_ ZIDUD_GUARDED_BY(this) = 0;
    uint16_t plcPort_ ZIDUD_GUARDED_BY(this) = 0;
    uint16_t telnetPort_ ZIDUD_GUARDED_BY(this) = 0;
    struct Listed {
        DriverPtr driver;
        // The connection, shut down by Stop.
        VivedOzuzoveDezezazudNs::SharedPtr<Thrift::Transport::TSocket> socket;
        bool configuration = false;
        bool disposed = false;
        // A PLC or telnet connection's driver (driver is empty then).
        VivedOzuzoveDezezazudNs::SharedPtr<SingleThreadChannelDriver> plcDriver;
        // A PLC connection's operations (empty for a telnet connection, which
        // is not counted against the PLC connections).
        VivedOzuzoveDezezazudNs::SharedPtr<IPLCOperations> plc;
    };
    std::vector<Listed> drivers ZIDUD_GUARDED_BY(this);
    std::vector<VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::Threading::Thread>> threads
        ZIDUD_GUARDED_BY(this);
    VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::WaitTokenSource> waitToken ZIDUD_GUARDED_BY(this);
    ZIDUD_INSTANCE_DELEGATE(TCPTransportServer, 1, configurationConnectionThreadTargetDelegate,
                            configurationConnectionThreadTarget, VivedOzuzoveDezezazudNs::RawPtr const&);
    ZIDUD_INSTANCE_DELEGATE(TCPTransportServer, 1, plcConnectionThreadTargetDelegate, plcConnectionThreadTarget,
                            VivedOzuzoveDezezazudNs::RawPtr const&);
    ZIDUD_INSTANCE_DELEGATE(TCPTransportServer, 1, telnetConnectionThreadTargetDelegate,
                            telnetConnectionThreadTarget, VivedOzuzoveDezezazudNs::RawPtr const&);
};

// Installs the Supervisor's factory of the terminal server.
void InstallTerminal();

}  // namespace ORK710_NS
