// Moves every file of a folder into another with the clean-up's verified, journalled move,
// and prints the seconds it took. Used by bench/moves_bench against mv of the same set.
//   moves-tool SRC_DIR DST_DIR JOURNAL|-
// With "-" nothing is journalled, which isolates the cost of the journal's flushes.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/common/app.h"
#include "core/moves/cleanup.h"
#include "core/moves/journal.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: moves-tool SRC_DIR DST_DIR JOURNAL|-\n");
    return 2;
  }
  std::vector<ov::moves::PlanItem> items;
  long long id = 0;
  for (const auto& e : fs::directory_iterator(argv[1]))
    items.push_back({id++, e.path().string(), (fs::path(argv[2]) / e.path().filename()).string()});
  std::string jpath = argv[3];
  // The action log goes beside the destination, not into the program's folder.
  ov::set_log_path_override(fs::path(argv[2]).parent_path() / "actions.log");
  ov::moves::CleanupSeams seams;
  seams.relink = [](const std::vector<ov::serato::MovePair>&) { return ov::serato::RelinkResult{}; };
  auto t0 = std::chrono::steady_clock::now();
  ov::moves::ExecResult r;
  if (jpath == "-") {
    r = ov::moves::execute_move(items, nullptr, "", {}, seams);
  } else {
    ov::moves::Journal j(jpath);
    std::string s = j.new_session(argv[1]);
    r = ov::moves::execute_move(items, &j, s, {}, seams);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r.failed.empty()) {
    std::fprintf(stderr, "moves-tool: %zu failed, first: %s\n", r.failed.size(), r.failed[0].reason.c_str());
    return 1;
  }
  std::printf("%.4f\n", secs);
  return 0;
}
