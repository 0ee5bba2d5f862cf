// The orange-files use cases over the session: the Serato folders offered for a check, the
// check itself (its report kept per folder until the next check or a successful repair),
// the CSV export, the crate of broken entries and the relink. A check runs on the request's
// thread, polling the cancel flag between files and publishing its progress here.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/serato/broken.h"
#include "core/session/session.h"

namespace ov::session {

inline constexpr const char* PICK_HOME = "Pick a _Serato_ folder from the list.";
inline constexpr const char* CHECK_FIRST = "Check the library first.";

/// The reports of the last checks, by _Serato_ folder, and the running check's progress.
class BrokenReports {
 public:
  std::optional<serato::BrokenReport> get(const std::string& home) const;
  void put(serato::BrokenReport report);
  void forget(const std::string& home);
  struct Progress {
    bool running = false;
    long long done = 0, total = 0;
  };
  Progress progress() const;
  void set_progress(Progress p);

 private:
  mutable std::mutex mu_;
  std::map<std::string, serato::BrokenReport> reports_;
  Progress progress_;
};

/// The _Serato_ folders a check may name: those serving the first scanned file (none without
/// a loaded scan), ~/Music/_Serato_ and the top of every mounted drive, when they exist.
std::vector<std::string> offered_homes(const LoadedScan* cur);

struct CheckOutcome : Outcome {
  serato::BrokenReport report;
};
/// Checks `home` (one of offered_homes) and keeps its report. `search_root` replaces the
/// drive root as the place copies are looked for (tests). The process's cancel flag stops it
/// between files ("Check cancelled."); the flag is cleared as the check starts and ends.
CheckOutcome check_library(Session& s, const LoadedScan* cur, const std::string& home, bool deep,
                           const std::string& search_root = {});

struct ExportOutcome : Outcome {
  std::string path;
};
/// Writes the kept report of `home` as "Orvanta orange files {date} {time}.csv" to Downloads.
ExportOutcome export_broken(Session& s, const LoadedScan* cur, const std::string& home);

struct CrateOutcome : Outcome {
  serato::BrokenCrateResult crate;
};
CrateOutcome broken_crate(Session& s, const LoadedScan* cur, const std::string& home, bool confirmed);

struct FixOutcome : Outcome {
  serato::FixResult fix;
};
/// Relinks the kept report of `home`; a successful repair forgets it (check again first).
FixOutcome fix_broken(Session& s, const LoadedScan* cur, const std::string& home, bool confirmed);

}  // namespace ov::session
