// The PLC command service over scripted connections with the fake
// operations: a table of request bytes to reply bytes (tokens and blanks,
// unknown and lower-case mnemonics, the empty line, surplus and missing
// fields, number and boolean ranges, carriage returns inside arguments,
// base64 uploads and downloads, the reply escapes), the bounds on tokens and
// uploads, replies abandoned at unset markers, the call lines and the owner
// termination after context replies. Then real peers on a loopback
// connection: socat, and Python's base64 for uploads and downloads.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CapturedOutput.hpp"
#include "CommandRun.hpp"
#include "FakePlcOperations.hpp"
#include "PlcConnectionDriver.hpp"
#include "ScriptedTransport.hpp"
#include "Thrift.Transport.hpp"
#include "TestPaths.hpp"

namespace plc_service_test {

namespace {

using namespace ORK710_NS;
using plctest::FakePlcOperations;
using thrifttest::ScriptedTransport;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

// One connection's requests served on the calling thread until the input
// ends or the loop stops; what was flushed to the peer.
struct Session {
    // perRead caps how many bytes one read of the scripted input hands over. The default is larger
    // than any request here, so a request arrives whole unless a test asks for smaller pieces.
    explicit Session(std::string input, int32_t perRead = 1 << 30, PlcLimits limits = {})
        : transport(MakeShared<ScriptedTransport>(std::move(input), perRead)), plc(MakeShared<FakePlcOperations>()) {
        settings.limits = limits;
    }
    // Builds the driver over the scripted transport and serves until the loop ends, all on the
    // calling thread, so the result and the fake's records can be read afterwards without locking.
    std::string Run() {
        auto driver = CreatePlcConnectionDriver(SharedPtr<Thrift::Transport::TTransport>(transport), {},
                                                SharedPtr<IPLCOperations>(plc), settings);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so
        // don't compile in a function that returns a string. The if below then keeps a null driver
        // from being used.
        EXPECT_TRUE(driver);
        if (driver) {
            driver->ServeOnCallingThread();
        }
        return transport->written;
    }

