// The journal's history questions with a long history against the same with an empty one,
// measured in one run: history() (the History page), pending_batches() of a new session (asked
// on every results page load) and 100 moves appended. Used by bench/history_bench.
//   history-tool WORK_DIR [EVENTS]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/common/app.h"
#include "core/moves/journal.h"

namespace fs = std::filesystem;
using ov::moves::Journal;

namespace {

double seconds(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Median of `rounds` runs; for questions too quick to time once, each run repeats `times`.
double median(int rounds, int times, const std::function<void()>& f) {
  std::vector<double> t;
  for (int r = 0; r < rounds; ++r)
    t.push_back(seconds([&] {
                  for (int i = 0; i < times; ++i) f();
                }) /
                times);
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Years of clean-ups: sessions of 2,000 events (a session line, moves, a relinked mark and
// some files put back), paths in a music folder whose sub-folders are long gone.
void write_history(const fs::path& p, const fs::path& music, long events) {
  std::ofstream out(p, std::ios::binary);
  long written = 0;
  for (int s = 0; written < events; ++s) {
    std::string sid = "s17000000000000" + std::to_string(s), t = "2025-01-01 10:00:00";
    out << R"({"type":"session","id":")" << sid << R"(","root":")" << music.string() << R"(","t":")" << t << "\"}\n";
    ++written;
    for (int m = 0; m < 1950 && written < events; ++m, ++written)
      out << R"({"type":"move","id":"m)" << s << "-" << m << R"(","session":")" << sid << R"(","batch":"b)" << s
          << R"(","src":")" << music.string() << "/Old Crate " << s << "/Track " << m << R"(.mp3","dst":")"
          << music.string() << "/Pellwick/Dupes/Track " << m << R"(.mp3","t":")" << t << "\"}\n";
    if (written < events) {
      out << R"({"type":"relinked","session":")" << sid << R"(","batch":"b)" << s << R"(","t":")" << t << "\"}\n";
      ++written;
    }
    for (int m = 0; m < 49 && written < events; ++m, ++written)
      out << R"({"type":"undo","id":"m)" << s << "-" << m << R"(","how":"moved back","t":")" << t << "\"}\n";
  }
}

struct Times {
  double first_history = 0, history = 0, pending_first = 0, pending_again = 0, append100 = 0;
  size_t moves = 0;
};

Times measure(const fs::path& journal, const fs::path& music) {
  Times r;
  Journal j(journal);
  r.first_history = seconds([&] { r.moves = 0; for (const auto& s : j.history()) r.moves += s.files.size(); });
  r.history = median(3, 1, [&] { j.history(); });
  std::string s = j.new_session(music.string());
  r.pending_first = seconds([&] { j.pending_batches(s); });
  r.pending_again = median(5, 1000, [&] { j.pending_batches(s); });
  r.append100 = seconds([&] {
    for (int i = 0; i < 100; ++i)
      j.record_move(s, "b-new", (music / ("new " + std::to_string(i) + ".mp3")).string(),
                    (music / "Pellwick" / "Dupes" / ("new " + std::to_string(i) + ".mp3")).string());
  });
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: history-tool WORK_DIR [EVENTS]\n");
    return 2;
  }
  fs::path work = argv[1];
  long events = argc == 3 ? std::stol(argv[2]) : 200000;
  fs::path music = work / "Music";
  fs::create_directories(music / "Pellwick" / "Dupes");
  ov::set_log_path_override(work / "actions.log");
  write_history(work / "long.jsonl", music, events);
  Times empty = measure(work / "empty.jsonl", music);
  Times longh = measure(work / "long.jsonl", music);
  struct rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto row = [](const char* what, double e, double l) {
    std::printf("  %-38s empty %10.6f s   long %10.6f s   ratio %8.1f\n", what, e, l, e > 0 ? l / e : 0.0);
  };
  std::printf("history of %ld events (%zu moves shown on the History page):\n", events, longh.moves);
  row("history(), first (reads the file)", empty.first_history, longh.first_history);
  row("history(), again", empty.history, longh.history);
  row("pending_batches(new session), first", empty.pending_first, longh.pending_first);
  row("pending_batches(new session), again", empty.pending_again, longh.pending_again);
  row("100 moves appended", empty.append100, longh.append100);
  std::printf("  peak memory %.0f MB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
  // The server reads the file once, at start-up (recovery); every History page after that
  // asks the index, so the goal is the question asked again.
  bool history_ok = longh.history < 0.5;
  bool pending_ok = longh.pending_again < 0.001;
  std::printf("goals: history() under 0.5 s: %s; pending_batches again next to nothing (under 1 ms): %s\n",
              history_ok ? "met" : "MISSED", pending_ok ? "met" : "MISSED");
  std::printf("  (the first question reads the whole file once per process: %.3f s here)\n", longh.first_history);
  return 0;
}
