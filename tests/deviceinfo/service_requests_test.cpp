// The file-system and plain requests against the simulated companion service.
#include "deviceinfo/service_requests.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <future>
#include <string>
#include <vector>

#include "companion_service.h"
#ifndef _WIN32
#include "fifo_guard.h"
#endif
#include "loopback_peers.h"
#include "test_env.h"

namespace {

using phonesim::CompanionService;
using phonesim::Fault;

constexpr const char* kAuthorization = "Basic dXNlcm5hbWU6cXVpbGxtb3Q=";  // username:quillmot

class ServiceRequests : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(service.start());
        endpoint.port = service.port();
    }
    std::string binaryContent(size_t size) const {
        std::string content;
        for (size_t i = 0; i < size; ++i) {
            content += static_cast<char>((i * 7 + 3) & 0xFF);
        }
        return content;
    }

    ddtest::TempDir dir{"ddservice"};
    CompanionService service;
    ServiceEndpoint endpoint;
};

// The service's special characters, non-ASCII bytes (upper-case hex), blanks
// and control bytes (which would break the request line) are escaped.
TEST(EscapeServicePath, EscapesWhatTheServiceOrTheRequestLineWouldMisread) {
    EXPECT_EQ(escapeServicePath("/a%b#c^d"), "/a%25b%23c%5Ed");
    EXPECT_EQ(escapeServicePath("/%25"), "/%2525");
    EXPECT_EQ(escapeServicePath("/plain/path-1_2.dat?do=list"), "/plain/path-1_2.dat?do=list");
    EXPECT_EQ(escapeServicePath("/\xc3\xa9t\xc3\xa9/\xe6\x89\x8b"), "/%C3%A9t%C3%A9/%E6%89%8B");
    EXPECT_EQ(escapeServicePath("/a b\r\nHost: x\t\x7f"), "/a%20b%0D%0AHost:%20x%09%7F");
}

TEST_F(ServiceRequests, UploadStreamsTheFileAndReportsWholePercentsPerPiece) {
    std::string content = binaryContent(10000);
    ddtest::writeFile(dir / "up.bin", content);
    std::vector<int32_t> percents;
    ServiceResult result = endpoint.UploadFile("/filesystem/file/sdcard/.orqsync/up.bin",
                                               dir / "up.bin", [&](int32_t percent, bool* cancel) {
                                                   percents.push_back(percent);
                                                   EXPECT_FALSE(*cancel);
                                               });
    EXPECT_EQ(result, ServiceResult::Ok);
    EXPECT_EQ(percents, (std::vector<int32_t>{30, 61, 92, 100}));  // 3072, 6144, 9216, 10000 bytes
    auto stored = service.file("/sdcard/.orqsync/up.bin");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->content, content);
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].header("User-Agent"), "Orq Sync");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Authorization"), kAuthorization);
}

TEST_F(ServiceRequests, UploadCancelledFromTheProgressCallbackStoresNothing) {
    ddtest::writeFile(dir / "up.bin", binaryContent(20000));
    int calls = 0;
    ServiceResult result =
        endpoint.UploadFile("/filesystem/file/x.bin", dir / "up.bin", [&](int32_t, bool* cancel) {
            if (++calls == 2)
                *cancel = true;
        });
    EXPECT_EQ(result, ServiceResult::Cancelled);
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(service.file("/x.bin"));
}

TEST_F(ServiceRequests, UploadOfAMissingLocalFileSendsNothing) {
    EXPECT_EQ(endpoint.UploadFile("/filesystem/file/x", dir / "absent"), ServiceResult::LocalFile);
    EXPECT_EQ(endpoint.UploadFile("/filesystem/file/x", dir.path()), ServiceResult::LocalFile);
    EXPECT_EQ(service.requestCount(), 0u);
}

TEST_F(ServiceRequests, UploadOfAnEmptyFileWorksWithoutProgress) {
    ddtest::writeFile(dir / "empty", "");
    int calls = 0;
    EXPECT_EQ(
        endpoint.UploadFile("/filesystem/file/e", dir / "empty", [&](int32_t, bool*) { ++calls; }),
        ServiceResult::Ok);
    EXPECT_EQ(calls, 0);
    ASSERT_TRUE(service.file("/e"));
}