    // Transport and fake are shared with the driver but also held here, so that tests can set them
    // up before Run and inspect them after it.
    SharedPtr<ScriptedTransport> transport;
    SharedPtr<FakePlcOperations> plc;
    PlcConnectionSettings settings;
};

// Every row runs on a Session of its own, so an uploaded file in one row can't show up in the
// download of the next. Code 14 answers a mnemonic that isn't known and 13 arguments that can't be
// read; a row with several requests also shows that the loop goes on after such a reply.
TEST(PlcServiceTest, RequestToReplyTable) {
    struct Row {
        const char* what;
        // A std::string and not a C string, because a request may hold a NUL byte. The control
        // byte row passes its lengths for that reason: 11 bytes in, and 19 out, as four of its
        // bytes gain a backslash and ;14 is put in.
        std::string request;
        std::string reply;
    };
    const Row rows[] = {
        {"device status", "GTDVCS\r\n", "GTDVCS;0;0\r\n"},
        {"lower case is unknown", "bnkst;3\r\n", "bnkst;14\r\n"},
        {"unknown mnemonic", "XYZ;1;2\r\n", "XYZ;14\r\n"},
        {"empty line", "\r\n", ";14\r\n"},
        {"blanks around mnemonic and value", "  BNKST ; 3 \r\n", "BNKST;0;0;Empty Bank\r\n"},
        {"escapes of the reply, the backslash among them", "BNKST;2\r\n", "BNKST;0;1;\\ a\\;b\\\\c\r\n"},
        {"bank out of range", "BNKST;9\r\n", "BNKST;8;128;\r\n"},
        {"trailing text after digits", "BNKST;1x\r\n", "BNKST;0;1;Bank 1\r\n"},
        {"field where none is due", "GTDVCS;\r\n", "GTDVCS;13\r\n"},
        {"surplus field", "BNKST;1;2\r\n", "BNKST;13\r\n"},
        {"missing field", "CPBNK;1;2\r\n", "CPBNK;13\r\n"},
        {"copy answers 0", "CPBNK;1;2;1\r\n", "CPBNK;0\r\n"},
        {"i16 above its range", "BNKST;65539\r\n", "BNKST;13\r\n"},
        {"i16 below its range", "BNKST;-32769\r\n", "BNKST;13\r\n"},
        {"no number", "MDFJB;x\r\n", "MDFJB;13\r\n"},
        {"i32 above its range", "CKBFS;2147483648\r\n", "CKBFS;13\r\n"},
        {"size announcement answers 0", "CKBFS;-5\r\n", "CKBFS;0\r\n"},
        {"bool 2", "STBCK;2\r\n", "STBCK;13\r\n"},
        {"bool 257", "STBCK;257\r\n", "STBCK;13\r\n"},
        {"bool 1", "STBCK;1\r\n", "STBCK;0\r\n"},
        {"carriage return inside the arguments", "BNKST;1\rX;2\r\nGTDVCS\r\n", "BNKST;13\r\nGTDVCS;0;0\r\n"},
        {"blank inside the mnemonic", "BNKST 1\r\n", "BNKST 1;14\r\n"},
        {"control bytes of an unknown mnemonic escaped", std::string("A\x1b[2J\a\0\xff\x7f\r\n", 11),
         std::string("A\\\x1b[2J\\\a\\\0\\\xff\\\x7f;14\r\n", 19)},
        {"UTF-8 of an unknown mnemonic as it is", "\xc3\xa9t\xc3\xa9\r\n", "\xc3\xa9t\xc3\xa9;14\r\n"},
        {"no delimiter before a due field", "CPBNK;1;2 1\r\n", "CPBNK;13\r\n"},
        {"escaped name", "CRTJB;2;my\\;job \r\n", "CRTJB;0\r\n"},
        {"task status", "GTATS\r\n", "GTATS;12;0;1\r\n"},
        {"running job", "GTRJB\r\n", "GTRJB;0;1;1;Bank 1\r\n"},
        {"file size, negative as unsigned", "FNZBCK\r\n", "FNZBCK;12;4294967295\r\n"},
        {"job file bank out of range", "CRTJBF;4\r\nCRTJBF;-1\r\nCRTJBF;3\r\n", "CRTJBF;8\r\nCRTJBF;8\r\nCRTJBF;0\r\n"},
        {"context struct", "FNZBST\r\n", "FNZBST;0;0;Empty Bank\r\n"},
        {"context code", "CLRBNK;1\r\nCLRJBS\r\nRSTDVC\r\n", "CLRBNK;0\r\nCLRJBS;0\r\nRSTDVC;0\r\n"},
        {"download before any file", "DLBF\r\n", "DLBF;2;\r\n"},
        {"upload of three bytes, download", "ULBF;QUJD\r\nDLBF\r\n", "ULBF;0\r\nDLBF;0;QUJD\r\n"},
        {"upload of one byte", "ULBF;QQ==\r\nDLBF\r\n", "ULBF;0\r\nDLBF;0;QQ==\r\n"},
        {"upload of two bytes, ';' after the data", "ULBF; QUI= ;\r\nDLBF\r\n", "ULBF;0\r\nDLBF;0;QUI=\r\n"},
        {"empty upload", "ULBF;\r\nDLBF\r\n", "ULBF;0\r\nDLBF;0;\r\n"},
        {"third '=' fourth not", "ULBF;QU=D\r\n", "ULBF;13\r\n"},
        {"'=' first in a group", "ULBF;=UJD\r\n", "ULBF;13\r\n"},
        {"group cut short by the message end", "ULBF;QUJ\r\nGTDVCS\r\n", "ULBF;13\r\nGTDVCS;0;0\r\n"},
        {"data after padding", "ULBF;QQ==QUJD\r\n", "ULBF;13\r\n"},
        {"blank inside a group", "ULBF;QU JD\r\n", "ULBF;13\r\n"},
        {"text after the data's ';'", "ULBF;QUJD;x\r\n", "ULBF;13\r\n"},
        {"not base64", "ULBF;QU*D\r\n", "ULBF;13\r\n"},
        {"a failed upload empties the file", "ULBF;QUJD\r\nULBF;!!!notbase64\r\nDLBF\r\n",
         "ULBF;0\r\nULBF;13\r\nDLBF;0;\r\n"},
        {"an upload without its field empties the file", "ULBF;QUJD\r\nULBF\r\nDLBF\r\n",
         "ULBF;0\r\nULBF;13\r\nDLBF;0;\r\n"},
        {"input ends inside a message", "GTDVCS\r\nBNKST;1", "GTDVCS;0;0\r\n"},
    };
    for (const Row& row : rows) {
        // Each request is served once in whole reads and once a byte at a time. The reply has to
        // be the same, so no token, escape or CR LF may depend on where a read happens to end.
        for (int32_t perRead : {1 << 30, 1}) {
            SCOPED_TRACE(std::string(row.what) + (perRead == 1 ? " (byte reads)" : ""));
            // Captures the output of this session alone; it is declared before the session and
            // therefore outlives it.
            thrifttest::CapturedOutput log;
            Session session(row.request, perRead);
            EXPECT_EQ(session.Run(), row.reply);
        }
    }
}

// The mapping isn't in numeric order, for example 1 becomes 3 and 4 becomes 2, so the status can't
// be had by casting the state. States outside 0 to 4, tested with 5 and -1, become 128.
TEST(PlcServiceTest, JobStatusMap) {
    const std::pair<int32_t, int32_t> rows[] = {{0, 1}, {1, 3}, {2, 0}, {3, 4}, {4, 2}, {5, 128}, {-1, 128}};
    for (const auto& [jobState, status] : rows) {
        EXPECT_EQ(PlcJobStatus(jobState), status) << jobState;
    }
}

// Checks the values behind the replies. The name sent as my\;job with a blank after it must reach
// the operation as my;job, its escape resolved and the trailing blank cut.
TEST(PlcServiceTest, ArgumentsReachTheOperations) {
    thrifttest::CapturedOutput log;
    Session session("CRTJB;2;my\\;job \r\nSTJBF;1;3\r\nSTBCK;0\r\nCPBNK;1;2;1\r\nULBF;AAEC/w==\r\nACQIMG;-7\r\n");
    session.Run();
    // Compared as a whole and in order. The CPBNK request has no entry here, so a fake that began
    // to record it would need this list changed as well.
    const std::vector<std::string> expected = {"StartNewJob 2 [my;job]", "StartApplyJob 1 3", "StartApplyBackUp 0",
                                               "UploadFile 4", "AcquireImage -7"};
    EXPECT_EQ(session.plc->calls, expected);
    // AAEC/w== decodes to the four bytes 00 01 02 ff. The length is given because the first byte
    // is NUL and would otherwise end the literal at once.
    EXPECT_EQ(session.plc->File(), std::string("\x00\x01\x02\xff", 4));
}

TEST(PlcServiceTest, CallLinesAndOwnerTermination) {
    thrifttest::CapturedOutput captured;
    Session session("CLRBNK;1\r\nGTDVCS\r\nXYZ\r\nGTDVCS;\r\n");
    // The termination runs after the reply has been flushed.
    std::string sentBeforeTermination;
    // Copies what the peer had received at the moment of termination. If the termination came
    // before the flush, the copy would lack the CLRBNK reply; if it came at the end of the
    // connection, the copy would hold later replies too.
    session.plc->onTermination = [&] { sentBeforeTermination = session.transport->written; };
    session.Run();
    // The last request, GTDVCS with a surplus delimiter, is refused before the operation is
    // called, hence a single GetDeviceStatus. Termination carries the code that was answered, here
    // 0.
    const std::vector<std::string> expected = {"ClearBank 1", "Termination 0", "GetDeviceStatus"};
    EXPECT_EQ(session.plc->calls, expected);
    EXPECT_EQ(sentBeforeTermination, "CLRBNK;0\r\n");
    // Taken after Run has returned, so that the line logged when the loop stops is included.
    const std::string log = captured.Take();
    EXPECT_EQ(thrifttest::CountOf(log, "PLC Interface: Starting"), 1);
    EXPECT_EQ(thrifttest::CountOf(log, "PLC Interface: Start call to CLRBNK"), 1);
    EXPECT_EQ(thrifttest::CountOf(log, "PLC Interface: End call to CLRBNK"), 1);
    // One, although GTDVCS was sent twice: the refused request logs no call line.
    EXPECT_EQ(thrifttest::CountOf(log, "PLC Interface: Start call to GTDVCS"), 1);
    EXPECT_EQ(thrifttest::CountOf(log, "PLC Interface: End call to GTDVCS"), 1);
    // Exception replies log nothing.
    EXPECT_EQ(thrifttest::CountOf(log, "XYZ"), 0);
    EXPECT_EQ(thrifttest::CountOf(log, "PLC Interface: Stopping"), 1);
    // The counts above show that both lines exist, so neither find yields npos and the comparison
    // is one of real positions.
    EXPECT_LT(log.find("End call to CLRBNK"), log.find("Start call to GTDVCS"));
}

// A field left at its unset marker abandons the reply unflushed and ends
// the connection's loop; the operation has run, a context command still
// terminates, and each call has its two lines.
TEST(PlcServiceTest, UnsetMarkersAbandonTheReply) {
    struct Row {
        std::string request;
        // The command whose reply fields the fake is told to leave unset. The last three rows use
        // the code 129 instead, which is itself the unset marker of a code.
        std::string unsetCommand;
        int32_t code;
        // Commands that work on the context also show a termination, and it receives 129 when the
        // code was left unset, as in the CNGJB row.
        std::vector<std::string> calls;
    };
    const Row rows[] = {
        {"GTDVCS\r\n", "GTDVCS", 0, {"GetDeviceStatus"}},
        {"GTATS\r\n", "GTATS", 0, {"GetAsyncTaskStatus"}},
        {"BNKST;1\r\n", "BNKST", 0, {"GetBankStatus 1"}},
        {"GTRJB\r\n", "GTRJB", 0, {"GetRunningJob"}},
        {"FNZJBF\r\n", "FNZJBF", 0, {"FinalizeCreateJobFile"}},
        {"DLBF\r\n", "DLBF", 0, {"DownloadFile"}},
        {"CNGJB;1\r\n", "CNGJB", 0, {"ChangeJob 1", "Termination 129"}},
        {"CLRBNK;1\r\n", "", 129, {"ClearBank 1", "Termination 129"}},
        {"ACQIMG;1\r\n", "", 129, {"AcquireImage 1"}},
        {"CRTJB;1;x\r\n", "", 129, {"StartNewJob 1 [x]"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request);
        thrifttest::CapturedOutput captured;
        // The extra GTDVCS proves that the loop has ended: were it still served, its reply would
        // appear in the output and a further GetDeviceStatus in the calls.
        Session session(row.request + "GTDVCS\r\n");
        session.plc->leaveUnset.push_back(row.unsetCommand);
        // Cuts at the first delimiter or, for a command without arguments, at the carriage return:
        // BNKST;1 gives BNKST, and GTDVCS followed by CR LF gives GTDVCS.
        const std::string mnemonic = row.request.substr(0, row.request.find_first_of(";\r"));
        session.plc->codes[mnemonic] = row.code;
        EXPECT_EQ(session.Run(), "");
        // Checked apart from the empty output, since a flush with nothing to send would leave the
        // output empty as well.
        EXPECT_EQ(session.transport->flushes, 0);
        EXPECT_EQ(session.plc->calls, row.calls);
        const std::string log = captured.Take();
        EXPECT_EQ(thrifttest::CountOf(log, "End call to " + mnemonic), 1);
        EXPECT_EQ(thrifttest::CountOf(log, "PLC Interface: Stopping"), 1);
    }
}

// Rows come in pairs around each limit. A name of 16 characters passes and one of 17 gives 13;
// eight base64 characters decode to 6 bytes and pass, while the twelve ending in == decode to 7
// and fail. A GTDVCS after an overrun shows that the rest of the long message is skipped and the
// connection lives on.
TEST(PlcServiceTest, TokenAndUploadBounds) {
    PlcLimits limits;
    // The bound counts characters, not the value: seventeen zeros and a 1 would be bank 1, yet are
    // refused. An overlong mnemonic is echoed cut to 16 characters and answered with 13, not with
    // the 14 of an unknown one.
    limits.maxTokenLength = 16;
    limits.maxUploadBytes = 6;
    struct Row {
        std::string request;
        std::string reply;
    };
    const Row rows[] = {
        {std::string(20, 'A') + ";1\r\nGTDVCS\r\n", std::string(16, 'A') + ";13\r\nGTDVCS;0;0\r\n"},
        {"CRTJB;1;" + std::string(16, 'n') + "\r\n", "CRTJB;0\r\n"},
        {"CRTJB;1;" + std::string(17, 'n') + "\r\nGTDVCS\r\n", "CRTJB;13\r\nGTDVCS;0;0\r\n"},
        {"BNKST;" + std::string(17, '0') + "1\r\n", "BNKST;13\r\n"},
        {"ULBF;QUJDREVG\r\nDLBF\r\n", "ULBF;0\r\nDLBF;0;QUJDREVG\r\n"},
        {"ULBF;QUJDREVGRw==\r\nGTDVCS\r\n", "ULBF;13\r\nGTDVCS;0;0\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request);
        thrifttest::CapturedOutput log;
        // Reads of 3 bytes make the tokens straddle several reads, so the bounds must hold across
        // them and not per read.
        Session session(row.request, 3, limits);
        EXPECT_EQ(session.Run(), row.reply);
    }
}

// Base64 of every length from 0 to 70 bytes and of 1 MB, up and down again.
TEST(PlcServiceTest, UploadDownloadRoundTrip) {
    // A fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 random(97);
    // Lengths 0 to 5 meet each remainder by three, and with it no padding, two '=' and one '='.
    // The megabyte spans many reads.
    for (size_t length : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{70},
                          size_t{1024 * 1024}}) {
        SCOPED_TRACE(length);
        std::string bytes(length, '\0');
        for (char& c : bytes) {
            c = static_cast<char>(random());
        }
        thrifttest::CapturedOutput log;
        // Encoded by the download of a file set directly, decoded by the upload.
        Session down("DLBF\r\n");
        down.plc->fileBuffer = MakeShared<VivedOzuzoveDezezazudNs::BytesBuffer>(bytes.data(),
                                                                                static_cast<int32_t>(bytes.size()));
        const std::string reply = down.Run();
        // An ASSERT, since the substr calls below rely on these seven characters being there.
        ASSERT_EQ(reply.substr(0, 7), "DLBF;0;");
        // Nine is the seven characters of the prefix and the two of the closing CR LF.
        const std::string text = reply.substr(7, reply.size() - 9);
        // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 = 2
        // groups and 8 characters, 0 bytes give none.
        EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
        // With the five characters of the mnemonic and its delimiter in front, a full read of 1000
        // ends 995 characters into the data, three into a group of four, so the decoder must carry
        // a partial group over to the next read.
        Session up("ULBF;" + text + "\r\n", 1000);
        EXPECT_EQ(up.Run(), "ULBF;0\r\n");
        // Compared inside EXPECT_TRUE so that a mismatch doesn't print up to a megabyte of bytes
        // twice.
        EXPECT_TRUE(up.plc->File() == bytes);
        // Held once: the decoded upload keeps no room beyond its bytes (a
        // back-up's upload is as large as the back-up).
        if (length > 0) {
            ASSERT_TRUE(up.plc->fileBuffer);
            EXPECT_EQ(up.plc->fileBuffer->GetCapacity(), up.plc->fileBuffer->GetLength());
        }
    }
}

// Real peers on a loopback connection served by the threaded driver.
class LoopbackPlc {
public:
    LoopbackPlc() {
        // Port 0 lets the system choose a free port, so parallel runs don't collide. A failed
        // Listen drops the listener, and Port then returns 0, which the tests check before they
        // start a server thread.
        listener = MakeShared<Thrift::Transport::TServerSocket>();
        if (!listener || !listener->Listen("127.0.0.1", 0)) {
            listener.Reset();
        }
    }
    ~LoopbackPlc() {
        if (listener) {
            listener->Close();
        }
    }
    uint16_t Port() const { return listener ? listener->Port() : 0; }
    // Accepts connections and serves each with the fake until count have ended.
    void Serve(int count) {
        // One connection at a time: the next is accepted after the last has been finalized. The
        // count must match the connections the peer opens, because Serve waits for all of them and
        // the test joins its thread.
        for (int served = 0; served < count; ++served) {
            SharedPtr<Thrift::Transport::TSocket> socket;
            while (!socket) {
                socket = listener->Accept(nullptr);
            }
            PlcConnectionSettings settings;
            // The class bits combined with a level midway between the system's lowest and highest
            // priority.
            settings.priority = GOS_task_get_priority_class() |
                                static_cast<uint32_t>((GOS_task_get_min_priority() + GOS_task_get_max_priority()) / 2);
            auto driver = CreatePlcConnectionDriver(SharedPtr<Thrift::Transport::TTransport>(socket), {},
                                                    SharedPtr<IPLCOperations>(plc), settings);
            ASSERT_TRUE(driver);
            // The callback holds references to these three locals. Serve must therefore not leave
            // this round before the callback has run, which the wait below ensures.
            std::mutex mutex;
            std::condition_variable changed;
            bool finished = false;
            // Set before Start, because a short connection could end before Serve got around to
            // setting it.
            driver->onFinished = [&](SingleThreadChannelDriver&) {
                std::lock_guard<std::mutex> hold(mutex);
                finished = true;
                // Notified under the lock, so the waiter can't return and destroy the condition
                // variable while the notification is still using it.
                changed.notify_all();
            };
            ASSERT_TRUE(driver->Start());
            std::unique_lock<std::mutex> hold(mutex);
            // The predicate covers a connection that finished before the wait began, as well as
            // spurious wakeups.
            changed.wait(hold, [&] { return finished; });
            hold.unlock();
            driver->Finalize();
        }
    }

    SharedPtr<Thrift::Transport::TServerSocket> listener;
    // Shared by all connections of one LoopbackPlc, so state such as an uploaded file outlasts a
    // connection. Tests set it up before starting the server thread, as nothing here locks it.
    SharedPtr<FakePlcOperations> plc = MakeShared<FakePlcOperations>();
};

TEST(PlcServiceTest, SocatPeer) {
    thrifttest::CapturedOutput log;
    LoopbackPlc loop;
    // Must come before the thread starts: an ASSERT that returned past a joinable std::thread
    // would end the whole process.
    ASSERT_NE(loop.Port(), 0);
    std::thread server([&] { loop.Serve(1); });
    // The replies are turned into hex digits so that their CR LF bytes can be compared exactly.
    // The -t 30 lets socat wait up to 30 seconds for replies after printf has ended its input.
    const thrifttest::CommandRun run = thrifttest::RunCommand(
        "printf 'GTDVCS\\r\\nbnkst\\r\\n' | socat -t 30 - TCP:127.0.0.1:" + std::to_string(loop.Port()) + " | od -An -tx1 | tr -d ' \\n'");
    server.join();
    EXPECT_EQ(run.status, 0) << run.output;
    std::string expected;
    // The unsigned type keeps a byte from 0x80 upwards from being sign-extended and printed with
    // more than two digits.
    for (unsigned char c : std::string("GTDVCS;0;0\r\nbnkst;14\r\n")) {
        char hex[3];
        std::snprintf(hex, sizeof(hex), "%02x", c);
        expected += hex;
    }
    EXPECT_EQ(run.output, expected);
}

// The fields of reply lines as a PLC reads them: a backslash makes the next
// byte literal, an unescaped ';' ends a field, an unescaped CR LF the line.
std::vector<std::vector<std::string>> PlcFields(const std::string& replies) {
    // Begins with one line holding one empty field, so that lines.back().back() exists from the
    // first byte on. For A;b\;c and CR LF the result is one line with the fields A and b;c.
    std::vector<std::vector<std::string>> lines(1, std::vector<std::string>(1));
    for (size_t i = 0; i < replies.size(); ++i) {
        // Tested before the delimiters, so an escaped ';' or CR goes into the field. A backslash
        // that is the last byte has nothing to escape and is kept as it is by the final branch.
        if (replies[i] == '\\' && i + 1 < replies.size()) {
            lines.back().back().push_back(replies[++i]);
        } else if (replies[i] == ';') {
            lines.back().emplace_back();
        } else if (replies.compare(i, 2, "\r\n") == 0) {
            // Opens the next line with one empty field; the extra step of i then passes over the
            // LF.
            lines.emplace_back(1);
            ++i;
        } else {
            lines.back().back().push_back(replies[i]);
        }
    }
    // The last CR LF has opened a line that holds nothing. Dropping it also drops text without a
    // closing CR LF, and leaves no lines for empty input.
    lines.pop_back();
    return lines;
}

// Names that need escapes reach a real peer (socat) as one field each and
// read back as they were: the escape character before a delimiter and at the
// start of a name, and bytes no UTF-8 text holds (a lead byte without its
// continuation, lone continuation bytes) beside UTF-8 text.
TEST(PlcServiceTest, SocatPeerReadsNamesBackAsTheyWere) {
    thrifttest::CapturedOutput log;
    LoopbackPlc loop;
    ASSERT_NE(loop.Port(), 0);
    const std::string delimited = "A\\;7;B";
    const std::string escapeFirst = "\\end";
    const std::string notText = "\xc3\x28\xa0\xa1 \xc3\xa9";
    // The running job is on bank 1, so GTRJB brings back the name that starts with the escape
    // character. The names are set before the server thread exists and need no lock.
    loop.plc->bankNames = {{0, delimited}, {1, escapeFirst}, {3, notText}};
    std::thread server([&] { loop.Serve(1); });
    const thrifttest::CommandRun run = thrifttest::RunCommand("printf 'BNKST;0\\r\\nGTRJB\\r\\nBNKST;3\\r\\n' | socat -t 30 - TCP:127.0.0.1:" +
                                                              std::to_string(loop.Port()));
    server.join();
    EXPECT_EQ(run.status, 0) << run.output;
    // The exact bytes on the wire: a backslash before each backslash, delimiter and byte that
    // isn't part of valid UTF-8, while the parenthesis, the blank inside the name and the two-byte
    // character pass unchanged.
    EXPECT_EQ(run.output, "BNKST;0;1;A\\\\\\;7\\;B\r\nGTRJB;0;1;1;\\\\end\r\nBNKST;0;0;\\\xc3(\\\xa0\\\xa1 \xc3\xa9\r\n");
    const std::vector<std::vector<std::string>> expected = {
        {"BNKST", "0", "1", delimited}, {"GTRJB", "0", "1", "1", escapeFirst}, {"BNKST", "0", "0", notText}};
    EXPECT_EQ(PlcFields(run.output), expected);
}

TEST(PlcServiceTest, PythonBase64Peer) {
    thrifttest::CapturedOutput log;
    LoopbackPlc loop;
    ASSERT_NE(loop.Port(), 0);
    // Each size: one connection that uploads random bytes and downloads them.
    const int sizes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1000000};
    // One connection is served for each size, so the script has to open exactly as many as the
    // list has entries.
    std::thread server([&] { loop.Serve(static_cast<int>(std::size(sizes))); });
    std::string arguments;
    for (int size : sizes) {
        arguments += " " + std::to_string(size);
    }
    // Standard error is merged into the output, so a Python traceback shows up in the failure
    // message.
    const thrifttest::CommandRun run = thrifttest::RunCommand("python3 " + testpaths::SourcePath("zulapp/terminal/tests/plc_transfer.py") + " " +
                                                              std::to_string(loop.Port()) + arguments + " 2>&1");
    server.join();
    EXPECT_EQ(run.status, 0) << run.output;
    // The exit status alone wouldn't show that each size was compared; one line per size does.
    EXPECT_EQ(thrifttest::CountOf(run.output, "same bytes"), static_cast<int>(std::size(sizes))) << run.output;
}

}  // namespace

}  // namespace plc_service_test
