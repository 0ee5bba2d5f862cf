// Zip sorter benchmark driver: `zipsort-tool ZIPS WORK` previews and sorts the zips in
// ZIPS (copied to WORK first, so the set is reused) and, in the same run, unzips and moves
// the same files with `unzip` and `mv` as the baseline. Prints times and ratios.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/downloads/zipsort.h"
#include "core/moves/journal.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static double secs(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

static int run(const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> av;
    for (const auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    ::execvp(av[0], av.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zipsort-tool ZIPS WORK\n");
    return 2;
  }
  fs::path set = argv[1], work = argv[2];
  fs::remove_all(work);
  fs::create_directories(work);
  std::vector<fs::path> zips;
  for (const auto& e : fs::directory_iterator(set))
    if (e.path().extension() == ".zip") zips.push_back(e.path());
  std::sort(zips.begin(), zips.end());

  // Baseline: every zip unzipped into its own folder, every file moved into one folder.
  fs::path base = work / "baseline", base_out = work / "baseline-out";
  fs::create_directories(base);
  fs::create_directories(base_out);
  auto t0 = Clock::now();
  for (size_t i = 0; i < zips.size(); ++i) {
    fs::path into = base / std::to_string(i);
    if (run({"unzip", "-q", "-o", zips[i].string(), "-d", into.string()}) != 0) return 1;
    std::vector<std::string> mv = {"mv", "-n"};
    for (const auto& f : fs::directory_iterator(into)) mv.push_back(f.path().string());
    mv.push_back(base_out.string());
    if (run(mv) != 0) return 1;
  }
  double baseline = secs(t0);

  // The sorter, on copies of the zips (it may move them).
  fs::path pool = work / "pool";
  fs::create_directories(pool);
  for (const auto& z : zips) fs::copy_file(z, pool / z.filename());
  ov::moves::Journal journal(work / "history.jsonl");
  t0 = Clock::now();
  ov::downloads::SortPlan plan = ov::downloads::preview(pool.string(), {}, true);
  double preview = secs(t0);
  t0 = Clock::now();
  ov::downloads::SortResult r = ov::downloads::sort(plan, (work / "sorted").string(), journal, false);
  double sorting = secs(t0);
  if (!r.error.empty() || !r.failed.empty()) {
    std::fprintf(stderr, "sort failed: %s\n", r.error.empty() ? r.failed.front().second.c_str() : r.error.c_str());
    return 1;
  }
  std::printf("zips: %zu, entries: %zu\n", zips.size(), plan.entries.size());
  std::printf("preview: %.3f s (goal: at most 2 s)\n", preview);
  std::printf("unzip + mv baseline: %.3f s\n", baseline);
  std::printf("sort: %.3f s = %.2fx the baseline (goal: at most 1.5x)\n", sorting, sorting / baseline);
  return 0;
}
