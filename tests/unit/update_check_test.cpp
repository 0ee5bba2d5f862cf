/*
 * Runs check_update against a live HTTP server that is started once for the suite, and tests
 * vtuple on its own with a table. The handlers serve good, malformed, redirecting, oversized and
 * stalling manifests, and check turns a path into an address on the bound port with 1.9.11 as the
 * current version. Handlers run on server threads and leave a request count and the last headers
 * in static fields, which the tests read once the reply is back. The two stalling handlers share a
 * release flag that has to be lowered before the check starts and raised again afterwards.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/app.h"
#include "core/settings/update_check.h"

using namespace ov;
using json = nlohmann::json;

namespace {

// A manifest server on 127.0.0.1 at a free port, shared by the cases of this file.
class UpdateCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<httplib::Server>();
    auto& s = *server_;
    // The handler keeps its own copy of the JSON, because it runs long after this setup function
    // has returned.
    auto manifest = [](json j) {
      return [j](const httplib::Request& req, httplib::Response& res) {
        ++hits_;
        user_agent_ = req.get_header_value("User-Agent");
        accept_ = req.get_header_value("Accept");
        res.set_content(j.dump(), "application/json");
      };
    };
    // Sends the text untouched, for bodies that a json value cannot express, such as a cut-off
    // object. It counts the request but leaves the recorded headers alone.
    auto raw = [](std::string body) {
      return [body](const httplib::Request&, httplib::Response& res) {
        ++hits_;
        res.set_content(body, "application/json");
      };
    };
    const std::string dl = "https://dl.example.com/Orvanta.dmg";
    // 1.10.0 is newer than 1.9.11 only when the parts are compared as numbers (10 > 9); compared
    // as text it would come first. The notes carry markup, quotes and backticks to show what
    // cleaning removes.
    s.Get("/newer", manifest({{"version", "1.10.0"}, {"url", dl}, {"notes", "Faster <b>scans</b> & \"fixes\" `now`"}}));
    s.Get("/older", manifest({{"version", "1.9.2"}, {"url", dl}, {"notes", "old"}}));
    s.Get("/equal", manifest({{"version", "1.9.11"}, {"url", dl}, {"notes", "same"}}));
    s.Get("/plain-http", manifest({{"version", "9.0"}, {"url", "http://dl.example.com/o.dmg"}, {"notes", "n"}}));
    s.Get("/spaced-link", manifest({{"version", "9.0"}, {"url", "https://dl.example.com/o .dmg"}}));
    s.Get("/markup", manifest({{"version", "<script>2.0</script>"}, {"url", dl}, {"notes", std::string(400, 'n')}}));
    // 37 characters go out, and ManifestCases expects the first 20 back.
    s.Get("/long-version", manifest({{"version", "1.10.0-" + std::string(30, 'a')}, {"url", dl}}));
    s.Get("/number-version", manifest({{"version", 2}, {"url", dl}}));
    s.Get("/no-version", manifest({{"url", dl}}));
    s.Get("/bad-json", raw("{\"version\": \"2.0\","));
    s.Get("/not-object", raw("[\"2.0\"]"));
    s.Get("/teapot", [](const httplib::Request&, httplib::Response& res) {
      // The body is a valid, newer manifest, so only the status can make this check fail.
      res.status = 418;
      res.set_content(R"({"version": "9.0", "url": "https://x/"})", "application/json");
    });
    s.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/newer"); });
    s.Get("/moved-absolute", [](const httplib::Request&, httplib::Response& res) {
      // port_ is read when the request arrives; at registration it is still 0, because the bind
      // comes later.
      res.set_redirect("http://localhost:" + std::to_string(port_) + "/newer");
    });
    // A redirect may not lead off the safe addresses (TEST-NET, so never reached anyway).
    s.Get("/to-plain-http", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://192.0.2.1/manifest.json");
    });
    s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    // Over 65,536 bytes: a complete object followed by spaces still parses from the first part;
    // an object cut off in the middle does not.
    s.Get("/big-padded", raw(json({{"version", "2.0"}, {"url", dl}}).dump() + std::string(100000, ' ')));
    s.Get("/big-cut", raw(json({{"version", "2.0"}, {"url", dl}, {"notes", std::string(70000, 'n')}}).dump()));
    // Both answer only once the test lets them (or after a minute, so a stuck check cannot
    // hold the server forever): a check that returns before that was cut off by its limit.
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      wait_for_release();
      res.set_content(R"({"version": "9.0"})", "application/json");
    });
    // Each byte comes quickly, the whole answer not before the release: only an overall limit
    // stops it.
    s.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
      // The provider is called again and again until done(). One space every 50 ms keeps each
      // single read short, so a limit per read would not fire, while about six bytes fit into the
      // test's 0.3 s.
      res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Also ends when the client has hung up, so a check that was cut off does not keep a
        // server thread busy.
        if (released() || !sink.is_writable()) {
          sink.done();
          return true;
        }
        return sink.write(" ", 1);
      });
    });
    // Binding comes before the thread starts, so the port is known to the tests and a failed bind
    // stops the setup here.
    port_ = s.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  static void TearDownTestSuite() {
    // The order matters: stop() makes the listening call return, join() waits for that, and only
    // then may the server object go.
    server_->stop();
    thread_.join();
    server_.reset();
  }
  static std::string at(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  static UpdateReply check(const std::string& path, double limit = 4.0) { return check_update(at(path), "1.9.11", limit); }

  static bool released() {
    std::lock_guard<std::mutex> l(release_mu_);
    return release_;
  }
  static void wait_for_release() {
    std::unique_lock<std::mutex> l(release_mu_);
    // The predicate covers spurious wake-ups and a release that came before the wait began; in
    // that case it returns at once.
    release_cv_.wait_for(l, std::chrono::seconds(60), [] { return release_; });
  }
  static void set_release(bool on) {
    {
      std::lock_guard<std::mutex> l(release_mu_);
      release_ = on;
    }
    release_cv_.notify_all();
  }

  static inline std::mutex release_mu_;
  static inline std::condition_variable release_cv_;
  // Starts released, so the stalling paths hold an answer back only while a test has lowered the
  // flag.
  static inline bool release_ = true;
  static inline std::unique_ptr<httplib::Server> server_;
  static inline std::thread thread_;
  static inline int port_ = 0;
  static inline std::atomic<int> hits_{0};
  // Plain strings without a lock: a test may read them only after the check that caused the
  // request has returned.
  static inline std::string user_agent_, accept_;
};

}  // namespace

TEST_F(UpdateCheck, NewerVersionOffered) {
  auto r = check("/newer");
  // Compares the whole reply, so a stray key such as an error fails too. Removing the ampersand
  // leaves two spaces in the notes.
  EXPECT_EQ(r.to_json(), json({{"available", true},
                               {"current", "1.9.11"},
                               {"latest", "1.10.0"},
                               {"url", "https://dl.example.com/Orvanta.dmg"},
                               {"notes", "Faster bscans/b  fixes now"}}));
  EXPECT_EQ(user_agent_, "Pellwick/1.9.11");
  EXPECT_EQ(accept_, "application/json");
  EXPECT_TRUE(check("/moved").available);  // redirects to safe addresses are followed
  EXPECT_TRUE(check("/moved-absolute").available);
}

TEST_F(UpdateCheck, ManifestCases) {
  struct Case {
    const char* path;
    bool available;
    const char* latest;
  } cases[] = {
      {"/older", false, "1.9.2"},
      {"/equal", false, "1.9.11"},
      {"/plain-http", false, "9.0"},      // an http:// download is never offered
      {"/spaced-link", false, "9.0"},
      {"/markup", true, "script2.0script"},  // cleaned before the comparison
      {"/long-version", true, "1.10.0-aaaaaaaaaaaaa"},
      {"/number-version", true, "2"},
      {"/no-version", false, ""},
      {"/big-padded", true, "2.0"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = check(c.path);
    // The message is evaluated only when the expectation fails, so the error is dereferenced only
    // when there is one.
    EXPECT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.available, c.available);
    EXPECT_EQ(r.latest, c.latest);
    // A check that succeeds but offers nothing still reports the latest version, with the link and
    // the notes present but empty.
    if (!c.available) {
      EXPECT_EQ(r.url, "");
      EXPECT_EQ(r.notes, "");
    }
  }
  auto markup = check("/markup");
  EXPECT_EQ(markup.notes->size(), 300u);
}

TEST_F(UpdateCheck, FailuresNamedNeverThrown) {
  // A port that nothing listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port lets the kernel choose a free one. getsockname reads it back, and closing the
  // socket leaves an address that refuses connections.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/m.json";
  ::close(fd);

  struct Case {
    std::string address;
    const char* error;
  } cases[] = {
      {at("/bad-json"), "JSONDecodeError"},
      {at("/big-cut"), "JSONDecodeError"},  // only the first 65,536 bytes are read
      {at("/not-object"), "ValueError"},
      {at("/missing"), "HTTPError"},
      {at("/teapot"), "HTTPError"},
      {at("/to-plain-http"), "HTTPError"},
      {at("/loop"), "HTTPError"},
      {closed, "ConnectionError"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = check_update(c.address, "1.9.11", 4.0);
    // A failure carries only these three keys: no latest version, link or notes.
    EXPECT_EQ(r.to_json(), json({{"available", false}, {"current", "1.9.11"}, {"error", c.error}}));
  }
}

TEST_F(UpdateCheck, TimeLimitCoversTheWholeRequest) {
  for (const char* path : {"/slow", "/trickle"}) {
    SCOPED_TRACE(path);
    set_release(false);
    // The server holds its answer until released, so any answer before that is the limit's.
    auto pending = std::async(std::launch::async, [path] { return check(path, 0.3); });
    bool returned = pending.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Released before the assertion: a failing ASSERT leaves the function, and the destructor of a
    // std::async future waits for its task, which may hang on the held answer.
    set_release(true);
    ASSERT_TRUE(returned) << "the check outlived its 0.3 s limit by half a minute";
    auto r = pending.get();
    EXPECT_EQ(r.error, "TimeoutError");
    EXPECT_FALSE(r.available);
  }
}

TEST_F(UpdateCheck, UnsafeOrEmptyAddressMakesNoRequest) {
  // The last two addresses point at the running server, so a request sent in spite of their
  // characters would raise this count. A refused address gives a plain "nothing available" without
  // an error.
  int before = hits_;
  std::vector<std::string> addresses = {"", "http://example.com/m.json", "ftp://127.0.0.1/m.json",
                                        at("/newer?x=\"y\""), at("/newer <b>")};
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    EXPECT_EQ(check_update(address, "1.9.11").to_json(), json({{"available", false}, {"current", "1.9.11"}}));
  }
  EXPECT_EQ(hits_, before);
}

TEST_F(UpdateCheck, DefaultsComeFromSettingsAndVersion) {
  ::setenv("PWK_UPDATE_URL", at("/newer").c_str(), 1);
  auto r = check_update();
  ::unsetenv("PWK_UPDATE_URL");
  EXPECT_EQ(r.current, VERSION);
  // Holds as long as VERSION sorts below 1.10.0, the number that /newer serves.
  EXPECT_TRUE(r.available);
  EXPECT_EQ(user_agent_, std::string("Pellwick/") + VERSION);
  // No address configured: no request.
  EXPECT_EQ(check_update().to_json(), json({{"available", false}, {"current", VERSION}}));
}

// Each run of digits becomes one number and the vectors compare part by part: "v2.0-beta" gives
// {2, 0}, above {1, 9}. With an equal start the longer one wins, so 1.9.0 is above 1.9.
TEST(VersionOrder, Table) {
  struct Case {
    const char* newer;
    const char* older;
  } cases[] = {
      {"1.10.0", "1.9.11"}, {"1.9.0", "1.9"},   {"2", "1.99.99.99"}, {"10.0", "9.99"},
      {"v2.0-beta", "1.9"}, {"1.0.0.1", "1.0"}, {"0.1", "nothing"},
  };
  for (auto& c : cases) EXPECT_GT(vtuple(c.newer), vtuple(c.older)) << c.newer << " > " << c.older;
  using V = std::vector<unsigned long long>;
  // Text without digits gives a single 0, not an empty vector.
  EXPECT_EQ(vtuple(""), V{0});
  EXPECT_EQ(vtuple("none"), V{0});
  EXPECT_EQ(vtuple("0"), V{0});
  EXPECT_EQ(vtuple("1.2.3.4.5"), (V{1, 2, 3, 4}));  // the first four runs only
  EXPECT_EQ(vtuple("r12b007"), (V{12, 7}));
  // A run too large for 64 bits stops at the maximum instead of wrapping round to a small number.
  EXPECT_EQ(vtuple("99999999999999999999999"), V{~0ULL});
}
