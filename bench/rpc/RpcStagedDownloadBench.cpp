// DownloadStagedImage of one 1280 x 960 staged image over loopback TCP, call
// by call from a raw socket: our connection driver serving a session's job
// against Apache Thrift C++'s TThreadPoolServer whose handler hands back the
// same image (the reply bytes are checked equal before timing). The
// "InTurn" case alternates the two within one run and reports the ratio
// itself. Run it with standard output sent to /dev/null (our driver logs
// each call).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "LoopbackDriver.hpp"
#include "QuickTraining.hpp"
#include "ScriptedTransport.hpp"
#include "TeachingBenchRig.hpp"

#ifdef ZUL_HAVE_THRIFT_CPP_SERVER
#include "ApachePeer.hpp"
#endif

namespace {

using namespace configtest;
using namespace teachingbench;

// Times one DownloadStagedImage call at a time on a connected socket, from the first byte sent to
// the last reply byte read. Bench::SetUp uploads and stages an image, encodes the call with the
// returned id and learns the reply's length from a first, parsed reply. Later downloads read
// exactly that many bytes without parsing, so call and replySize must stay fixed once set. With
// the Thrift peer built in, set-up also demands byte-equal replies from both servers. A successful
// SetUp must be paired with TearDown, while SetUpOrSkip cleans up after a failed one.
constexpr int32_t Width = 1280, Height = 960;
constexpr uint64_t Slot = 4;
constexpr const char* NotSetUp = "not set up (or the peer's reply differs from ours)";

// send may take only part of the bytes, so the loop resumes at done. MSG_NOSIGNAL turns a closed
// connection into an error return instead of a SIGPIPE that would end the process.
bool SendAll(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        done += static_cast<size_t>(sent);
    }
    return true;
}

