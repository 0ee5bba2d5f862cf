// The server-side view over a results document: pages of the rows of one category,
// searched, filtered and sorted, with the counts the results page shows. Answers are
// cached by view state until the rows change (touch, set_gone), which advances `gen`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/results/results.h"

namespace ov {

/// Rows sent in one page at most.
inline constexpr int PAGE = 500;

/// A BPM bucket: lower and upper bound, 0 = open.
struct BpmBucket {
  const char* key;
  double lo;
  double hi;
};
/// The BPM buckets, in the order shown.
extern const std::vector<BpmBucket> BK;

/// Camelot code of a key name ("Am" -> "8A", "08a" -> "8A"), or absent.
std::optional<std::string> cam(std::string_view key);
/// Sort number of a key: code number * 2 (+1 for B); 99 unreadable; 999 no key.
int cam_n(const std::optional<std::string>& key);
/// True when the row's BPM lies in the bucket; "all" and unknown buckets hold every row.
bool in_bk(const ResultRow& row, std::string_view bucket);

/// The view state a request asks for; missing or null values take the defaults.
struct ViewState {
  std::string tab = "dupes";
  std::string q;  // lower-cased, trimmed
  double b1 = 0, b2 = 0;
  std::string bk = "all";
  double trA = 0, trB = 0;
  std::string trD;
  std::string gn;
  std::string sk;
  bool desc = false;

  static ViewState from(const nlohmann::json& request);
  std::string base_key() const;    // tab, search and transition filters
  std::string counts_key() const;  // everything but the sort
  std::string view_key() const;    // everything
};

class ResultView {
 public:
  /// REQUIRES: data is not null. The view marks rows `gone`; other row changes go
  /// through `edit` so they happen under the view's lock.
  explicit ResultView(std::shared_ptr<ResultData> data);

  /// {total, offset, gen, rows[, nav, stats, bkn, hasbpm, flags, tr, crates]}.
  nlohmann::json page(const nlohmann::json& request);
  /// The same reply as page(), as JSON text (what the server sends).
  std::string page_text(const nlohmann::json& request);
  /// {ids, sizes, bytes, prot} of the whole view; only extras when `extras` is true.
  nlohmann::json view_ids(const nlohmann::json& request);
  /// {count, bytes, last_copies} of a selection; ids out of range and repeats count once
  /// or not at all.
  nlohmann::json selinfo(const std::vector<long long>& ids);

  /// Rows' names, folders or cue data changed: forget cached answers, advance `gen`.
  void touch();
  /// Marks rows gone (moved away) or back; ids outside the rows are ignored.
  void set_gone(const std::vector<long long>& ids, bool gone = true);
  /// Runs `fn` on the rows under the view's lock, then acts as `touch`.
  void edit(const std::function<void(std::vector<ResultRow>&)>& fn);
  /// Runs `fn` on the rows under the view's lock and keeps the cached answers (sorted
  /// views, counts): for fields written many times over a while, like the cue index's
  /// summaries, whose writer calls `touch` once it is done.
  void update(const std::function<void(std::vector<ResultRow>&)>& fn);
  /// Runs `fn` on the rows under the view's lock: the way to read the fields that change
  /// (`gone`, `dir`, `name`) while clean-ups run on other threads.
  void read(const std::function<void(const std::vector<ResultRow>&)>& fn);

  /// Replaces the crate list as a whole (entries with `n`, `dupes`, `ids`), with the key
  /// that tells the caller when it must be rebuilt.
  void set_crates(nlohmann::json list, std::string key);
  /// The key given with the current crate list (empty before the first).
  std::string crates_key() const;
  /// The current crate list (an empty array before the first).
  nlohmann::json crate_list() const { return crates()->list; }

  uint64_t gen() const { return gen_.load(); }
  const std::shared_ptr<ResultData>& data() const { return data_; }

 private:
  nlohmann::json page_head(const nlohmann::json& request, std::vector<uint32_t>& ids);
  struct Crates {
    nlohmann::json list = nlohmann::json::array();
    std::string key;
    uint64_t version = 0;
  };
  struct Sorted {
    std::vector<uint32_t> ids;
  };

  std::shared_ptr<const Crates> crates() const { return crates_.load(); }
  void invalidate();  // REQUIRES: mu_ held
  std::vector<uint32_t> tab_ids(const std::string& tab, const Crates& c) const;
  const std::vector<uint32_t>& base(const ViewState& s, const Crates& c);
  const std::vector<uint32_t>& view(const ViewState& s, const Crates& c);
  const nlohmann::json& counts(const ViewState& s, const Crates& c);
  const std::vector<std::string>& search_texts();
  const std::vector<std::string>& folded(const std::string& field);
  void sort_ids(std::vector<uint32_t>& ids, const ViewState& s);
  nlohmann::json nav();
  nlohmann::json stats();
  std::string keyed(const std::string& k, const Crates& c) const;

  std::shared_ptr<ResultData> data_;
  std::vector<ResultRow>& rows_;
  std::atomic<std::shared_ptr<const Crates>> crates_;
  std::atomic<uint64_t> crates_version_{0};
  std::atomic<uint64_t> gen_{0};
  std::mutex mu_;

  // Caches, all dropped by invalidate().
  std::vector<std::string> search_;  // lower-cased "name dir" per row
  std::map<std::string, std::vector<std::string>> folded_;  // case-folded text per row, by field
  std::unordered_map<std::string, std::vector<uint32_t>> base_cache_;
  std::unordered_map<std::string, std::vector<uint32_t>> view_cache_;
  std::unordered_map<std::string, nlohmann::json> counts_cache_;
  std::optional<nlohmann::json> nav_cache_, stats_cache_;
  std::optional<std::vector<std::vector<uint32_t>>> groups_;  // live exact groups by grp
};

}  // namespace ov
