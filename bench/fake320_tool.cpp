// Fake-320 benchmark driver: the cost per file of the check against the same ffmpeg
// commands run bare (started with posix_spawn, output thrown away, nothing parsed;
// alternating, same files, same run), the wall time of the whole check on its worker
// threads with how busy it kept the cores, and the ffmpeg runs of a second check of the
// unchanged set (there should be none).
//   fake320-tool <folder of mp3s> <scratch folder>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/scan/fake320.h"
#include "core/scan/progress.h"
#include "platform/ffmpeg.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;

static double secs_since(clk::time_point t) { return std::chrono::duration<double>(clk::now() - t).count(); }

extern char** environ;

// Runs a command and waits, its output thrown away: the command alone.
static void run_bare(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
}

static double children_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

static double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fake320-tool <mp3 folder> <scratch>\n");
    return 2;
  }
  fs::path dir = argv[1], scratch = argv[2];
  fs::create_directories(scratch);
  auto ff = ov::usable_ffmpeg();
  if (!ff) {
    std::fprintf(stderr, "no usable ffmpeg: %s\n", ov::ffmpeg_why().c_str());
    return 1;
  }
  std::vector<ov::FileRecord> recs;
  for (auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".mp3") continue;
    ov::FileRecord r;
    r.path = e.path().string();
    r.name = e.path().filename().string();
    r.ext = ".mp3";
    r.size = fs::file_size(e.path());
    r.kbps = 320;
    recs.push_back(r);
  }
  std::sort(recs.begin(), recs.end(), [](auto& a, auto& b) { return a.path < b.path; });

  // (1) per-file cost: the check, then the same commands it ran (the third window only when
  // the check needed it) run bare, alternating on each file.
  std::vector<double> check, bare;
  for (auto& r : recs) {
    auto t = clk::now();
    ov::Judgement j = ov::judge320(r.path, *ff, r.size);
    check.push_back(secs_since(t));
    auto s = ov::window_starts(r.size);
    t = clk::now();
    run_bare(ov::window_command(r.path, *ff, {s[0], s[1]}));
    if (j.levels.size() > 2) run_bare(ov::window_command(r.path, *ff, {s[2]}));
    bare.push_back(secs_since(t));
  }
  double mc = median(check), mb = median(bare);
  std::printf("files: %zu\n", recs.size());
  std::printf("per file: check %.1f ms, its ffmpeg commands run bare %.1f ms, ratio %.3f (goal <= 1.1)\n",
              mc * 1000, mb * 1000, mb > 0 ? mc / mb : 0);

  // (2) the whole check on its worker threads, counting ffmpeg runs through a wrapper.
  fs::path wrapper = scratch / "ffmpeg-count";
  fs::path runs = scratch / "runs";
  fs::remove(runs);
  {
    std::ofstream w(wrapper);
    w << "#!/bin/sh\necho x >> '" << runs.string() << "'\nexec '" << *ff << "' \"$@\"\n";
  }
  fs::permissions(wrapper, fs::perms::owner_all);
  ::setenv("PWK_FFMPEG", wrapper.c_str(), 1);
  fs::path home = scratch / "verdicts";
  fs::remove_all(home);
  std::vector<ov::FileRecord*> ptrs;
  for (auto& r : recs) ptrs.push_back(&r);
  auto count_runs = [&] {
    std::ifstream in(runs);
    size_t n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  };
  double cpu0 = children_cpu();
  auto t = clk::now();
  auto fakes = ov::mark_fake320(ptrs, ov::FAKE_WORKERS, home);
  double wall = secs_since(t);
  double busy = (children_cpu() - cpu0) / wall;
  size_t first_runs = count_runs();
  std::printf("check of %zu files with %d workers: %.2f s wall, %.1f files/s, %zu fake, %zu ffmpeg runs\n", recs.size(),
              ov::FAKE_WORKERS, wall, double(recs.size()) / wall, static_cast<size_t>(fakes.value_or(-1)), first_runs);
  std::printf("  the ffmpeg processes kept %.2f of the %ld cores busy\n", busy, ::sysconf(_SC_NPROCESSORS_ONLN));
  t = clk::now();
  ov::mark_fake320(ptrs, ov::FAKE_WORKERS, home);
  double wall2 = secs_since(t);
  std::printf("second check of the unchanged set: %.3f s, %zu ffmpeg runs (goal 0)\n", wall2, count_runs() - first_runs);
  return 0;
}