// The size of bytes on entry is the count to read; the string is filled in place and never
// resized. A recv of 0 means that the other side closed before the reply was complete.
bool ReceiveAll(int fd, std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t got = ::recv(fd, bytes.data() + done, bytes.size() - done, 0);
        if (got <= 0) {
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

#ifdef ZUL_HAVE_THRIFT_CPP_SERVER
// The peer's handler: the staged image as our service reports it.
class StagedImageHandler final : public zulservice::ZULServiceNull {
public:
    // Copies pixels and shape out of the staged result, so the handler keeps its own data. The
    // __set_ calls also mark fields as present, without which Thrift leaves optional ones out of
    // the reply.
    explicit StagedImageHandler(const ConfigurationInterface::ImageResult& staged) {
        const auto& s = staged.image.shape;
        pixels.assign(reinterpret_cast<const char*>(staged.image.rawData->GetBuffer()),
                      static_cast<size_t>(staged.image.rawData->Count()));
        shape.__set_cropWidth(s.cropWidth);
        shape.__set_cropHeigth(s.cropHeigth);
        shape.__set_anchorRow(s.anchorRow);
        shape.__set_anchorCol(s.anchorCol);
        shape.__set_imageWidth(s.imageWidth);
        shape.__set_imageHeight(s.imageHeight);
        shape.__set_sensorAnchorRow(s.sensorAnchorRow);
        shape.__set_sensorAnchorCol(s.sensorAnchorCol);
    }
    // The image id is ignored: any id gets the stored image.
    void DownloadStagedImage(zulservice::ImageResult& result, const int64_t) override {
        result.__set_returnType(0);
        result.__set_state(0);
        zulservice::ImageData image;
        image.__set_rawData(pixels);
        image.__set_shape(shape);
        result.__set_image(image);
    }

private:
    std::string pixels;
    zulservice::ImageShape shape;
};
#endif

// Our driver with a session whose job holds the staged image, and the peer
// serving the same; each with a client socket.
struct Bench {
    // Stops at the first step that fails and leaves the rest at its defaults, which TearDown can
    // handle.
    bool SetUp() {
        if (!StartRig(rig, Slot)) {
            return false;
        }
        loop.emplace();
        if (!loop->Ready() || !OpenStoredJob(rig, *loop->configuration, Slot)) {
            return false;
        }
        ConfigurationInterface& configuration = *loop->configuration;
        const RowColumn margin = Locked(configuration, [&] { return configuration.BorderMargin(); });
        std::vector<char> pixels(static_cast<size_t>(Width) * Height);
        for (size_t i = 0; i < pixels.size(); ++i) {
            // Only the low byte is kept. The shifted term adds one every 2048 pixels, so the rows
            // of the pattern drift: pixel 0 is 0, pixel 2048 is (14336 + 1) modulo 256 = 1.
            pixels[i] = static_cast<char>(i * 7 + (i >> 11));
        }
        if (UploadAtOrigin(configuration, margin, pixels.data(), Height, Width) != Code::Done) {
            return false;
        }
        const ConfigurationInterface::StageImageResult staged = configuration.StageImage(0);
        if (staged.returnType != Code::Done) {
            return false;
        }
        // The argument is field 1 of type i64 (10), sent high word first as the binary protocol is
        // big-endian: an id of 0x100000002 goes out as the words 1 and 2.
        call = rpctest::LoopbackDriver::Call("DownloadStagedImage", 1,
                                             thrifttest::Bytes({10, 0, 1}) +
                                                 thrifttest::I32(static_cast<int32_t>(staged.imageId >> 32)) +
                                                 thrifttest::I32(static_cast<int32_t>(staged.imageId)));
        std::string method, body;
        int32_t sequence = 0;
        // Reading this reply in full also leaves the socket at a message boundary for the raw
        // downloads that follow.
        if (!loop->Send(call) || !loop->ReadReply(method, sequence, body)) {
            return false;
        }
        // Version word and name length (8), the name, the sequence id (4), then the body. With the
        // 19-letter method name the header takes 31 bytes.
        replySize = 8 + method.size() + 4 + body.size();
        // Borrowed from loop; TearDown closes only peer itself.
        ours = loop->client;
        // Without Nagle's algorithm a small call leaves at once instead of waiting for earlier
        // data to be acknowledged.
        const int one = 1;
        (void)::setsockopt(ours, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
#ifdef ZUL_HAVE_THRIFT_CPP_SERVER
        // Fetched directly from the interface, so the peer's handler gets the very image that our
        // service sends.
        const ConfigurationInterface::ImageResult image = configuration.DownloadStagedImage(staged.imageId);
        if (image.returnType != Code::Done) {
            return false;
        }
        peerServer.emplace(2, std::make_shared<StagedImageHandler>(image));
        peer = rpctest::ConnectLoopback(peerServer->Port());
        (void)::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // Whole messages are compared; the sequence ids agree too because both servers receive the
        // same call bytes.
        std::string mine(replySize, '\0'), theirs(replySize, '\0');
        if (peer < 0 || !Download(ours, mine) || !Download(peer, theirs) || mine != theirs) {
            return false;
        }
#endif
        return true;
    }
    // Also runs after a partial SetUp, hence the checks. The session is cancelled while its
    // configuration still exists, and loop goes before the rig whose supervisor the configuration
    // was built on.
    void TearDown() {
        if (peer >= 0) {
            ::close(peer);
        }
#ifdef ZUL_HAVE_THRIFT_CPP_SERVER
        peerServer.reset();
#endif
        if (loop && loop->configuration) {
            (void)CancelSession(*loop->configuration);
        }
        loop.reset();
        rig.TearDown();
    }
    // reply must already be replySize long. After a failure the stream may stand in the middle of
    // a message, so the socket can't be used for another call.
    bool Download(int fd, std::string& reply) { return SendAll(fd, call) && ReceiveAll(fd, reply); }

    SessionRig rig;
    std::optional<rpctest::LoopbackDriver> loop;
#ifdef ZUL_HAVE_THRIFT_CPP_SERVER
    std::optional<rpcbench::ApacheThreadPoolServer> peerServer;
#endif
    std::string call;
    size_t replySize = 0;
    int ours = -1;
    int peer = -1;
};

void Downloads(benchmark::State& state, bool peer) {
    Bench bench;
    if (!SetUpOrSkip(state, bench, NotSetUp)) {
        return;
    }
    // Allocated once, outside the timed loop, and overwritten by each download.
    std::string reply(bench.replySize, '\0');
    for (auto _ : state) {
        if (!bench.Download(peer ? bench.peer : bench.ours, reply)) {
            state.SkipWithError("connection lost");
            break;
        }
    }
    // Counts reply bytes only, not the call's.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bench.replySize));
    bench.TearDown();
}

void BM_DownloadStagedImageOurs(benchmark::State& state) { Downloads(state, false); }
// Real time is needed because the server works on other threads, whose time the client thread's
// CPU clock would miss.
BENCHMARK(BM_DownloadStagedImageOurs)->Unit(benchmark::kMicrosecond)->UseRealTime();

#ifdef ZUL_HAVE_THRIFT_CPP_SERVER
void BM_DownloadStagedImageApache(benchmark::State& state) { Downloads(state, true); }
BENCHMARK(BM_DownloadStagedImageApache)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Ours and the peer's in turn; the ratio of the medians.
void BM_DownloadStagedImageInTurn(benchmark::State& state) {
    Bench bench;
    if (!SetUpOrSkip(state, bench, NotSetUp)) {
        return;
    }
    std::string reply(bench.replySize, '\0');
    std::vector<double> ours, peer;
    for (auto _ : state) {
        // Taking both within each iteration exposes them to the same drift in machine load.
        for (const bool apache : {false, true}) {
            const auto start = std::chrono::steady_clock::now();
            if (!bench.Download(apache ? bench.peer : bench.ours, reply)) {
                state.SkipWithError("connection lost");
                break;
            }
            (apache ? peer : ours)
                .push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
    }
    bench.TearDown();
    const double o = Median(ours), p = Median(peer);
    // Median returns 0 for no samples, so this also keeps the ratio from dividing by zero. A ratio
    // of 0.9 means ours took 90 % of the peer's time.
    if (o > 0 && p > 0) {
        state.counters["ours_us"] = o;
        state.counters["apache_us"] = p;
        state.counters["ours_over_apache"] = o / p;
    }
}
BENCHMARK(BM_DownloadStagedImageInTurn)->Unit(benchmark::kMicrosecond)->UseRealTime();
#endif

}  // namespace
