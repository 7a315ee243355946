/*
 * Tests the update check from its parts up: the file digest, the comparison of a manifest with a
 * local digest, the JSON form of the result, and the whole check over HTTP. The HTTP tests mostly
 * serve /version.json from a loopback server, pass its address to check_update, then look at the
 * returned UpdateInfo and the log ring. The local digest there is that of the running test
 * executable, found through /proc/self/exe. A failed fetch must give a default UpdateInfo, while
 * an answer without usable data still carries the local digest.
 */
#include "update/update.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <thread>

#include "app/commands/commands.h"
#include "base/logbuf.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kavo::update {
namespace {

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before the caller hashes it. Opening truncates, which lets the loops below reuse one
  // file name.
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(Sha256Hex, KnownDigests) {
  test::TempDir dir;
  struct Case {
    std::string bytes;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    write_file(dir.path() / "f", c.bytes);
    auto r = base::sha256_hex(dir.path() / "f");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.hex);
  }
}

// Gets the expected digest from the system's sha256sum, independent of the code under test. The
// tool prints 64 hex digits before the file name, so the first 64 bytes are the digest. Gives an
// empty string when the command cannot be started.
std::string sha256sum_of(const std::filesystem::path& f) {
  std::string cmd = "sha256sum '" + f.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[65] = {0};
  const std::size_t n = std::fread(buf, 1, 64, p);
  ::pclose(p);
  return std::string(buf, n);
}

// Sizes at and around the buffer a small file is read into (its size and a
// byte more, at least 4 KiB) and the 1 MiB read, checked against sha256sum.
TEST(Sha256Hex, ReadsAcrossTheBufferBoundary) {
  test::TempDir dir;
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  for (std::size_t size : {std::size_t{1}, std::size_t{4095}, std::size_t{4096}, std::size_t{4097},
                           std::size_t{11 * 1024}, kMiB - 1, kMiB, kMiB + 4, 2 * kMiB}) {
    std::string bytes(size, 'x');
    // If all bytes were 'x', a tail taken from stale buffer content would hash like the right one.
    // At 4097 bytes, for example, the byte past the first 4096 is the only 'y'.
    bytes[size - 1] = 'y';
    write_file(dir.path() / "f", bytes);
    auto mine = base::sha256_hex(dir.path() / "f");
    ASSERT_TRUE(mine.ok());
    EXPECT_EQ(*mine, sha256sum_of(dir.path() / "f")) << size;
  }
}