TEST_F(ServiceRequests, PathsAreEscapedOnTheWire) {
    ddtest::writeFile(dir / "m", "marker");
    const std::string remote = "/filesystem/file/sdcard/a%b#c^d \xc3\xa9.dat";
    ASSERT_EQ(endpoint.UploadFile(remote, dir / "m"), ServiceResult::Ok);
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].target, "/filesystem/file/sdcard/a%25b%23c%5Ed%20%C3%A9.dat");
    EXPECT_TRUE(service.file("/sdcard/a%b#c^d \xc3\xa9.dat"));

    service.putFile("/a/../b", "x");  // dot segments are sent as they are
    int64_t size = -1;
    EXPECT_EQ(endpoint.GetFileInfo("/filesystem/file/a/../b", nullptr, &size, nullptr),
              ServiceResult::Ok);
    EXPECT_EQ(service.requests()[1].target, "/filesystem/file/a/../b?do=list");
}

TEST_F(ServiceRequests, DownloadWritesTheBodyBytesToTheLocalFile) {
    std::string content = binaryContent(9000);  // NUL bytes included
    service.putFile("/sdcard/.orqsync/android.dat", content);
    ddtest::writeFile(dir / "down", "old content that must go");
    EXPECT_EQ(endpoint.DownloadFile("/filesystem/file/sdcard/.orqsync/android.dat", dir / "down"),
              ServiceResult::Ok);
    EXPECT_EQ(ddtest::readFile(dir / "down"), content);
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("User-Agent"), "orqSorrel");
    EXPECT_EQ(requests[0].header("Content-Type"), "");
    EXPECT_EQ(requests[0].header("Authorization"), kAuthorization);
}

TEST_F(ServiceRequests, AFailedDownloadLeavesTheLocalFileAndNoPieceBehind) {
    ddtest::writeFile(dir / "down", "old");
    EXPECT_EQ(endpoint.DownloadFile("/filesystem/file/nothing", dir / "down"),
              ServiceResult::BadAnswer);
    EXPECT_EQ(ddtest::readFile(dir / "down"), "old");
    EXPECT_EQ(ddtest::listDir(dir.path()), std::vector<std::string>{"down"});
}

// Symbolic links and FIFOs as a planted file: what POSIX systems offer.
#ifndef _WIN32
TEST_F(ServiceRequests, ADownloadReplacesAPlantedLinkInsteadOfWritingThroughIt) {
    service.putFile("/m", "marker");
    ddtest::writeFile(dir / "victim", "precious");
    ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "down").c_str()), 0);
    EXPECT_EQ(endpoint.DownloadFile("/filesystem/file/m", dir / "down"), ServiceResult::Ok);
    EXPECT_EQ(ddtest::readFile(dir / "victim"), "precious");
    EXPECT_EQ(ddtest::readFile(dir / "down"), "marker");
}

TEST_F(ServiceRequests, NeitherAnUploadNorADownloadWaitsOnAFifo) {
    std::string fifo = dir / "android.dat";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    service.putFile("/m", "marker");
    ServiceResult upload = ServiceResult::Ok;
    ServiceResult download = ServiceResult::Ok;
    EXPECT_TRUE(ddtest::returnsWithin(fifo, std::chrono::seconds(5), [&] {
        upload = endpoint.UploadFile("/filesystem/file/x", fifo);
        download = endpoint.DownloadFile("/filesystem/file/m", fifo);
    }));
    EXPECT_EQ(upload, ServiceResult::LocalFile);
    EXPECT_EQ(download, ServiceResult::LocalFile);
    struct stat st {};
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(ddtest::listDir(dir.path()), std::vector<std::string>{"android.dat"});
    EXPECT_FALSE(service.file("/x"));
}
#endif

