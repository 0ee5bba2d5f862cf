// Fake-320 benchmark driver: the cost per file of the check against a bare ffmpeg run that
// decodes the same two windows without filters (alternating, same files, same run), the wall
// time of the whole check on its worker threads, and the ffmpeg runs of a second check of the
// unchanged set (there should be none).
//   fake320-tool <folder of mp3s> <scratch folder>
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

  // (1) per-file cost, alternating check and bare decode on each file.
  std::vector<double> check, bare;
  for (auto& r : recs) {
    auto t = clk::now();
    ov::judge320(r.path, *ff, r.size);
    check.push_back(secs_since(t));
    auto s = ov::window_starts(r.size);
    std::vector<std::string> a = {*ff, "-hide_banner", "-nostats", "-threads", "1", "-v", "info"};
    for (long long st : {s[0], s[1]})
      a.insert(a.end(), {"-ss", std::to_string(st), "-t", "3", "-i", "file:" + r.path});
    a.insert(a.end(), {"-map", "0:a", "-f", "null", "-", "-map", "1:a", "-f", "null", "-"});
    ov::RunOptions ro;
    ro.timeout_s = 60;
    ro.lowest_priority = true;
    t = clk::now();
    ov::run_process(a, ro);
    bare.push_back(secs_since(t));
  }
  double mc = median(check), mb = median(bare);
  std::printf("files: %zu\n", recs.size());
  std::printf("per file: check %.1f ms, bare two-window decode %.1f ms, ratio %.2f (goal <= 1.15)\n", mc * 1000,
              mb * 1000, mb > 0 ? mc / mb : 0);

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
  auto t = clk::now();
  auto fakes = ov::mark_fake320(ptrs, ov::FAKE_WORKERS, home);
  double wall = secs_since(t);
  size_t first_runs = count_runs();
  std::printf("check of %zu files with %d workers: %.2f s wall, %zu fake, %zu ffmpeg runs\n", recs.size(),
              ov::FAKE_WORKERS, wall, static_cast<size_t>(fakes.value_or(-1)), first_runs);
  t = clk::now();
  ov::mark_fake320(ptrs, ov::FAKE_WORKERS, home);
  double wall2 = secs_since(t);
  std::printf("second check of the unchanged set: %.3f s, %zu ffmpeg runs (goal 0)\n", wall2, count_runs() - first_runs);
  return 0;
}