// A file whose size the system reports as 0 but which has bytes (the
// kernel's text files): the digest is of what the reads give, not of the
// reported size.
TEST(Sha256Hex, ReadsPastAReportedSizeOfZero) {
  const std::filesystem::path f = "/proc/version";
  // The precondition of the test: if the system reported the real size, the reads past a size of 0
  // would go unexercised.
  ASSERT_EQ(std::filesystem::file_size(f), 0u);
  std::ifstream in(f, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  auto mine = base::sha256_hex(f);
  ASSERT_TRUE(mine.ok());
  // The expected value hashes the same bytes from memory, so only the file reading differs between
  // the two sides.
  EXPECT_EQ(*mine, base::to_hex(base::sha256({bytes})));
}

TEST(Sha256Hex, MissingFileGivesTheSystemText) {
  auto r = base::sha256_hex("/nonexistent/kavo/file");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory");
}

// A document nested a million levels deep, as a hostile server could send.
const std::string kDeep = std::string(1'000'000, '[') + std::string(1'000'000, ']');

// One manifest and the fields expected from it. The manifest is only a pointer, so its text must
// outlive the case: literals do, and so does kDeep at namespace scope. The remote digest is given
// as it should be after trimming and lower-casing.
struct EvalCase {
  const char* name;
  const char* manifest;
  bool available;
  std::optional<std::string> version, url, remote;
};

const std::string kLocal = std::string(64, 'a');

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of EvalCase.
// Failures then show the case name instead of the bytes of the struct.
void PrintTo(const EvalCase& c, std::ostream* os) { *os << c.name; }

class Evaluate : public ::testing::TestWithParam<EvalCase> {};

TEST_P(Evaluate, Cases) {
  const auto& c = GetParam();
  // In same_upper_spaced both digests start as 64 'A's with white space around them and reduce to
  // 64 'a's, so no update is available. A plain text comparison would report one, since the
  // spacing differs.
  UpdateInfo info = evaluate_update(c.manifest, "  " + std::string(64, 'A') + "\n", "linux");
  EXPECT_EQ(info.available, c.available);
  EXPECT_EQ(info.version, c.version);
  EXPECT_EQ(info.url, c.url);
  EXPECT_EQ(info.remote_sha, c.remote);
  EXPECT_EQ(info.local_sha, kLocal);  // trimmed and lower-cased in every case
}

// The digest decides: when it is missing, blank or not a string, the version and url stay unset
// too, as in empty_sha, whose version "1" is dropped. A version or url of the wrong type loses
// only that field. A version inside the platform entry is not used. The case names become part of
// the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Manifests, Evaluate,
    ::testing::Values(
        EvalCase{"same_upper_spaced",
                 R"({"version":"1.2","platforms":{"linux":{"sha256":" AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA ","url":"u"}}})",
                 false, "1.2", "u", kLocal},
        EvalCase{"different",
                 R"({"version":"1.2","platforms":{"linux":{"sha256":"bb","url":"u"}}})", true,
                 "1.2", "u", "bb"},
        EvalCase{"version_only_in_entry",
                 R"({"platforms":{"linux":{"sha256":"bb","version":"9"}}})", true, std::nullopt,
                 std::nullopt, "bb"},
        EvalCase{"not_json", "<html>404</html>", false, std::nullopt, std::nullopt, std::nullopt},
        EvalCase{"nested_a_million_deep", kDeep.c_str(), false, std::nullopt, std::nullopt, std::nullopt},
        EvalCase{"other_platform", R"({"platforms":{"macos":{"sha256":"bb"}}})", false,
                 std::nullopt, std::nullopt, std::nullopt},
        EvalCase{"empty_sha", R"({"version":"1","platforms":{"linux":{"sha256":"  "}}})", false,
                 std::nullopt, std::nullopt, std::nullopt},
        EvalCase{"numeric_sha", R"({"platforms":{"linux":{"sha256":5}}})", false, std::nullopt,
                 std::nullopt, std::nullopt},
        EvalCase{"platforms_not_object", R"({"platforms":[1]})", false, std::nullopt,
                 std::nullopt, std::nullopt},
        EvalCase{"non_string_version_and_url",
                 R"({"version":2,"platforms":{"linux":{"sha256":"bb","url":3}}})", true,
                 std::nullopt, std::nullopt, "bb"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdateInfoJson, KeysInOrderWithNulls) {
  UpdateInfo info;
  // Unset optionals must appear as null instead of being left out, while the unset local digest is
  // an empty string.
  EXPECT_EQ(Json(info).dump(),
            R"({"available":false,"version":null,"url":null,"local_sha":"","remote_sha":null})");
}

// ---- the check against loopback servers ----

std::string own_digest() { return *base::sha256_hex(std::filesystem::read_symlink("/proc/self/exe")); }

// An HTTP server that listens on its own thread for the life of the object. Handlers run on other
// threads than the test, so whatever they capture by reference must be declared before the Server
// and so outlive it.
class Server {
 public:
  explicit Server(std::function<void(httplib::Server&)> routes) {
    routes(svr_);
    // Binding before the thread starts fixes the port, so base() is valid once the constructor
    // returns. The system picks a free port, which keeps parallel runs from colliding.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    // Without this wait a short test could reach stop() in the destructor before the listening
    // loop has begun.
    EXPECT_TRUE(test::wait_until([&] { return svr_.is_running(); }, "the update server to listen"));
  }
  ~Server() {
    // The order matters: join() returns only after the loop has ended, and destroying a thread
    // that was not joined would terminate the process.
    svr_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

// Matches part of a line, so callers may leave out its prefix or the variable text at its end.
bool logged(const std::string& text) {
  for (const auto& line : base::log_snapshot(50))
    if (line.find(text) != std::string::npos) return true;
  return false;
}

class CheckUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two tests below expect the same failure message, so a line left from one could make the
    // other pass.
    base::log_ring_reset_for_testing();
    base::log_ring_init();
  }
};

TEST_F(CheckUpdate, UpperCaseDigestOfThisExecutableIsUpToDate) {
  // Upper case here and the spaces added in the manifest spell the same digest differently, which
  // must not count as an update.
  std::string upper = own_digest();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  Server s([&](httplib::Server& svr) {
    svr.Get("/version.json", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(Json{{"version", "3.1"}, {"platforms", {{"linux", {{"sha256", " " + upper + " "}}}}}}.dump(),
                      "application/json");
    });
  });
  UpdateInfo info = check_update(s.base());
  EXPECT_FALSE(info.available);
  EXPECT_EQ(info.local_sha, own_digest());
  EXPECT_EQ(info.remote_sha, own_digest());
  EXPECT_TRUE(logged("kavo::update: update check: up to date (v3.1)"));
}

TEST_F(CheckUpdate, DifferentDigestBehindARedirectIsAvailable) {
  Server s([&](httplib::Server& svr) {
    // The manifest is only at the second address, so the result below can come about only if the
    // redirect is followed.
    svr.Get("/version.json", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/v2.json"); });
    svr.Get("/v2.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"platforms":{"linux":{"sha256":"00","url":"https://x/y"}}})", "application/json");
    });
  });
  UpdateInfo info = check_update(s.base());
  EXPECT_TRUE(info.available);
  EXPECT_EQ(info.url, "https://x/y");
  // The manifest has no version, hence the "v?". Its digest "00" is far shorter than a real one
  // and still counts as different.
  EXPECT_TRUE(logged("update available: v? (local " + own_digest() + " != remote 00)"));
}

TEST_F(CheckUpdate, ErrorPageAndBadJsonGiveNoData) {
  Server s([](httplib::Server& svr) {
    svr.Get("/version.json", [](const httplib::Request&, httplib::Response& res) {
      // An error status is not a failed fetch: the result keeps the local digest, unlike in the
      // timeout and refused tests.
      res.status = 404;
      res.set_content("<html><body>Not Found</body></html>", "text/html");
    });
  });
  UpdateInfo info = check_update(s.base());
  EXPECT_FALSE(info.available);
  EXPECT_EQ(info.local_sha, own_digest());
  EXPECT_EQ(info.remote_sha, std::nullopt);
  EXPECT_TRUE(logged("update check: no version.json data for this platform"));
}

TEST_F(CheckUpdate, InvalidUtf8IsReplacedNotFatal) {
  Server s([](httplib::Server& svr) {
    svr.Get("/version.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"version\":\"1\xff\",\"platforms\":{\"linux\":{\"sha256\":\"00\"}}}", "application/json");
    });
  });
  UpdateInfo info = check_update(s.base());
  EXPECT_TRUE(info.available);
  // The byte 0xFF can never occur in UTF-8. It becomes one U+FFFD, which is EF BF BD, and the rest
  // of the manifest is still used.
  EXPECT_EQ(info.version, "1\xEF\xBF\xBD");
}