TEST(ServiceRequestLimits, ATricklingServiceIsCutOffAtTheTotalLimit) {
    ddtest::TricklePeer trickle;
    ServiceEndpoint endpoint("127.0.0.1", trickle.port());
    endpoint.totalLimitMs = 1500;
    std::string answer;
    EXPECT_EQ(endpoint.GetRequest("/info/", "", &answer), ServiceResult::Transport);
    EXPECT_LT(trickle.bytesSent(), 15u);
}

// The framings an HTTP/1.1 answer may come in, each read to its end, and
// answers cut short or framed wrongly, which are transport failures.
TEST(ServiceAnswerFraming, WholeAnswersInEveryFramingAndBrokenOnesFail) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    struct Case {
        const char* name;
        std::string reply;
        ServiceResult result;
        std::string answer;
    } cases[] = {
        {"length", ok + "Content-Length: 8\r\n\r\n{\"a\": 1}", ServiceResult::Ok, "{\"a\": 1}"},
        {"until close", ok + "\r\n{\"a\": 2}", ServiceResult::Ok, "{\"a\": 2}"},
        {"chunked",
         ok + "Transfer-Encoding: chunked\r\n\r\n5;x=y\r\n{\"a\":\r\n3\r\n 3}\r\n0\r\n\r\n",
         ServiceResult::Ok, "{\"a\": 3}"},
        {"interim answer first",
         "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\n{}", ServiceResult::Ok,
         "{}"},
        {"cut before its length", ok + "Content-Length: 50\r\n\r\n{\"a\"", ServiceResult::Transport,
         "{\"a\""},
        {"bad chunk size", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
         ServiceResult::Transport, ""},
        {"chunks cut", ok + "Transfer-Encoding: chunked\r\n\r\n9\r\n{}", ServiceResult::Transport,
         "{}"},
        {"no head end", ok + "Content-Length: 2\r\n", ServiceResult::Transport, ""},
    };
    for (const Case& c : cases) {
        ddtest::RawPeer peer(c.reply);
        ServiceEndpoint endpoint("127.0.0.1", peer.port());
        std::string answer = "before";
        EXPECT_EQ(endpoint.GetRequest("/info/", "", &answer), c.result) << c.name;
        EXPECT_EQ(answer, c.answer) << c.name;
    }
}

TEST_F(ServiceRequests, DownloadLargerThanItsLimitIsRefused) {
    service.putFile("/big", std::string(100000, 'b'));
    EXPECT_EQ(endpoint.DownloadFile("/filesystem/file/big", dir / "down", 2048),
              ServiceResult::TooLarge);
    EXPECT_FALSE(ddtest::fileExists(dir / "down"));
    EXPECT_EQ(endpoint.DownloadFile("/filesystem/file/big", dir / "down", 100000),
              ServiceResult::Ok);
}

TEST_F(ServiceRequests, DeleteRemovesTheFileAndReportsAMissingOne) {
    service.putFile("/sdcard/x", "1");
    EXPECT_EQ(endpoint.DeleteFile("/sdcard/x"), ServiceResult::Ok);
    EXPECT_FALSE(service.file("/sdcard/x"));
    EXPECT_EQ(endpoint.DeleteFile("/sdcard/x"), ServiceResult::StatusNotZero);
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "DELETE");
    EXPECT_EQ(requests[0].target, "/filesystem/file/sdcard/x");
    EXPECT_EQ(requests[0].header("Content-Type"), "");
}

