// What the server remembers about the loaded scan between requests, and running a scan
// for the pages. The loaded scan is replaced as one unit under a short lock, so a reader
// holds either the old scan or the new one, never half of each.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/scan/progress.h"
#include "core/scan/records.h"

namespace ov {

struct ResultData;
class ResultView;

struct LoadedScan {
  std::string root;      // the folder as the user gave it
  std::string realroot;  // links resolved
  std::shared_ptr<ResultData> data;  // absent while a new result is being built
  std::shared_ptr<ResultView> view;
  long long scan_no = 0;             // scans loaded since start
  std::optional<std::string> session;  // journal session of clean-ups on this scan
  uint64_t freed = 0;
  long long cleaned = 0;

  /// Current path of a file id, or absent for an id out of range.
  std::optional<std::string> path(long long id) const;
  size_t count() const;
  std::vector<std::string> paths_copy() const;
  void set_path(size_t id, std::string p);

  mutable std::mutex mu;  // guards paths
  std::vector<std::string> paths;
};

class ScanState {
 public:
  /// The loaded scan, or null when none was loaded.
  std::shared_ptr<LoadedScan> current() const;
  bool loaded() const { return current() != nullptr; }
  /// Replaces the loaded scan with a new one built from `scan`.
  void load(const std::string& root, const ScanResult& scan, uint64_t dupe_bytes, int min_kbps, bool quick);
  /// Frees the results document of the loaded scan before a new one is built.
  void drop_data();

  // Fields of the progress reply that belong to the server.
  void set_state(const std::string& s) { state_.set(s); }
  std::string state() const { return state_.get(); }
  void set_scan_result(nlohmann::json j);
  nlohmann::json scan_result() const;
  void set_folder(const std::string& f) { PROG.folder.set(f); }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<LoadedScan> cur_;
  long long loads_ = 0;
  SharedText state_;
  mutable std::mutex result_mu_;
  nlohmann::json scan_result_;
};

/// Runs a scan for the pages: progress, the scan, the fake-320 check unless quick, the
/// results build and the load. Answers the reply object.
nlohmann::json do_scan(ScanState& state, const std::string& folder, int min_kbps, bool quick,
                       const std::set<std::string>& find);

/// The `/scan` folder text cleaned: quotes, a leading ~, "\ " from a terminal.
std::string clean_scan_folder(const std::string& text);

/// The whole `/progress` reply.
nlohmann::json progress_reply(ScanState& state, double now);

}  // namespace ov