TEST_F(CheckUpdate, SilentServerTimesOutWithTheEmptyResult) {
  // A listening socket that never accepts: the connection is made by the
  // kernel and then nothing is ever said.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zeroed, so the port is 0 and bind picks a free one; getsockname below reads back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // The connection succeeds at once, so the limit has to cover the wait for an answer too. It is
  // short because the test lasts at least that long.
  UpdateInfo info = check_update(base, std::chrono::milliseconds(300));
  ::close(fd);
  EXPECT_EQ(info, UpdateInfo{});
  EXPECT_TRUE(logged("update check failed: fetch version.json: "));
}

TEST_F(CheckUpdate, RefusedConnectionGivesTheEmptyResult) {
  // Port 1 on loopback normally has no listener, so the connection is refused at once and the 2000
  // ms are only an upper bound.
  UpdateInfo info = check_update("http://127.0.0.1:1", std::chrono::milliseconds(2000));
  EXPECT_EQ(info, UpdateInfo{});
  EXPECT_TRUE(logged("update check failed: fetch version.json: "));
}

TEST_F(CheckUpdate, NoUpdateHostAnswersAtOnce) {
  EXPECT_EQ(check_update(""), UpdateInfo{});
  EXPECT_TRUE(logged("kavo::update: update check: no update host configured"));
}

// The product build names no update host unless given KAVO_UPDATE_BASE.
TEST_F(CheckUpdate, CommandWithoutTheBuildOptionAsksNobody) {
  // With a host built in, the command would contact it, and the result would depend on the
  // network.
  if (!configured_update_base().empty()) GTEST_SKIP() << "built with KAVO_UPDATE_BASE";
  Json j = app::check_update();
  EXPECT_EQ(j, Json(UpdateInfo{}));
  EXPECT_TRUE(logged("update check: no update host configured"));
}

}  // namespace
}  // namespace kavo::update
