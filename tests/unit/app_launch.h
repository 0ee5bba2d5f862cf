// Real launches of the program for tests: each with its own HOME, no display (so the pages
// go to a stand-in browser that records the URL), killed at the end of the test if still
// running. The URL carries the server's secret, which the tests then send as the pages do.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api_client.h"
#include "fixtures/fixtures.h"
#include "platform/single_instance.h"

extern char** environ;

namespace ovt {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One user's home: the settings folder with instance.lock, and a browser that only notes
// what it was asked to open. The program hands it a private page (a file:// URI) that
// forwards to the URL with the secret; the stand-in notes its argument in `args` and the
// URL the page forwards to in `urls`, read at once (a later launch may rewrite the page).
struct Home {
  ovt::TempDir dir;
  Home() {
    fs::path b = dir / "browser";
    std::ofstream(b) << R"sh(#!/bin/bash
printf '%s\n' "$1" >> ')sh" << (dir / "args").string() << R"sh('
u="$1"
case "$u" in file://*)
  f="$(printf '%b' "$(printf '%s' "${u#file://}" | sed 's/%\([0-9A-F][0-9A-F]\)/\\x\1/g')")"
  u="$(sed -n 's/.*http-equiv="refresh" content="0;url=\([^"]*\)".*/\1/p' "$f")";;
esac
printf '%s\n' "$u" >> ')sh" << (dir / "urls").string() << "'\n";
    ::chmod(b.c_str(), 0755);
  }
  fs::path app_home() const { return dir.path / ".local/share/Pellwick"; }
  fs::path lock_file() const { return app_home() / "instance.lock"; }
  static std::vector<std::string> lines(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  /// The URLs the browser was sent to (through the private page, when it got one).
  std::vector<std::string> urls() const { return lines(dir / "urls"); }
  /// The arguments the browser command was given.
  std::vector<std::string> args() const { return lines(dir / "args"); }
};

// A launch of the real program; killed at the end of the test if still running.
struct Launch {
  pid_t pid = -1;
  fs::path err_file;
  std::optional<int> status;

  Launch(const Home& h, std::vector<std::string> args, const std::string& tag,
         const std::vector<std::string>& extra_env = {}) {
    err_file = h.dir / (tag + ".err");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      std::string k = kv.substr(0, kv.find('='));
      if (k == "DISPLAY" || k == "WAYLAND_DISPLAY" || k == "HOME" || k == "OV_HOME" || k == "BROWSER" ||
          k.rfind("XDG_", 0) == 0)
        continue;
      env.push_back(kv);
    }
    env.push_back("HOME=" + h.dir.path.string());
    env.push_back("OV_HOME=" + (h.dir / "ov-home").string());
    env.push_back("XDG_DATA_HOME=" + (h.dir / ".local/share").string());
    env.push_back("BROWSER=" + (h.dir / "browser").string());
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    args.insert(args.begin(), ORVANTA_BINARY);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Launch() {
    if (pid > 0 && !status) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  /// The exit status once it ended within `limit`; absent while it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!status) {
      int st = 0;
      pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid) status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      else if (std::chrono::steady_clock::now() > end) break;
      else std::this_thread::sleep_for(20ms);
    }
    return status;
  }
  void kill9() {
    ::kill(pid, SIGKILL);
    wait_exit(10s);
  }
  std::string err() const { return ovt::read_file(err_file); }
};

// The secret of the server on `port`, learnt from the URL the stand-in browser was sent to
// (the one the server accepts: an earlier launch may have used the same port); false when
// no such URL came within the time limit (or the launch ended first).
inline bool learn_secret(const Home& h, Launch& l, int port) {
  const std::string pre = "http://127.0.0.1:" + std::to_string(port) + "/?k=";
  const std::string probe = "GET /progress HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  for (int i = 0; i < 750; ++i) {
    auto urls = h.urls();
    for (auto u = urls.rbegin(); u != urls.rend(); ++u)
      if (u->rfind(pre, 0) == 0 && remember_secret_url(*u) && raw(port, probe).status == 200) return true;
    if (l.wait_exit(20ms)) return false;
  }
  return false;
}

// The port this launch serves on, read from the lock file it published, once the server's
// secret is known too; 0 when it did not within the time limit (or ended first).
inline int published_port(const Home& h, Launch& l) {
  for (int i = 0; i < 750; ++i) {
    ov::SingleInstance probe(h.app_home());
    if (auto peer = probe.peer(); peer && peer->first == l.pid && ov::port_alive(peer->second))
      return learn_secret(h, l, peer->second) ? peer->second : 0;
    if (l.wait_exit(20ms)) return 0;
  }
  return 0;
}

}  // namespace ovt
