// Names and move plans: where each chosen file would go and under which name, worked out
// without writing anything. Names are fitted to the byte limit without cutting a character
// and made unique against the folder's listing and the plan itself, comparing names the way
// macOS and exFAT volumes do (composed Unicode, any letter case).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ov::moves {

/// The comparison key of a file name: NFC, then full lower case (raw bytes lower-cased
/// when the name is not valid UTF-8).
std::string name_key(std::string_view name);

/// Splits a file name into base and extension ("a.b.mp3" -> "a.b", ".mp3"); leading dots
/// never start an extension.
std::pair<std::string, std::string> split_name(std::string_view name);

/// `base` + `suffix` + `ext` cut to NAME_MAX_BYTES bytes: a long extension is cut to 32
/// bytes, then code points leave the end of the base; trailing white space of the base goes.
std::string fit_name(std::string_view base, std::string_view ext, std::string_view suffix = {});

/// The names handed out for one destination folder during one plan. The folder is listed
/// once, on the first lookup.
class Taken {
 public:
  explicit Taken(std::filesystem::path dest) : dest_(std::move(dest)) {}
  /// The used keys: the folder's listing (read once) and every appended name.
  const std::unordered_set<std::string>& names();
  void append(const std::string& name);
  const std::vector<std::string>& list() const { return list_; }
  const std::filesystem::path& dest() const { return dest_; }

 private:
  std::filesystem::path dest_;
  std::vector<std::string> list_;
  std::unordered_set<std::string> keys_;
  bool filled_ = false;
};

/// A name for `name` that collides with nothing in `taken`'s folder and nothing handed out:
/// the fitted name, else "<base> (2)<ext>", "(3)", ... without bound.
std::string free_name(std::string_view name, Taken& taken);
/// The same against folder `dest` (listed on every call) and a plain list of names.
std::string free_name(const std::filesystem::path& dest, std::string_view name,
                      const std::vector<std::string>& names);

struct PlanItem {
  long long id = 0;
  std::string src;
  std::string dst;
};

struct MovePlan {
  std::string error;   // set alone when no plan could be made
  std::string dest;    // the holding folder
  std::string folder;  // the cleaned folder name
  std::vector<PlanItem> items;  // in the order of the requested ids
  std::vector<std::pair<long long, std::string>> skipped;  // id, reason
  uint64_t bytes = 0;
  long long renamed = 0;
  long long serato = 0;  // Serato path entries the moves would rewrite: see count_serato
};

inline constexpr const char* GONE_REASON = "already gone";
inline constexpr const char* PROTECTED_REASON = "protected (Serato or outside the scanned folder)";
inline constexpr const char* SAME_FOLDER_REASON = "already in that folder";
/// A holding folder named like an organize folder would be scanned as part of the library.
inline constexpr const char* ORG_NAME_TAKEN =
    "That name belongs to an Organize My Drive folder. Pick another folder name.";

/// The one rule of which files a clean-up (move, trash or delete) may touch: inside the
/// scanned folder, not in a Serato folder, not gone (moved by an earlier clean-up), still
/// on disk. Answers the reason a file is skipped, or null when it is eligible; `st` gets
/// the file's status when it is on disk.
const char* skip_reason(const std::string& path, const std::string& realroot, bool gone, struct stat* st = nullptr);

/// Why files cannot be moved into `dest` under the scanned folder `realroot`, or empty when
/// they can: every folder from the root down to `dest` that already exists must be a real
/// folder, never a link (a link would carry the files out of the library) nor a file.
std::string holding_folder_problem(const std::string& realroot, const std::filesystem::path& dest);

/// Plans a clean-up of `ids` (sorted, unique, in range of `paths`) into
/// <realroot>/OUT_DIR/<clean folder name>. `gone` (when given) marks files an earlier
/// clean-up moved away. Reads the disk, never writes; `serato` stays 0 (see count_serato).
/// A holding folder with a link or a file on its way, or named like an organize folder
/// (NFC, any case), is an error record.
MovePlan plan_move(const std::vector<std::string>& paths, const std::vector<long long>& ids,
                   const std::string& realroot, std::string_view folder, const std::vector<bool>* gone = nullptr);

/// Fills `plan.serato` with the Serato path entries its moves would rewrite (a dry run of
/// the relink; it reads every affected Serato library, so only a preview asks for it).
void count_serato(MovePlan& plan);
/// The same dry run over any list of planned moves; 0 when the count fails.
long long count_serato(const std::vector<PlanItem>& items);

}  // namespace ov::moves
