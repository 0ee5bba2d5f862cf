/*
 * Decides which files a clean-up may move, and where to, by reading the disk only. plan_move
 * settles the folder first, then takes the ids in order through skip_reason, the same-folder test
 * and free_name, and collects items or skip reasons. Names are split, fitted to the byte limit and
 * compared by name_key, so two spellings that a drive treats as one name count as a collision. A
 * name from free_name must be appended to its Taken before the next lookup, or two files could get
 * the same one.
 */
#include "core/moves/names.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "core/common/app.h"
#include "core/common/org_folders.h"
#include "core/common/text.h"
#include "core/serato/relink.h"

namespace fs = std::filesystem;

namespace ov::moves {

namespace {

// Where the last code point of `s` starts: continuation bytes are walked over, at most
// three, so a stray byte of a name that is not UTF-8 goes alone.
size_t last_char_start(std::string_view s) {
  // `s` must not be empty, since size() - 1 would wrap around; the loops in trim_end and fit_name
  // test for that before they call.
  size_t i = s.size() - 1;
  for (int k = 0; k < 3 && i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; ++k) --i;
  return i;
}

// The longest prefix of `s` of at most `n` bytes that ends on a character boundary.
std::string_view cut_bytes(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // s[end] is the first byte left out. If it is a continuation byte the cut would split a
  // character, so the end moves back: for the bytes 61 C3 A9 and n = 2 it goes to 1 and only "a"
  // stays.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// Works by code point so that white space of several bytes leaves whole. An end that does not
// decode to exactly one code point stops the trimming.
std::string trim_end(std::string s) {
  while (!s.empty()) {
    size_t at = last_char_start(s);
    auto cps = to_u32(std::string_view(s).substr(at));
    if (cps.size() != 1 || !is_space_cp(cps[0])) break;
    s.erase(at);
  }
  return s;
}

}  // namespace

// An "é" stored as one code point and an "e" followed by a combining accent give the same key, as
// do "Song.MP3" and "song.mp3".
std::string name_key(std::string_view name) {
  if (!valid_utf8(name)) return lower(name);
  return lower(nfc(name));
}

// Base and extension joined always give the name back. "..a.mp3" has two leading dots and its last
// dot at 3, so it splits into "..a" and ".mp3"; ".mp3" is all base, and "song." has the extension
// ".".
std::pair<std::string, std::string> split_name(std::string_view name) {
  size_t lead = 0;
  while (lead < name.size() && name[lead] == '.') ++lead;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < lead) return {std::string(name), {}};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string fit_name(std::string_view base_in, std::string_view ext_in, std::string_view suffix) {
  std::string ext(ext_in);
  if (suffix.size() + ext.size() > NAME_MAX_BYTES - 8) ext = std::string(cut_bytes(ext, 32));
  std::string base(base_in);
  while (!base.empty() && base.size() + suffix.size() + ext.size() > NAME_MAX_BYTES)
    base.erase(last_char_start(base));
  // Trimming comes after the cut, because the cut itself can leave a space at the end. It also
  // applies to names that already fit: "Song .mp3" becomes "Song.mp3".
  return trim_end(std::move(base)) + std::string(suffix) + ext;
}

const std::unordered_set<std::string>& Taken::names() {
  // The flag is set before the listing, so a folder that is missing or cannot be read counts as
  // empty and is not tried again. Names appended before this first lookup wait in list_ and get
  // their keys here; later ones get them in append.
  if (!filled_) {
    filled_ = true;
    std::error_code ec;
    for (fs::directory_iterator it(dest_, ec), end; !ec && it != end; it.increment(ec))
      keys_.insert(name_key(it->path().filename().string()));
    for (const auto& n : list_) keys_.insert(name_key(n));
  }
  return keys_;
}

void Taken::append(const std::string& name) {
  list_.push_back(name);
  if (filled_) keys_.insert(name_key(name));
}

namespace {

std::string first_free(std::string_view name, const std::unordered_set<std::string>& used) {
  auto [base, ext] = split_name(name);
  std::string cand = fit_name(base, ext);
  // With "song.mp3" and "song (2).mp3" in use, "Song.mp3" becomes "Song (3).mp3". Each try is
  // fitted again from the full base, so a longer number shortens the base and not itself.
  for (long long n = 2; used.count(name_key(cand)); ++n)
    cand = fit_name(base, ext, " (" + std::to_string(n) + ")");
  return cand;
}

}  // namespace

std::string free_name(std::string_view name, Taken& taken) { return first_free(name, taken.names()); }

std::string free_name(const fs::path& dest, std::string_view name, const std::vector<std::string>& names) {
  Taken t(dest);
  for (const auto& n : names) t.append(n);
  return first_free(name, t.names());
}

const char* skip_reason(const std::string& path, const std::string& realroot, bool gone, struct stat* st) {
  struct stat own{};
  // stat follows links, so a link whose target is missing counts as gone and `st` describes the
  // target. When `gone` is true the disk is not asked and `st` stays as the caller left it.
  if (gone || ::stat(path.c_str(), st ? st : &own) != 0) return GONE_REASON;
  if (!inside(fs::path(path), realroot) || is_protected(path)) return PROTECTED_REASON;
  return nullptr;
}

std::string holding_folder_problem(const std::string& realroot, const fs::path& dest) {
  fs::path rel = dest.lexically_relative(realroot);
  if (rel.empty() || *rel.begin() == "..") return "The holding folder must be inside the scanned folder. Nothing was moved.";
  fs::path at(realroot);
  for (const auto& part : rel) {
    at /= part;
    struct stat st{};
    // lstat looks at the entry itself; stat would follow a link and report the folder behind it.
    // The walk begins below realroot, so the root is taken as already resolved.
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};  // the first move makes the rest, as real folders
      return "The holding folder " + at.string() + " cannot be read (" +
             std::error_code(errno, std::generic_category()).message() + "). Nothing was moved.";
    }
    if (S_ISLNK(st.st_mode))
      return "The holding folder must be a real folder inside the scanned folder, but " + at.string() +
             " is a link to another place. Nothing was moved.";
    if (!S_ISDIR(st.st_mode))
      return "The holding folder must be a real folder inside the scanned folder, but " + at.string() +
             " is a file. Nothing was moved.";
  }
  return {};
}

