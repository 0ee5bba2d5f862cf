// The zip sorter: a folder of record-pool zips is read (preview: directories only), songs
// already in the library are left out, and the rest is extracted into a hidden staging
// folder under the destination and filed by version into "CLEAN INTROS", "NEEDS INTRO"
// and "SET ASIDE". Every move is journalled in a session marked as the sorter's, so a sort
// can be undone; zips are never deleted, only moved to "ZIPS DONE" on request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/app.h"
#include "core/downloads/zips.h"
#include "core/moves/journal.h"

namespace ov::downloads {

inline constexpr const char* CLEAN = "CLEAN INTROS";
inline constexpr const char* NEEDS = "NEEDS INTRO";
inline constexpr const char* ASIDE = "SET ASIDE";
inline constexpr const char* DONE = "ZIPS DONE";
inline constexpr const char* OWNED = "OWNED";
inline constexpr size_t SORT_MAX_ZIPS = 2000;
inline constexpr size_t SORT_MAX_ENTRIES = 20000;
/// The kind written on the journal sessions the sorter opens; its undo takes no other.
inline constexpr const char* SORT_SESSION_KIND = "zipsort";

struct ParsedName {
  std::string key;   // normalised artist and title without version text
  std::string ver;   // normalised version text
  std::string kind;  // "clean_intro", "clean" or "aside"
  int rank = 0;      // lower is better within a kind
  std::vector<std::string> labels;
};

/// Reads the version of a song from its (entry or file) name.
ParsedName parse(std::string_view name);


/// The zip paths under `folder`, sorted, at most SORT_MAX_ZIPS. Links, skipped folders,
/// hidden zips and the sorter's own "ZIPS DONE" folders are left out.
std::vector<std::string> sort_zips(const std::string& folder, const CancelFlag* cancel = nullptr);

struct LibraryFile {
  std::string name;
  uint64_t size = 0;
  std::string path;
};

struct SortEntry {
  ParsedName parsed;
  std::string zip, entry, name;
  uint64_t size = 0;
  bool owned = false;
  std::string dest, why;
};

struct SortPlan {
  std::string folder, dest;
  std::vector<std::string> zips;
  std::vector<SortEntry> entries;
  std::vector<std::pair<std::string, std::string>> bad;      // zip path, reason
  std::vector<std::pair<std::string, std::string>> skipped;  // "zip: entry", reason (passwords, links)
  std::map<std::string, long long> counts;
  bool protect = true;
  size_t n_zips = 0;
  std::map<uint64_t, std::vector<std::string>> lib_sizes;
  std::set<std::pair<std::string, std::string>> lib_keys;
  bool cancelled = false;
};

using SortProgress = std::function<void(long long done, long long total, const std::string& label)>;

/// Reads the zips' directories under `folder` and assigns every song entry. Never extracts.
SortPlan preview(const std::string& folder, const std::vector<LibraryFile>& lib, bool protect,
                 const CancelFlag* cancel = nullptr, const SortProgress& progress = {});

/// Gives each entry its `dest` and `why` and fills `counts`.
void assign(std::vector<SortEntry>& entries, std::map<std::string, long long>& counts);

/// The plan as the page sees it.
nlohmann::json public_plan(const SortPlan& plan);

/// The refusal of a destination, or empty.
std::string destination_problem(const std::string& dest);

struct SortResult {
  std::string error;  // set alone when the sort did not start
  std::string session, dest;
  std::map<std::string, long long> counts;
  std::vector<std::string> owned;
  std::vector<std::pair<std::string, std::string>> failed;  // name, reason
  long long moved_zips = 0, kept_protected = 0, hash_owned = 0;
  bool cancelled = false;
  std::string stopped;  // the sentence of a drive that stopped the sort (full, read-only)
};
nlohmann::json to_json(const SortResult& r);

/// Test seam: runs between the extraction and the moves (a test stops the process there).
void set_sort_pause_for_test(std::function<void()> fn);

/// Extracts, checks content against the library, moves and journals. `cancel` defaults to
/// the process's flag. Never throws.
SortResult sort(SortPlan& plan, const std::string& dest, moves::Journal& journal, bool move_zips,
                const CancelFlag* cancel = nullptr, const SortProgress& progress = {});

/// Whether `session` is a session the sorter opened.
bool is_sort_session(const moves::Journal& journal, const std::string& session);

/// Undoes a sort session through the journal, then clears the staging folder: a staged
/// song is deleted only while the zip it came from still holds its bytes; otherwise it goes
/// to the trash (or, failing that, stays). Refuses any session the sorter did not make.
moves::UndoResult undo(moves::Journal& journal, const std::string& session);

/// Start-up, after the journal's recovery and only in the copy of the program that did it:
/// clears the staging folders that sorts cut short (the process died) left under their
/// destinations. A copy is deleted only while a zip still holds its bytes; any other file
/// goes to the trash, or stays when there is none. Folders of no sort in the journal are
/// left alone. Answers how many staging folders are gone. Never throws.
long long clear_left_staging(const moves::Journal& journal);

}  // namespace ov::downloads
