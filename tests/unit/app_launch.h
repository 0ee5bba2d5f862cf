// Real launches of the program for tests: each with its own HOME, no display (so the pages
// go to a stand-in browser that records the URL), killed at the end of the test if still
// running.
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
// the URL it was asked to open.
struct Home {
  ovt::TempDir dir;
  Home() {
    fs::path b = dir / "browser";
    std::ofstream(b) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (dir / "urls").string() << "'\n";
    ::chmod(b.c_str(), 0755);
  }
  fs::path app_home() const { return dir.path / ".local/share/Pellwick"; }
  fs::path lock_file() const { return app_home() / "instance.lock"; }
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    std::ifstream in(dir / "urls");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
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

// The port this launch serves on, read from the lock file it published; 0 when it did not
// within the time limit (or ended first).
inline int published_port(const Home& h, Launch& l) {
  for (int i = 0; i < 750; ++i) {
    ov::SingleInstance probe(h.app_home());
    if (auto peer = probe.peer(); peer && peer->first == l.pid && ov::port_alive(peer->second)) return peer->second;
    if (l.wait_exit(20ms)) return 0;
  }
  return 0;
}

}  // namespace ovt