MovePlan plan_move(const std::vector<std::string>& paths, const std::vector<long long>& ids,
                   const std::string& realroot, std::string_view folder, const std::vector<bool>* gone) {
  MovePlan plan;
  plan.folder = clean_folder_name(folder);
  if (plan.folder.empty()) {
    MovePlan err;
    err.error = "Pick a folder name.";
    return err;
  }
  if (is_org_folder(plan.folder)) {
    MovePlan err;
    err.error = ORG_NAME_TAKEN;
    return err;
  }
  fs::path dest = fs::path(realroot) / OUT_DIR / plan.folder;
  if (std::string problem = holding_folder_problem(realroot, dest); !problem.empty()) {
    MovePlan err;
    err.error = std::move(problem);
    return err;
  }
  plan.dest = dest.string();
  Taken taken(dest);
  std::error_code ec;
  fs::path real_dest = fs::weakly_canonical(dest, ec);
  if (ec) real_dest = dest.lexically_normal();
  for (long long id : ids) {
    const std::string& src = paths[static_cast<size_t>(id)];
    fs::path sp(src);
    struct stat st{};
    // `gone` may be shorter than `paths`; an id past its end counts as not moved.
    bool was_moved = gone && static_cast<size_t>(id) < gone->size() && (*gone)[static_cast<size_t>(id)];
    if (const char* why = skip_reason(src, realroot, was_moved, &st)) {
      plan.skipped.emplace_back(id, why);
      continue;
    }
    fs::path holder = fs::weakly_canonical(sp.parent_path(), ec);
    // Without this test a file already in the folder would collide with its own entry in the
    // listing and be planned as "Song (2).mp3".
    if (!ec && holder == real_dest) {
      plan.skipped.emplace_back(id, SAME_FOLDER_REASON);
      continue;
    }
    std::string own = sp.filename().string();
    std::string name = free_name(own, taken);
    taken.append(name);
    auto [base, ext] = split_name(own);
    // Compared with the fitted name, not the original, so only a numbered name counts as renamed;
    // trimming or cutting alone does not.
    if (name != fit_name(base, ext)) ++plan.renamed;
    plan.items.push_back({id, src, (dest / name).string()});
    plan.bytes += static_cast<uint64_t>(st.st_size);
  }
  return plan;
}

void count_serato(MovePlan& plan) { plan.serato = count_serato(plan.items); }

long long count_serato(const std::vector<PlanItem>& items) {
  if (items.empty()) return 0;
  try {
    std::vector<serato::MovePair> pairs;
    pairs.reserve(items.size());
    for (const auto& it : items) pairs.push_back({it.src, it.dst});
    return serato::serato_relink(pairs, true).rewritten;
  } catch (const std::exception&) {
    return 0;  // the count is best effort; it never fails the plan
  }
}

}  // namespace ov::moves
