// Organize My Drive: every song of a scan sorted into one folder per kind of version under
// the output folder (transitions further by their BPM change, optionally everything by
// genre), planned without touching anything and run through the same guarded, journalled,
// relinked move as a clean-up, so Undo, the History page and start-up recovery treat it
// the same way.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/moves/cleanup.h"
#include "core/moves/names.h"

namespace ov::moves {

inline constexpr const char* ORG_GONE = "already gone";
inline constexpr const char* ORG_SERATO = "Serato folder";
inline constexpr const char* ORG_NOT_SONG = "not a song";
inline constexpr const char* ORG_IN_PLACE = "already in place";
inline constexpr const char* ORG_OWN_FOLDER = "in the app's own folder";
inline constexpr const char* ORG_OTHER_DRIVE = "on another drive";
inline constexpr const char* ORG_DRIVE_GONE = "The scanned drive is not connected. Plug it in and scan again.";
inline constexpr const char* ORG_READ_ONLY =
    "This drive is read-only, so nothing can be organized. Nothing was moved.";

/// Whether the organize folder `folder` takes a song with these version labels and this
/// lower-cased extension ("Other" takes every song; an unknown folder none).
bool org_rule(std::string_view folder, const std::vector<std::string>& labels, std::string_view ext);

/// The effective folder order: the user's known folder names, each once, without "Other",
/// then the remaining ORG_FOLDERS in default order, "Other" last.
std::vector<std::string> org_order(const std::vector<std::string>& user = {});

/// The first folder of `order` (an effective order) whose rule holds for the file name.
std::string org_folder(std::string_view file_name, const std::vector<std::string>& order);

/// A genre as one folder name inside its organize folder: never empty, ".", ".." or a
/// name with a separator or control character, never a name the library walk skips or a
/// Serato folder, at most NAME_MAX_BYTES bytes without a split character. A tag that
/// leaves nothing usable gives "Unknown Genre".
std::string genre_folder_name(std::string_view genre);

struct OrgFolder {
  std::string name;
  long long count = 0;
  uint64_t bytes = 0;
  std::map<std::string, long long> genres;  // empty without genre folders
};

struct OrganizePlan {
  std::string error;  // set alone when no plan could be made
  std::vector<PlanItem> items;
  std::string dest;                // <real scan root>/OUT_DIR
  std::vector<std::string> order;  // the effective order
  bool genre = false;
  std::vector<OrgFolder> folders;  // one per folder of the order, in that order
  uint64_t bytes = 0;
  long long renamed = 0;
  long long skipped = 0;
  std::map<std::string, long long> skipped_why;
  long long serato = 0;  // filled by count_serato on request: it reads every Serato library
  uint64_t free = 0, total = 0;  // of the scanned drive; 0 and 0 when unreadable
  bool writable = false;
};

/// Test seam: the genre of a file (default: the normalised genre tag).
using GenreReader = std::function<std::string(const std::string& path)>;

/// Plans an organize of `ids` (sorted, unique, in range of `paths`; absent: every file)
/// under <realroot>/OUT_DIR. Reads the disk, never writes. Genre tags are read only when
/// `genre` is set. A destination folder with a link or a file on its way is an error
/// record, as is a scanned drive that is not there.
OrganizePlan plan_organize(const std::vector<std::string>& paths, const std::string& realroot,
                           const std::vector<std::string>& order, bool genre,
                           const std::optional<std::vector<long long>>& ids = std::nullopt,
                           const GenreReader& read_genre = {});

/// Runs an approved plan: nothing to do gives an empty result; a drive that is not
/// writable is refused ("Nothing was moved."); otherwise guarded_move.
GuardedResult organize(const OrganizePlan& plan, Journal& journal, const std::string& session,
                       const Progress& progress = {}, const CleanupSeams& seams = {});

}  // namespace ov::moves
