// The per-launch secret: the real server on loopback refuses every request that does not
// carry it, whoever sends it (another local account included); the URL that carries it once
// turns into the cookie that then opens every route; HTML replies forbid framing; the lock
// file and the page handed to the browser are the user's alone; and the secret never
// reaches a command line or the log.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api_client.h"
#include "app_launch.h"
#include "core/common/app.h"
#include "fixtures/fixtures.h"
#include "platform/browser.h"
#include "platform/single_instance.h"
#include "server/guard.h"
#include "server/routes.h"

namespace fs = std::filesystem;
using ovt::raw_exact;
using ovt::Server;

namespace {

std::string get_text(const Server& s, const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: " + s.host() + "\r\n" + extra + "\r\n";
}

std::string cookie_for(const Server& s, const std::string& value) {
  return "Cookie: " + ov::guard::cookie_name(s.port) + "=" + value + "\r\n";
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Runs `argv` as the account `nobody` (we run as root here); its standard output.
std::string run_as_nobody(const std::vector<std::string>& argv, int* status) {
  std::string cmd = "setpriv --reuid=nobody --regid=nogroup --clear-groups";
  for (const auto& a : argv) cmd += " '" + a + "'";
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int st = p ? ::pclose(p) : -1;
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

}  // namespace

TEST(Secret, FreshFromTheRandomSourceAndComparedWhole) {
  std::string a = ov::guard::make_secret(), b = ov::guard::make_secret();
  EXPECT_EQ(a.size(), 64u);  // 256 bits
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
  struct Case {
    std::string x, y;
    bool same;
  } cases[] = {{a, a, true}, {a, b, false}, {a, a.substr(0, 63), false}, {a, a + "0", false},
               {"", a, false}, {a.substr(0, 63) + (a.back() == '0' ? "1" : "0"), a, false}};
  for (const auto& c : cases) EXPECT_EQ(ov::guard::same_secret(c.x, c.y), c.same) << c.x << " / " << c.y;
}

// Without the secret, with a wrong one, with the cookie of another port, or sent by another
// site's page, every route answers 403 {} and nothing runs.
TEST(Secret, RequestsWithoutTheSecretAreRefused) {
  Server s;
  ASSERT_GT(s.port, 0);
  const std::string key = s.app->secret();
  std::string wrong = key;
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  const std::string no_cookie, bad_cookie = cookie_for(s, wrong),
                               other_port = "Cookie: " + ov::guard::cookie_name(s.port + 1) + "=" + key + "\r\n",
                               empty_cookie = cookie_for(s, ""),
                               cross_site = cookie_for(s, key) + "Sec-Fetch-Site: cross-site\r\n",
                               same_site = cookie_for(s, key) + "Sec-Fetch-Site: same-site\r\n";
  for (const std::string& extra : {no_cookie, bad_cookie, other_port, empty_cookie, cross_site, same_site}) {
    for (std::string path : {"/", "/progress", "/data", "/file?i=0", "/history", "/nope"}) {
      auto r = raw_exact(s.port, get_text(s, path, extra));
      EXPECT_EQ(r.status, 403) << path << " " << extra;
      EXPECT_EQ(r.body, "{}") << path << " " << extra;
    }
    std::string post = "POST /cancel HTTP/1.1\r\nHost: " + s.host() + "\r\n" + extra + "Content-Length: 2\r\n\r\n{}";
    EXPECT_EQ(raw_exact(s.port, post).status, 403) << extra;
    EXPECT_FALSE(ov::CANCEL.is_set()) << "a refused /cancel ran: " << extra;
  }
  // The URL form: a wrong key, a key on a POST, or a key among other query text.
  for (const std::string& path : std::vector<std::string>{"/?k=" + wrong, "/?k=", "/?k=" + key + "x", "/start?x=1&k=" + key}) {
    auto r = raw_exact(s.port, get_text(s, path));
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.header("set-cookie"), "") << path;
  }
  auto post_key =
      raw_exact(s.port, "POST /cancel?k=" + key + " HTTP/1.1\r\nHost: " + s.host() + "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(post_key.status, 403);
  EXPECT_FALSE(ov::CANCEL.is_set());
  // The Host check still comes first: the right cookie does not help a foreign Host.
  auto foreign = raw_exact(s.port, "GET /progress HTTP/1.1\r\nHost: evil.example:" + std::to_string(s.port) + "\r\n" +
                                       cookie_for(s, key) + "\r\n");
  EXPECT_EQ(foreign.status, 403);
}

// The URL that carries the secret answers the redirect to the clean URL with the cookie;
// that cookie then opens every route, from our own pages and from a typed URL.
TEST(Secret, TheKeyUrlSetsTheCookieThatOpensEveryRoute) {
  Server s;
  const std::string key = s.app->secret();
  const std::string set_cookie = ov::guard::cookie_name(s.port) + "=" + key + "; HttpOnly; SameSite=Strict; Path=/";
  struct Case {
    std::string path, location;
  } cases[] = {{"/?k=" + key, "/"}, {"/start?k=" + key, "/start"}, {"/historypage?k=" + key, "/historypage"}};
  for (const auto& c : cases) {
    auto r = raw_exact(s.port, get_text(s, c.path));
    EXPECT_EQ(r.status, 302) << c.path;
    EXPECT_EQ(r.header("location"), c.location) << c.path;
    EXPECT_EQ(r.header("set-cookie"), set_cookie) << c.path;
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_EQ(r.body, "");
  }
  // Opened from another page (the private file the browser gets): a page of our own origin
  // moves on, since browsers drop a Strict cookie along a redirect such a page started.
  auto hop = raw_exact(s.port, get_text(s, "/?k=" + key, "Sec-Fetch-Site: cross-site\r\n"));
  EXPECT_EQ(hop.status, 200);
  EXPECT_EQ(hop.header("set-cookie"), set_cookie);
  EXPECT_NE(hop.body.find("<meta http-equiv=\"refresh\" content=\"0;url=/\">"), std::string::npos) << hop.body;
  EXPECT_EQ(hop.body.find(key), std::string::npos) << "the page must not show the secret";
  // A path with characters that do not belong in a header goes to the start page.
  EXPECT_EQ(raw_exact(s.port, get_text(s, "/a\"b?k=" + key)).header("location"), "/");

  // The cookie the redirect set, sent back as a browser does, beside other cookies.
  const std::string cookie = "Cookie: theme=dark; " + set_cookie.substr(0, set_cookie.find(';')) + "; x=1\r\n";
  std::set<std::string> skip = {"/update"};  // asks the network
  for (const auto& route : ov::route_table()) {
    if (route.method != ov::Method::get || route.prefix || skip.count(std::string(route.path))) continue;
    std::string path(route.path);
    auto r = raw_exact(s.port, get_text(s, path, cookie));
    EXPECT_NE(r.status, 403) << path;
    EXPECT_NE(r.status, 0) << path;
  }
  for (std::string site : {"", "Sec-Fetch-Site: same-origin\r\n", "Sec-Fetch-Site: none\r\n"})
    EXPECT_EQ(raw_exact(s.port, get_text(s, "/progress", cookie + site)).status, 200) << site;
  auto rows = raw_exact(s.port, "POST /rows HTTP/1.1\r\nHost: " + s.host() + "\r\n" + cookie +
                                    "Origin: http://127.0.0.1:" + std::to_string(s.port) + "\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(rows.status, 200);
  EXPECT_EQ(rows.j()["total"], 0);
}

TEST(Secret, HtmlRepliesForbidFraming) {
  Server s;
  for (const std::string& path : std::vector<std::string>{"/", "/start", "/historypage", "/?k=" + s.app->secret()}) {
    std::string extra = path.find("?k=") == std::string::npos ? ovt::cookie_line(s.port) : "Sec-Fetch-Site: cross-site\r\n";
    auto r = raw_exact(s.port, get_text(s, path, extra));
    ASSERT_EQ(r.status, 200) << path;
    ASSERT_EQ(r.header("content-type"), "text/html; charset=utf-8") << path;
    EXPECT_EQ(r.header("x-frame-options"), "DENY") << path;
    EXPECT_EQ(r.header("content-security-policy"), "frame-ancestors 'none'") << path;
  }
}

// Another local account reaches the loopback port like anyone: without the secret it gets
// 403 {}; it cannot read the lock file either.
TEST(Secret, AnotherLocalAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  Server s;
  int status = -1;
  std::string url = "http://127.0.0.1:" + std::to_string(s.port);
  for (std::string path : {"/progress", "/file?i=0", "/"}) {
    auto out = run_as_nobody({"curl", "-s", "-w", " %{http_code}", url + path}, &status);
    EXPECT_EQ(status, 0) << "curl as nobody did not run";
    EXPECT_EQ(out, "{} 403") << path;
  }
  auto post = run_as_nobody({"curl", "-s", "-w", " %{http_code}", "-X", "POST", "-H", "Content-Type: application/json",
                             "-d", "{\"folder\":\"/root\"}", url + "/scan"},
                            &status);
  EXPECT_EQ(post, "{} 403");
  EXPECT_EQ(s.get("/data").body, "{}") << "the refused scan loaded nothing";

  ovt::TempDir t;
  ::chmod(t.path.c_str(), 0755);  // a settings folder others may look into
  ovt::write_file(t / "instance.lock", "1 2\n");
  ::chmod((t / "instance.lock").c_str(), 0644);  // made by an older version
  ov::SingleInstance lock(t.path);
  ASSERT_TRUE(lock.acquire());
  lock.publish(s.port);
  EXPECT_EQ(mode_of(t / "instance.lock"), 0600u);
  run_as_nobody({"cat", (t / "instance.lock").string()}, &status);
  EXPECT_NE(status, 0) << "nobody read the lock file";
  ov::SingleInstance fresh(t / "new");
  ASSERT_TRUE(fresh.acquire());
  EXPECT_EQ(mode_of(t / "new/instance.lock"), 0600u);
}

// The browser gets a private page that forwards to the URL, never the URL itself: command
// lines are readable by every local account.
TEST(Secret, TheBrowserGetsAPrivatePageNotTheSecret) {
  ovt::Home h;
  ::setenv("BROWSER", (h.dir / "browser").c_str(), 1);
  fs::path folder = h.dir / "settings dir";  // a space: the file URI is escaped
  fs::create_directories(folder);
  ovt::write_file(folder / "open-4242.html", "old");
  ::chmod((folder / "open-4242.html").c_str(), 0644);
  std::string url = "http://127.0.0.1:4242/?k=" + std::string(64, 'f');
  bool opened = ov::open_in_browser_privately(url, folder);
  ::unsetenv("BROWSER");
  ASSERT_TRUE(opened);
  ASSERT_EQ(h.args().size(), 1u);
  EXPECT_EQ(h.args()[0], "file://" + (h.dir / "settings%20dir/open-4242.html").string());
  EXPECT_EQ(h.urls(), std::vector<std::string>{url});
  EXPECT_EQ(mode_of(folder / "open-4242.html"), 0600u);
  EXPECT_EQ(ovt::read_file(folder / "open-4242.html"), ov::forward_page(url));
}

// A real launch in browser mode: the browser reaches the app through the private page and
// the secret appears neither on the browser's command line nor on standard error nor in
// the log, which keeps the clean "App running at" line.
TEST(Secret, NeverOnACommandLineOrInTheLog) {
  ovt::Home h;
  ovt::Launch l(h, {"--port", "0"}, "browser");
  std::string key_url;
  for (int i = 0; i < 1500 && key_url.empty() && !l.wait_exit(std::chrono::milliseconds(20)); ++i)
    for (const auto& u : h.urls())
      if (u.find("?k=") != std::string::npos) key_url = u;
  ASSERT_FALSE(key_url.empty()) << l.err();
  ASSERT_TRUE(ovt::remember_secret_url(key_url));
  int port = std::atoi(key_url.c_str() + std::strlen("http://127.0.0.1:"));
  std::string key = key_url.substr(key_url.find("?k=") + 3);
  EXPECT_EQ(ovt::raw(port, "GET /progress HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n").status, 200);
  for (const auto& a : h.args()) EXPECT_EQ(a.find(key), std::string::npos) << a;
  std::string log = ovt::read_file(h.dir / ".local/state/lumeset/logs/lumeset.log");
  EXPECT_NE(log.find("App running at http://127.0.0.1:" + std::to_string(port) + "/  (keep this window open"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(key), std::string::npos);
  EXPECT_EQ(l.err().find(key), std::string::npos);
  ovt::forget_secret(port);
}

// Started from a terminal, the program shows the URL with the secret there (to open the
// app in another browser), straight on the terminal and so not in the log.
TEST(Secret, ShownOnTheTerminalOnly) {
  ovt::Home h;
  fs::path typescript = h.dir / "terminal";
  std::string env = "HOME='" + h.dir.path.string() + "' OV_HOME='" + (h.dir / "ov-home").string() +
                    "' XDG_DATA_HOME='" + (h.dir / ".local/share").string() + "' BROWSER='" +
                    (h.dir / "browser").string() + "'";
  // script gives the program a terminal; `timeout` ends it should the test fail early.
  std::string inner = "env -u DISPLAY -u WAYLAND_DISPLAY " + env + " timeout -s INT 120 " +
                      std::string(ORVANTA_BINARY) + " --port 0";
  std::vector<std::string> args = {"/usr/bin/script", "-qfec", inner, "/dev/null"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, typescript.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group, ended as one
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ASSERT_GT(pid, 0);
  std::string shown;
  for (int i = 0; i < 3000 && shown.empty(); ++i) {
    std::string t = ovt::read_file(typescript);
    auto at = t.find("To open it in another browser: http://127.0.0.1:");
    if (at != std::string::npos && t.find('\n', at) != std::string::npos) shown = t.substr(at, t.find('\n', at) - at);
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Wait for the browser too, so the log has had every start-up line.
  for (int i = 0; i < 1500 && h.urls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(-pid, SIGINT);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_FALSE(shown.empty()) << ovt::read_file(typescript);
  while (!shown.empty() && (shown.back() == '\r' || shown.back() == ' ')) shown.pop_back();
  std::string key = shown.substr(shown.find("?k=") + 3);
  EXPECT_EQ(key.size(), 64u) << shown;
  ASSERT_FALSE(h.urls().empty());
  EXPECT_EQ(shown.substr(shown.find("http://")), h.urls()[0]) << "the terminal and the browser got the same URL";
  std::string log = ovt::read_file(h.dir / ".local/state/lumeset/logs/lumeset.log");
  EXPECT_NE(log.find("App running at"), std::string::npos) << log;
  EXPECT_EQ(log.find(key), std::string::npos) << log;
}