TEST_F(ServiceRequests, FileInfoReadsTheListingWithSixtyFourBitSizes) {
    service.putFile("/sdcard/.orqsync/android.dat", std::string(46, 'p'));
    int64_t modified = 0, size = 0;
    int32_t readOnly = -1;
    ASSERT_EQ(endpoint.GetFileInfo("/filesystem/file/sdcard/.orqsync/android.dat", &modified, &size,
                                   &readOnly),
              ServiceResult::Ok);
    EXPECT_EQ(modified, 1700000000000LL);
    EXPECT_EQ(size, 46);
    EXPECT_EQ(readOnly, 0);
    auto requests = service.requests();
    EXPECT_EQ(requests[0].target, "/filesystem/file/sdcard/.orqsync/android.dat?do=list");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");

    service.setRoute("/huge", R"({"status":0,"lastModified":"1700000000123","type":"file",)"
                              R"("size":"8589934592","is_ro":1})");
    ASSERT_EQ(endpoint.GetFileInfo("/huge", &modified, &size, &readOnly), ServiceResult::Ok);
    EXPECT_EQ(modified, 1700000000123LL);
    EXPECT_EQ(size, 8589934592LL);
    EXPECT_EQ(readOnly, 1);
}

TEST_F(ServiceRequests, FileInfoOfAMissingFileIsANonZeroAnswerThatStoresNothing) {
    int64_t modified = 7, size = 7;
    int32_t readOnly = 7;
    EXPECT_EQ(endpoint.GetFileInfo("/filesystem/file/none", &modified, &size, &readOnly),
              ServiceResult::StatusNotZero);
    EXPECT_EQ(modified, 7);
    EXPECT_EQ(size, 7);
    EXPECT_EQ(readOnly, 7);
}

TEST_F(ServiceRequests, AnswersThatAreNotAStatusObjectAreFailures) {
    const char* answers[] = {"not json",
                             "[0]",
                             "{}",
                             R"({"status":null})",
                             R"({"status":"0"})",
                             R"({"status":0,"size":{}})",
                             R"({"status":0,"is_ro":"yes"})"};
    for (const char* answer : answers) {
        service.setRoute("/odd", answer);
        int64_t size = 0;
        int32_t readOnly = 0;
        EXPECT_EQ(endpoint.GetFileInfo("/odd", nullptr, &size, &readOnly), ServiceResult::BadAnswer)
            << answer;
    }
}

TEST_F(ServiceRequests, GetRequestSendsItsJsonBodyAndReturnsTheAnswer) {
    service.setRoute("/__dispatch__dodevicesync", R"({"ok":true})");
    std::string answer;
    EXPECT_EQ(endpoint.GetRequest("/__dispatch__dodevicesync?imei=ORQT86", R"({"a":1})", &answer),
              ServiceResult::Ok);
    EXPECT_EQ(answer, R"({"ok":true})");
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/__dispatch__dodevicesync?imei=ORQT86");
    EXPECT_EQ(requests[0].body, R"({"a":1})");
    EXPECT_EQ(requests[0].header("User-Agent"), "orqSorrel");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
}

TEST_F(ServiceRequests, GetRequestToAnUnknownPathReportsTheHttpError) {
    std::string answer;
    EXPECT_EQ(endpoint.GetRequest("/nowhere", "", &answer), ServiceResult::BadAnswer);
    EXPECT_EQ(answer, R"({"status":404})");
}

TEST_F(ServiceRequests, AbsentServiceAndUnusableEndpointsFail) {
    ServiceEndpoint named("localhost", service.port());
    EXPECT_EQ(named.DeleteFile("/x"), ServiceResult::BadArgument);
    ServiceEndpoint noPort("127.0.0.1", 0);
    EXPECT_EQ(noPort.DeleteFile("/x"), ServiceResult::BadArgument);
    EXPECT_EQ(service.requestCount(), 0u);
    uint16_t port = service.port();
    service.stop();
    ServiceEndpoint gone("127.0.0.1", port);
    EXPECT_EQ(gone.DeleteFile("/x"), ServiceResult::Transport);
}

TEST_F(ServiceRequests, StopEndsAWaitForASilentService) {
    service.setFault(Fault::Silent);
    dd::ExitFlag stop;
    endpoint.stop = &stop;
    auto result = std::async(std::launch::async,
                             [&] { return endpoint.GetRequest("/sync/do/end", "", nullptr); });
    ASSERT_TRUE(ddtest::waitUntil([&] { return service.requestCount() == 1; }));
    stop.request();
    EXPECT_EQ(result.get(), ServiceResult::Cancelled);
}

}  // namespace
