// Plans and runs Organize My Drive over every song under a folder and prints the seconds
// each step took. Used by bench/moves_bench against mv of the same set.
//   organize-tool preview ROOT [genre]   prints the seconds of the plan (genre tags read with "genre")
//   organize-tool run ROOT JOURNAL       prints the seconds of plan and journalled run together
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/common/app.h"
#include "core/moves/journal.h"
#include "core/moves/organize.h"
#include "core/scan/walk.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (argc < 3 || (mode != "preview" && mode != "run") || (mode == "run" && argc != 4)) {
    std::fprintf(stderr, "usage: organize-tool preview ROOT [genre] | organize-tool run ROOT JOURNAL\n");
    return 2;
  }
  std::string root = fs::canonical(argv[2]).string();
  std::vector<std::string> paths;
  for (const auto& j : ov::count_songs(root, ov::song_exts())) paths.push_back(j.path());
  bool genre = mode == "preview" && argc > 3 && std::string(argv[3]) == "genre";
  auto t0 = std::chrono::steady_clock::now();
  auto plan = ov::moves::plan_organize(paths, root, {}, genre);
  if (!plan.error.empty()) {
    std::fprintf(stderr, "organize-tool: %s\n", plan.error.c_str());
    return 1;
  }
  if (mode == "run") {
    // The action log goes beside the journal, not into the program's folder.
    ov::set_log_path_override(fs::path(argv[3]).parent_path() / "actions.log");
    ov::moves::Journal j(argv[3]);
    std::string s = j.new_session(root);
    ov::moves::CleanupSeams seams;
    seams.serato_running = [] { return false; };
    seams.relink = [](const std::vector<ov::serato::MovePair>&) { return ov::serato::RelinkResult{}; };
    auto g = ov::moves::organize(plan, j, s, {}, seams);
    if (!g.error.empty() || !g.failed.empty()) {
      std::fprintf(stderr, "organize-tool: %s%zu failed\n", g.error.c_str(), g.failed.size());
      return 1;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.4f\n", secs);
  return 0;
}
