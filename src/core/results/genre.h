// The genre breakdown: the genre tag already inside each song (never written) grouped
// into ten buckets, or, for a song without a usable tag, the words of its folder names;
// the summary the results page draws as a pie; and the user's agreement, stored in the
// support folder, without which the scan reads no genre at all.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ov::genre {

struct BucketDef {
  const char* name;
  const char* color;  // "#RRGGBB"
};
/// The ten buckets in their fixed order (also the order of equal counts).
extern const std::vector<BucketDef> BUCKETS;
/// Tag texts that mean "no genre" (compared after keeping only a-z and "/").
extern const std::vector<std::string_view> PLACEHOLDERS;

inline constexpr const char* AGREE_TITLE = "Genre Breakdown";
inline constexpr const char* AGREE_TEXT =
    "Orvanta reads the genre tag that's already inside each song file. Songs without a genre tag "
    "can't be sorted and show as \"Untagged.\" Missing tags come from the place the song was "
    "downloaded, not from Orvanta. We never add, change or erase your tags.";
inline constexpr const char* AGREE_LABEL = "I understand. Show my genre breakdown.";
inline constexpr const char* NOTE_1 =
    "* Genres come from the tag inside each song file. Orvanta never adds or erases tags.";
/// The note about `n` untagged songs ("1,204 songs have no genre because ...").
std::string note_2(long long n);

/// The tag text as written: zero characters made spaces, trimmed, an ID3v1 number ("17",
/// "(17)") made its name, a leading "(17)" dropped. Empty: no genre.
std::string clean_raw(std::string_view raw);
/// The bucket of a tag text; absent when it holds no real genre (empty or a placeholder).
std::optional<std::string> bucket(std::string_view raw);
/// The bucket named by the folder names of `dirpath` below `root` (deepest first); never
/// the root's own name or anything above it. Pure text: never touches the disk.
std::optional<std::string> folder_bucket(std::string_view dirpath, std::string_view root = {});

struct Placement {
  std::optional<std::string> bucket;  // absent: untagged
  std::string source;                 // "tag", "folder" or empty
};
/// The tag's bucket when there is one, else the folder's.
Placement assign(std::string_view raw, std::string_view dirpath = {}, std::string_view root = {});

/// Whole percents of `counts` that add up to 100: floors, then one point each to the
/// largest remainders, equal remainders to the earlier count. All zeros for total 0.
/// REQUIRES: the counts add up to `total`.
std::vector<int> pct_split(const std::vector<long long>& counts, long long total);

struct BucketShare {
  std::string name;
  long long count = 0;
  int pct = 0;
  std::string color;
};
struct Summary {
  long long total = 0;
  long long tagged = 0;  // placed in a bucket, by tag or by folder
  long long untagged = 0;
  long long from_folder = 0;
  long long spellings = 0;          // distinct tag texts among the songs placed by tag
  std::vector<BucketShare> buckets;  // largest first; their pcts add up to 100
};
/// The summary of one scan: `genres` the raw tag texts (empty for none), `assigned` their
/// placements (computed from the tags alone when null). REQUIRES: equal lengths.
Summary summarize(const std::vector<std::string>& genres, const std::vector<Placement>* assigned = nullptr);
/// The summary as the pages read it: total, tagged, untagged, from_folder, spellings,
/// buckets (name, count, pct, color).
nlohmann::json to_json(const Summary& s);

/// genre_agreement.json in `home` (OV_HOME when empty).
std::filesystem::path agreement_path(const std::filesystem::path& home = {});
/// True only when the file reads as an object whose `agreed` and `at` are both set; a
/// missing or damaged file means not agreed.
bool agreed(const std::filesystem::path& home = {});
/// The stored object; an empty object when there is none or it is damaged.
nlohmann::json agreement(const std::filesystem::path& home = {});

struct AgreeResult {
  bool ok = false;
  std::string error;    // set when the agreement could not be stored
  nlohmann::json stored;  // agreed, at ("2024-03-04T21:15:00Z", UTC), app_version
};
/// Stores a new agreement with the current UTC time (atomic write, folder created when
/// missing). Never throws.
AgreeResult agree(const std::filesystem::path& home = {}, std::string_view version = {});

}  // namespace ov::genre
