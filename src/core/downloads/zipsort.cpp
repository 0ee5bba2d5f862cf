/*
 * Sorts the songs inside a folder tree of zips into subfolders of one destination and can undo the
 * result. A preview reads zip directories, parses each song name into a title key, version text,
 * kind and rank, marks songs the library already has, and picks one winner per title. The sort
 * takes that plan, extracts into a staging folder under the destination, drops songs whose bytes
 * match a library file, assigns again and moves. Journal events written before each step let the
 * undo, and a later clean-up, decide which staged copies a zip still holds. Staging is therefore
 * cleared before the zips themselves are moved.
 */
#include "core/downloads/zipsort.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/common/text.h"
#include "core/downloads/extract.h"
#include "core/downloads/zips.h"
#include "core/moves/names.h"
#include "core/moves/protect.h"
#include "core/moves/verified.h"
#include "core/scan/labels.h"
#include "platform/trash.h"

namespace fs = std::filesystem;

namespace ov::downloads {

namespace {

struct Patterns {
  // The word boundaries keep longer words out: "edit" counts as version text, "editor" does not.
  Regex ver{
      R"(\b(clean|cln|dirty|dty|explicit|radio|intro|outro|acap\w*|a[\s\-]?cappella|instr\w*|inst|quick[\s\-]*hit\w*|dj[\s\-]?city|slam|extended|short|edit|hype|transition|trans|bpm|main|original|version|ver|mix|no[\s\-]*vocals?)\b)"};
  // These words veto a version match in version_text, because a remix is a different song and its
  // name has to stay in the title key.
  Regex remix{R"(\b(remix|rmx|bootleg|mashup|flip|vip|rework|refix)\b)"};
  Regex brand{R"(dj[\s\-]?city|slam|hype|club|acapella|qh|mmp|bpm|ddp|crooklyn|heavy\s*hits|franchise|mixmash|southern\s*smoke)"};
  // Round brackets fill capture 1 and square brackets capture 2, so a reader has to ask which one
  // is set. Neither form matches across a nested bracket of its own kind.
  Regex group{R"(\(([^()]*)\)|\[([^\[\]]*)\])"};
  Regex quick{R"(quick[\s\-_]*hit)"};
  // Strips a track number such as "01 - " or "7. ". At most three digits directly before a
  // separator match, so a title starting with "1999 " keeps its year.
  Regex num{R"(^\s*\d{1,3}[\s._\-]+(?=\D))"};
  // Applied as a full match, so "128" or "98 bpm" alone is version text, while a number inside a
  // longer text is not.
  Regex tempo{R"(\d{2,3}\s*(bpm)?)"};
  // White space is needed on both sides, so a hyphenated artist name is not split.
  Regex dash{R"(\s+-\s+)"};
  Regex cleanish{R"(\bclean\b|\bcln\b|radio[\s\-_]*edit)"};
  Regex intro_outro{R"(intro[\s\-_/&]*(and[\s\-_]*)?outro)"};
};
// The patterns are compiled once, on first use; the language makes that first initialisation of a
// local static thread-safe.
const Patterns& P() {
  static const Patterns p;
  return p;
}

bool has(const std::vector<std::string>& v, const char* s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Decides whether a bracket or a dash-separated part describes a version or belongs to the title.
// "clean" is a version; "clean remix" matches both word lists, is no tempo either, and so stays in
// the title. Blank text is not a version.
bool version_text(std::string_view raw) {
  std::string t = trim(raw);
  if (t.empty()) return false;
  if (P().ver.search(t) && !P().remix.search(t)) return true;
  return P().tempo.full_match(t);
}

// Cuts at either slash, since entry names inside zips can carry both kinds. A name ending in a
// slash gives an empty string.
std::string last_part(std::string_view name) {
  auto cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

bool audio_ext(const std::string& name) {
  std::string ext = lower(ext_of(name));
  return ext == ".mp3" || ext == ".m4a" || ext == ".wav" || ext == ".aiff" || ext == ".aif" || ext == ".flac";
}

bool ends_with_zip(const std::string& name) {
  // The length test comes first because size() - 4 would wrap around for a shorter name.
  return name.size() >= 4 && lower(name.substr(name.size() - 4)) == ".zip";
}

// Compares whole path segments, so "a/__MACOSX/b.mp3" matches and "my__MACOSX/b.mp3" does not.
bool macosx_part(const std::string& entry) {
  size_t start = 0;
  while (true) {
    size_t cut = entry.find_first_of("/\\", start);
    if (entry.compare(start, cut == std::string::npos ? std::string::npos : cut - start, "__MACOSX") == 0 &&
        (cut == std::string::npos ? entry.size() - start : cut - start) == 8)
      return true;
    if (cut == std::string::npos) return false;
    start = cut + 1;
  }
}

// Turns a zip's name into one folder name: "Hits (May).zip" becomes "Hits _May_". Different zips
// can give the same result, so sub_of puts a number in front.
std::string zip_stem(const std::string& zip) {
  std::string stem = stem_of(fs::path(zip).filename().string());
  std::string out;
  // Read as unsigned char because isalnum is undefined for negative values; bytes from 0x80 up are
  // kept so that UTF-8 letters survive.
  for (unsigned char c : stem) {
    bool ok = std::isalnum(c) || c == '.' || c == '_' || c == ' ' || c == '-' || c >= 0x80;
    out += ok ? static_cast<char>(c) : '_';
  }
  // Cut to 60 characters, never inside one.
  return first_chars(display_utf8(out), 60);
}

// The prefix tells the batches of one session apart: sort uses 'b' for songs and 'z' for the zips.
std::string batch_id(char prefix) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::string(1, prefix) + std::to_string(ns.count());
}

// Lower rank wins, then the larger file, then the earlier entry. Indices differ, so two entries
// never tie and the same plan gives the same winner each time.
bool better(const SortEntry& a, size_t ia, const SortEntry& b, size_t ib) {
  if (a.parsed.rank != b.parsed.rank) return a.parsed.rank < b.parsed.rank;
  if (a.size != b.size) return a.size > b.size;
  return ia < ib;
}

// Guards g_pause. sort copies the hook under this lock and calls it after releasing it, so a hook
// may itself call set_sort_pause_for_test without a deadlock.
std::mutex g_pause_mu;
std::function<void()> g_pause;

// Removes what is left in the staging folder under `dest`: a file is deleted only when
// `may_delete` says its zip still holds it; any other file goes to the trash, or stays
// when there is no trash. Empty folders go; answers whether the staging folder is gone.
bool clear_staging(const fs::path& dest, const std::function<bool(const std::string&)>& may_delete) {
  fs::path staging = dest / STAGING;
  struct stat st{};
  if (::lstat(staging.c_str(), &st) != 0) return true;
  if (!S_ISDIR(st.st_mode)) return false;  // a link or a file: never walked, never removed
  std::vector<fs::path> dirs{staging};
  // Holds each folder before its subfolders, in the order they were visited, so walking it
  // backwards reaches children before parents.
  std::vector<fs::path> all_dirs;
  while (!dirs.empty()) {
    fs::path d = std::move(dirs.back());
    dirs.pop_back();
    all_dirs.push_back(d);
    std::error_code ec;
    // An error while listing ends this folder's walk; whatever was not reached stays on disk and
    // keeps its folder from being removed.
    for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      // The status of the entry itself, not of a link's target, so a link to a folder is not
      // descended into.
      auto s = it->symlink_status(sec);
      if (sec) continue;
      if (fs::is_directory(s)) {
        dirs.push_back(it->path());
        continue;
      }
      std::string p = it->path().string();
      if (fs::is_regular_file(s) && may_delete(p)) {
        ::unlink(p.c_str());
      } else if (!fs::is_symlink(s)) {
        std::string put = platform::trash_path(p);
        if (!put.empty()) log_action("trash", p, put);
      } else {
        ::unlink(p.c_str());  // a link made by nobody but a hostile hand; removing it changes no data
      }
    }
  }
  // rmdir refuses a folder that still has something in it, so a file that could be neither deleted
  // nor trashed keeps its parents, and the answer below becomes false.
  for (auto it = all_dirs.rbegin(); it != all_dirs.rend(); ++it) ::rmdir(it->c_str());
  return ::lstat(staging.c_str(), &st) != 0;
}

// What the journal says of the staging folders of some sort sessions: the zip behind each
// staging folder and each staged copy, and every song a move took from there.
struct StagingFacts {
  // A set, because staging paths repeat between sessions: two sorts into one destination whose
  // first zips are both named "hits.zip" both use the folder numbered 0000, though the zips may
  // lie in different places.
  std::unordered_map<std::string, std::set<std::string>> zips_of;  // staging folder or staged copy -> zips
  // Source paths of the sessions' move events. Moved zips are among them as well as songs, which
  // does no harm since lookups are made with staged paths.
  std::unordered_set<std::string> moved_from;
  std::set<std::string> roots;  // destinations of the sort sessions these facts are of
  // Each zip's directory, read once; empty when the zip is gone or unreadable.
  mutable std::unordered_map<std::string, std::vector<EntryFacts>> listed;

  // Returns a copy, empty for an unknown key, so that spare can merge two results without changing
  // the facts.
  std::set<std::string> zips(const std::string& key) const {
    auto it = zips_of.find(key);
    return it == zips_of.end() ? std::set<std::string>{} : it->second;
  }
  // Compares a staged copy with the zip's directory. A zip that is gone or can't be read is
  // remembered as an empty list, so it is tried once per StagingFacts and vouches for nothing
  // afterwards.
  ZipCopy copy_in(const std::string& zip, const std::string& p) const {
    auto it = listed.find(zip);
    if (it == listed.end()) {
      std::vector<EntryFacts> entries;
      struct stat st{};
      if (::stat(zip.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        try {
          entries = zip_directory(zip, SORT_MAX_ENTRIES);
        } catch (const std::exception&) {
        }
      }
      it = listed.emplace(zip, std::move(entries)).first;
    }
    return zip_copy_of(it->second, p);
  }
  // A copy may go only while a zip still holds it: after an undo the user may have deleted
  // the zip, and the copy is then the only one. A copy no move ever took may also be an
  // extraction the process died in: it goes when its zip holds the whole entry.
  bool spare(const std::string& p) const {
    // The parent folder is looked up as plain text. This works because sort writes the "dir" path
    // and the staged paths from the same normalised destination that the clean-up starts from.
    std::set<std::string> of_folder = zips(fs::path(p).parent_path().string());
    std::set<std::string> all = zips(p);
    all.insert(of_folder.begin(), of_folder.end());
    for (const auto& zip : all)
      if (copy_in(zip, p) == ZipCopy::whole) return true;
    // Once a move was recorded for this path, a copy shorter than its zip entry can't be explained
    // as an interrupted extraction, so it is kept from deletion.
    if (moved_from.count(p)) return false;
    for (const auto& zip : of_folder)
      if (copy_in(zip, p) == ZipCopy::longer) return true;
    return false;
  }
};

// The facts of every sort session whose destination is one of `roots`: a staging folder is
// shared by every sort into the same destination.
StagingFacts staging_facts(const std::vector<moves::Event>& events, const std::set<std::string>& roots) {
  StagingFacts f;
  // Two passes: session ids are gathered first, so that staging, staged and move events of other
  // kinds of session can be left out in the second.
  std::set<std::string> sessions;
  for (const auto& ev : events)
    if (ev.value("type", "") == "session" && ev.value("kind", "") == SORT_SESSION_KIND &&
        roots.count(moves::get_path(ev, "root"))) {
      sessions.insert(ev.value("id", ""));
      f.roots.insert(moves::get_path(ev, "root"));
    }
  for (const auto& ev : events) {
    std::string type = ev.value("type", "");
    if ((type != "staging" && type != "staged" && type != "move") || !sessions.count(ev.value("session", ""))) continue;
    if (type == "staging") f.zips_of[moves::get_path(ev, "dir")].insert(moves::get_path(ev, "zip"));
    else if (type == "staged") f.zips_of[moves::get_path(ev, "src")].insert(moves::get_path(ev, "zip"));
    else f.moved_from.insert(moves::get_path(ev, "src"));
  }
  return f;
}

}  // namespace

// Splits a file name into key, version text, kind and rank. "01 - artist - song (clean intro).mp3"
// loses the extension and "01 - "; the bracket goes to the version text, and the rest gives key
// "artist song" and ver "clean intro". Library names and zip entries both go through here, so
// their keys can be compared.
ParsedName parse(std::string_view name) {
  const Patterns& p = P();
  std::string stem = stem_of(last_part(name));
  if (auto m = p.num.search(stem)) stem = stem.substr(m->end);
  std::vector<std::string> vers;
  std::string rest;
  // Marks the end of the text already dealt with; the part between it and the next match is copied
  // over unchanged.
  size_t at = 0;
  for (const auto& m : p.group.find_all(stem)) {
    std::string inside = m.has(1) ? m.group(stem, 1) : m.group(stem, 2);
    rest += stem.substr(at, m.begin - at);
    if (version_text(inside)) {
      // A space takes the bracket's place so that the words on either side don't run together.
      rest += ' ';
      vers.push_back(inside);
    } else {
      // Any other bracket stays in the title, so a featured artist or a remix name keeps two songs
      // apart.
      rest += stem.substr(m.begin, m.end - m.begin);
    }
    at = m.end;
  }
  rest += stem.substr(at);
  std::vector<std::string> parts;
  at = 0;
  for (const auto& m : p.dash.find_all(rest)) {
    parts.push_back(rest.substr(at, m.begin - at));
    at = m.end;
  }
  parts.push_back(rest.substr(at));
  std::vector<std::string> tail;
  // Peels version parts off the end but leaves at least two parts, normally artist and title.
  // "artist - song - clean - 128" gives up "128" and "clean"; "artist - intro" stays whole.
  while (parts.size() > 2 && version_text(parts.back())) {
    tail.push_back(parts.back());
    parts.pop_back();
  }
  // The parts were taken from the back, so reversing them restores the order of the name: "clean
  // 128", not "128 clean".
  vers.insert(vers.end(), tail.rbegin(), tail.rend());
  std::string title;
  for (const auto& part : parts) title += (title.empty() ? "" : " ") + part;

  ParsedName out;
  out.labels = labels_for(stem);
  std::sort(out.labels.begin(), out.labels.end());
  const auto& L = out.labels;
  std::string low = lower(stem);
  // Tested first, so a dirty, acapella, instrumental or quick-hit mark outweighs any clean mark in
  // the same name. Rank 0 means unranked here: assign skips this kind before it compares ranks.
  if (has(L, "dirty") || has(L, "dirty-intro") || has(L, "acapella") || has(L, "instrumental") || p.quick.search(stem)) {
    out.kind = "aside";
    out.rank = 0;
  } else {
    // The name's own text can stand in for a missing label, for instance with "cln" or "radio
    // edit".
    bool cleanish = has(L, "clean") || has(L, "clean-intro") || p.cleanish.search(stem);
    // A plain intro or original-intro label is cancelled by an outro label; the intro-outro and
    // clean-intro labels count either way.
    bool introish = ((has(L, "intro") || has(L, "clean-intro") || has(L, "intro-outro") || has(L, "original-intro")) &&
                     !has(L, "outro")) ||
                    has(L, "intro-outro") || has(L, "clean-intro");
    // Rank 1 is a version with both intro and outro, 2 a plain clean intro, and 3 one whose name
    // holds a word from the brand pattern. The intro-outro test comes first, so a branded
    // intro-outro still gets 1.
    if (cleanish && introish) {
      out.kind = "clean_intro";
      if (has(L, "intro-outro") || p.intro_outro.search(stem)) out.rank = 1;
      else if (p.brand.search(low)) out.rank = 3;
      else out.rank = 2;
    } else if (cleanish && !has(L, "outro")) {
      out.kind = "clean";
      // A name containing "radio" ranks behind other clean versions of the same song.
      out.rank = low.find("radio") != std::string::npos ? 2 : 1;
    } else {
      out.kind = "aside";
      out.rank = 0;
    }
  }
  out.key = normalise(title);
  std::string joined;
  for (const auto& v : vers) joined += (joined.empty() ? "" : " ") + v;
  out.ver = normalise(joined);
  return out;
}

// Walks the tree with an explicit stack, depth first. Folders that can't be opened are skipped,
// and a cancel returns what was found so far.
std::vector<std::string> sort_zips(const std::string& folder, const CancelFlag* cancel) {
  std::vector<std::string> found;
  std::vector<std::string> stack{folder};
  while (!stack.empty()) {
    // The limit is tested between folders, so the last folder read can go past it; the resize at
    // the end cuts the list back.
    if ((cancel && cancel->is_set()) || found.size() >= SORT_MAX_ZIPS) break;
    std::string dir = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    std::string prefix = !dir.empty() && dir.back() == '/' ? dir : dir + "/";
    std::vector<std::string> subdirs;
    while (dirent* ent = ::readdir(d)) {
      std::string name = ent->d_name;
      if (name == "." || name == "..") continue;
      std::string full = prefix + name;
      // lstat keeps links to folders from being entered, so a link cycle can't trap the walk. A
      // link to a regular file is still accepted below.
      struct stat lst{};
      if (::lstat(full.c_str(), &lst) != 0) continue;
      if (S_ISDIR(lst.st_mode)) {
        // "ZIPS DONE" holds zips an earlier sort finished: sorting them again would file
        // their songs twice when the destination lies inside the zips folder.
        if (!skip_dir(name) && name != DONE) subdirs.push_back(full);
        continue;
      }
      if (S_ISLNK(lst.st_mode)) {
        struct stat st{};
        if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      }
      if (name[0] != '.' && ends_with_zip(name)) found.push_back(full);
    }
    ::closedir(d);
    // Sorted backwards because the stack pops from its end: subfolders are then visited in
    // ascending order, which matters for which zips are reached before the limit.
    std::sort(subdirs.rbegin(), subdirs.rend());
    for (auto& s : subdirs) stack.push_back(std::move(s));
  }
  std::sort(found.begin(), found.end());
  if (found.size() > SORT_MAX_ZIPS) found.resize(SORT_MAX_ZIPS);
  return found;
}

// Gives each entry a destination and a reason. Of a title with clean intros of rank 1 and 2 and
// one clean version, the rank 1 intro goes to CLEAN and the other two to ASIDE as extra copies.
// With the clean version alone, that one goes to NEEDS.
void assign(std::vector<SortEntry>& entries, std::map<std::string, long long>& counts) {
  // All four keys are set, so a destination that receives nothing still reports 0.
  counts = {{CLEAN, 0}, {NEEDS, 0}, {ASIDE, 0}, {OWNED, 0}};
  std::map<std::string, std::vector<size_t>> groups;
  for (size_t i = 0; i < entries.size(); ++i) {
    auto& e = entries[i];
    // Owned entries stay out of the groups; otherwise one could win its title and push a new song
    // aside.
    if (e.owned) {
      e.dest = OWNED;
      e.why = "already in your library";
      ++counts[OWNED];
      continue;
    }
    groups[e.parsed.key].push_back(i);
  }
  for (const auto& [key, idx] : groups) {
    std::optional<size_t> best_intro, best_clean;
    for (size_t i : idx) {
      const auto& e = entries[i];
      if (e.parsed.kind == "aside") continue;
      // Each kind has its own slot, so ranks are compared within a kind: a clean version of rank 1
      // doesn't beat a clean intro of rank 3.
      auto& slot = e.parsed.kind == "clean_intro" ? best_intro : best_clean;
      if (!slot || better(e, i, entries[*slot], *slot)) slot = i;
    }
    std::optional<size_t> winner = best_intro ? best_intro : best_clean;
    for (size_t i : idx) {
      auto& e = entries[i];
      if (winner && i == *winner) {
        e.dest = best_intro ? CLEAN : NEEDS;
        e.why = best_intro ? "best clean intro" : "clean, no intro version";
      } else if (e.parsed.kind == "aside") {
        e.dest = ASIDE;
        e.why = "dirty / acapella / instrumental / quick hit / unmarked";
      } else {
        e.dest = ASIDE;
        e.why = "extra copy";
      }
      ++counts[e.dest];
    }
  }
}

// Builds the plan from file names and zip directories without extracting anything. Per-zip trouble
// goes into bad and the remaining zips are still read.
SortPlan preview(const std::string& folder, const std::vector<LibraryFile>& lib, bool protect,
                 const CancelFlag* cancel, const SortProgress& progress) {
  SortPlan plan;
  plan.folder = folder;
  plan.protect = protect;
  for (const auto& f : lib) {
    ParsedName pn = parse(f.name);
    // Key and version text are stored as a pair, so owning the clean version of a song doesn't
    // make its clean intro count as owned.
    plan.lib_keys.insert({pn.key, pn.ver});
    // Files of size zero are left out of the size index, which sort uses to pick candidates for
    // its content check.
    if (f.size) plan.lib_sizes[f.size].push_back(f.path);
  }
  plan.zips = sort_zips(folder, cancel);
  plan.n_zips = plan.zips.size();
  long long done = 0;
  for (const auto& zip : plan.zips) {
    if (cancel && cancel->is_set()) {
      plan.cancelled = true;
      break;
    }
    if (is_protected(zip)) {
      plan.bad.emplace_back(zip, "inside a _Serato_ folder");
    } else {
      try {
        for (const auto& f : zip_directory(zip, SORT_MAX_ENTRIES)) {
          if (f.folder || !audio_ext(f.name) || macosx_part(f.name)) continue;
          std::string name = last_part(f.name);
          // macOS stores file attributes under names starting with "._"; they can carry a music
          // extension without being songs. Entries dropped here get no line in skipped, unlike the
          // encrypted ones and links below.
          if (name.rfind("._", 0) == 0 || !staged_name(f.name)) continue;
          if (f.encrypted || f.link) {
            plan.skipped.emplace_back(fs::path(zip).filename().string() + ": " + name,
                                      f.encrypted ? "password-protected" : "a link, not a song");
            continue;
          }
          SortEntry e;
          e.parsed = parse(f.name);
          e.zip = zip;
          // The full name inside the zip is kept to ask for the entry at extraction; the short one
          // is for display and for the final file name.
          e.entry = f.name;
          e.name = name;
          e.size = f.size;
          // An empty key is not looked up: normalise keeps just a-z and 0-9, so unrelated titles
          // without any of these would all look alike.
          e.owned = !e.parsed.key.empty() && plan.lib_keys.count({e.parsed.key, e.parsed.ver});
          plan.entries.push_back(std::move(e));
        }
      } catch (const std::exception& e) {
        plan.bad.emplace_back(zip, std::string("can't read (") + e.what() + ")");
      }
    }
    ++done;
    if (progress) progress(done, static_cast<long long>(plan.zips.size()), "reading zips");
  }
  // Runs after a cancel too, so a partial plan still has destinations and counts for what was
  // read.
  assign(plan.entries, plan.counts);
  return plan;
}

// Names pass through display_utf8 because file names may hold any bytes, and the JSON library
// throws on invalid UTF-8 when it writes text out.
nlohmann::json public_plan(const SortPlan& plan) {
  nlohmann::json bad = nlohmann::json::array();
  for (const auto& [zip, why] : plan.bad)
    bad.push_back({{"zip", display_utf8(fs::path(zip).filename().string())}, {"why", why}});
  nlohmann::json skipped = nlohmann::json::array();
  for (const auto& [what, why] : plan.skipped) skipped.push_back({{"entry", display_utf8(what)}, {"why", why}});
  // Limited to 200 names, while items lists each entry of the plan.
  nlohmann::json owned = nlohmann::json::array();
  for (const auto& e : plan.entries)
    if (e.owned && owned.size() < 200) owned.push_back(display_utf8(e.name));
  // What would go where, so the page (and the user) can see the sort before it runs.
  nlohmann::json items = nlohmann::json::array();
  for (const auto& e : plan.entries)
    items.push_back({{"zip", display_utf8(fs::path(e.zip).filename().string())},
                     {"name", display_utf8(e.name)},
                     {"dest", e.dest},
                     {"why", e.why}});
  return {{"folder", display_utf8(plan.folder)}, {"n_zips", plan.n_zips}, {"counts", plan.counts},
          {"bad", bad},          {"skipped", skipped},  {"owned", owned},
          {"total", plan.entries.size()}, {"items", items}};
}

std::string destination_problem(const std::string& dest) {
  if (dest.empty() || !fs::path(dest).is_absolute()) return "Choose a destination folder.";
  // Tests each part of the path by its lower-cased beginning, so "_Serato_" and "_Serato_Backup"
  // are both refused at any depth.
  for (const auto& part : fs::path(dest))
    if (lower(part.string()).rfind("_serato", 0) == 0) return "The destination cannot be inside a _Serato_ folder.";
  return {};
}

nlohmann::json to_json(const SortResult& r) {
  // An error means the sort did not begin, so the other fields are left out; "stopped" appears
  // further down for a sort that broke off midway.
  if (!r.error.empty()) return {{"error", r.error}};
  nlohmann::json owned = nlohmann::json::array();
  for (const auto& n : r.owned) owned.push_back(display_utf8(n));
  nlohmann::json failed = nlohmann::json::array();
  for (const auto& [n, why] : r.failed) failed.push_back(nlohmann::json::array({display_utf8(n), why}));
  nlohmann::json out = {{"session", r.session},       {"counts", r.counts},         {"owned", owned},
                        {"failed", failed},           {"moved_zips", r.moved_zips}, {"cancelled", r.cancelled},
                        {"kept_protected", r.kept_protected}, {"hash_owned", r.hash_owned},
                        {"undo_session", r.session},  {"dest", display_utf8(r.dest)}};
  if (!r.stopped.empty()) out["stopped"] = r.stopped;
  return out;
}

// sort calls the hook once, after names are chosen and before the first move. An empty function
// turns it off.
void set_sort_pause_for_test(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(g_pause_mu);
  g_pause = std::move(fn);
}

// Carries out a plan from preview. It also changes the plan: entries found in the library by
// content are marked owned. Failures are reported in the result, with exceptions of the standard
// library turned into text as well.
SortResult sort(SortPlan& plan, const std::string& dest_in, moves::Journal& journal, bool move_zips,
                const CancelFlag* cancel, const SortProgress& progress) {
  SortResult res;
  if (!cancel) cancel = &CANCEL;
  try {
    res.error = destination_problem(dest_in);
    if (!res.error.empty()) return res;
    fs::path dest = fs::path(dest_in).lexically_normal();
    // A trailing slash leaves an empty last part: "/music/sorted/" becomes "/music/sorted". The
    // journal root and the staging paths are later compared as text, so one spelling is needed.
    if (dest.has_filename() == false && dest.has_parent_path()) dest = dest.parent_path();
    fs::create_directories(dest);
    res.dest = dest.string();

    // Space first: the declared sizes of what will be extracted, and the margin.
    uint64_t need = 0;
    long long total = 0;
    for (const auto& e : plan.entries)
      if (!e.owned) {
        need += e.size;
        ++total;
      }
    res.error = space_problem(dest, need);
    if (!res.error.empty()) return res;
    std::string serr;
    FileHandle staging(open_staging(dest, serr));
    if (staging.fd < 0) {
      res.error = serr;
      return res;
    }
    fs::path staging_dir = dest / STAGING;
    // The session event names the sorter, so its undo can refuse every other session.
    res.session = moves::new_id('s');
    moves::Event open;
    open["type"] = "session";
    open["id"] = res.session;
    moves::put_path(open, "root", res.dest);
    open["kind"] = SORT_SESSION_KIND;
    journal.append(std::move(open));

    // 1. Extraction, zip by zip.
    std::map<std::string, std::vector<size_t>> by_zip;
    for (size_t i = 0; i < plan.entries.size(); ++i) by_zip[plan.entries[i].zip].push_back(i);
    // Names a zip's staging folder by its place in the plan, such as "0003_Hits _May_". The
    // journal lines and the extraction both call this, so the recorded folder is the one that gets
    // filled.
    auto sub_of = [&](size_t zi) {
      char num[8];
      std::snprintf(num, sizeof num, "%04zu", zi % 10000);
      return std::string(num) + "_" + zip_stem(plan.zips[zi]);
    };
    // Before anything is extracted, the journal names the zip behind each staging folder: a
    // sort the process dies in leaves copies there, and only their zip can say they are spare.
    {
      std::vector<moves::Event> folders;
      for (size_t zi = 0; zi < plan.zips.size(); ++zi) {
        auto it = by_zip.find(plan.zips[zi]);
        // Zips without songs, or with owned songs only, are not extracted and so need no staging
        // line.
        if (it == by_zip.end() ||
            std::all_of(it->second.begin(), it->second.end(), [&](size_t i) { return plan.entries[i].owned; }))
          continue;
        moves::Event ev;
        ev["type"] = "staging";
        ev["session"] = res.session;
        moves::put_path(ev, "dir", (staging_dir / sub_of(zi)).string());
        moves::put_path(ev, "zip", plan.zips[zi]);
        folders.push_back(std::move(ev));
      }
      journal.append_many(std::move(folders));
    }
    // Runs parallel to plan.entries; an empty string means that no staged copy exists.
    std::vector<std::string> staged(plan.entries.size());
    // Zips that gave up all their wanted songs without an error. Just these can be moved to DONE
    // at the end.
    std::set<std::string> complete;
    long long done = 0;
    if (total == 0) total = 1;
    for (size_t zi = 0; zi < plan.zips.size(); ++zi) {
      const std::string& zip = plan.zips[zi];
      if (cancel->is_set()) {
        res.cancelled = true;
        break;
      }
      auto it = by_zip.find(zip);
      if (it == by_zip.end()) continue;
      std::vector<std::string> wanted;
      std::unordered_map<std::string, size_t> of_entry;
      for (size_t i : it->second)
        if (!plan.entries[i].owned) {
          wanted.push_back(plan.entries[i].entry);
          of_entry[plan.entries[i].entry] = i;
        }
      if (wanted.empty()) {
        complete.insert(zip);  // every song of it is owned already
        continue;
      }
      std::string sub = sub_of(zi);
      ZipExtraction ex = extract_zip(zip, staging.fd, sub, wanted, cancel, [&] {
        ++done;
        if (progress) progress(done, total, "extracting");
      });
      for (const auto& f : ex.files) {
        auto at = of_entry.find(f.entry);
        if (at != of_entry.end()) staged[at->second] = (staging_dir / f.path).string();
      }
      for (const auto& d : ex.dropped) res.failed.emplace_back(last_part(d.entry), d.why);
      if (!ex.error.empty()) res.failed.emplace_back(fs::path(zip).filename().string(), ex.error);
      // A stop ends extraction for all zips. The steps below still run, but the move loop starts
      // with this text as its abort reason, so no song is moved and the staging folder is still
      // cleared.
      if (ex.stop) {
        res.stopped = ex.error;
        break;
      }
      if (ex.cancelled) {
        res.cancelled = true;
        break;
      }
      if (ex.complete && ex.error.empty()) complete.insert(zip);
    }

    // 2. Content check: a song byte for byte in the library is owned whatever its name.
    std::unordered_map<std::string, std::string> lib_hash;
    for (size_t i = 0; i < plan.entries.size(); ++i) {
      auto& e = plan.entries[i];
      // Equal size is the cheap filter: a staged song is hashed when some library file has exactly
      // its size.
      if (e.owned || staged[i].empty()) continue;
      auto ls = plan.lib_sizes.find(e.size);
      if (ls == plan.lib_sizes.end()) continue;
      std::string mine;
      try {
        mine = moves::full_hash(staged[i]);
      } catch (const std::exception&) {
        continue;
      }
      for (const auto& lp : ls->second) {
        // Library hashes are kept for the whole loop, as several songs can share a size. An
        // unreadable library file is stored as an empty hash, which the comparison below refuses
        // to match.
        auto h = lib_hash.find(lp);
        if (h == lib_hash.end()) {
          std::string v;
          try {
            v = moves::full_hash(lp);
          } catch (const std::exception&) {
          }
          h = lib_hash.emplace(lp, v).first;
        }
        if (!h->second.empty() && h->second == mine) {
          // The staged copy stays where it is; without a move it is removed with the rest of the
          // staging folder.
          e.owned = true;
          ++res.hash_owned;
          break;
        }
      }
    }

    // 3. Assign what was extracted (and what was owned from the start) again.
    std::vector<SortEntry> sorted;
    // sorted leaves out songs that were not extracted, so origin[k] leads from sorted[k] back to
    // its index in plan.entries and staged.
    std::vector<size_t> origin;
    for (size_t i = 0; i < plan.entries.size(); ++i)
      if (plan.entries[i].owned || !staged[i].empty()) {
        sorted.push_back(plan.entries[i]);
        origin.push_back(i);
      }
    // The second assignment lets a runner-up win: if the rank 1 clean intro could not be
    // extracted, the one of rank 2 takes its place instead of being an extra copy.
    assign(sorted, res.counts);
    for (auto& [k, v] : res.counts)
      if (k != OWNED) v = 0;  // filled as songs actually move
    std::map<std::string, moves::Taken> taken;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<size_t> pair_entry;
    for (size_t k = 0; k < sorted.size(); ++k) {
      const auto& e = sorted[k];
      if (e.owned) {
        res.owned.push_back(e.name);
        if (plan.protect && protect::is_protected(e.parsed.labels)) ++res.kept_protected;
        continue;
      }
      fs::path folder = dest / e.dest;
      // One Taken per destination folder. Each chosen name is added to it, so two songs of the
      // same name in this run get different ones although neither has been moved yet.
      auto tk = taken.try_emplace(e.dest, folder).first;
      std::string name = moves::free_name(e.name, tk->second);
      tk->second.append(name);
      pairs.emplace_back(staged[origin[k]], (folder / name).string());
      pair_entry.push_back(origin[k]);
    }

    if (auto pause = [] {
          std::lock_guard<std::mutex> l(g_pause_mu);
          return g_pause;
        }())
      pause();

    // 4. Moves, each written to the journal before it happens. The staged copy and the zip
    //    it came from are written too, so an undo knows which copies a zip still holds.
    std::set<std::string> zip_failed;
    std::set<std::string> moved_or_failed_staged;
    if (!pairs.empty()) {
      std::vector<moves::Event> sources;
      for (size_t k = 0; k < pairs.size(); ++k) {
        moves::Event ev;
        ev["type"] = "staged";
        ev["session"] = res.session;
        moves::put_path(ev, "src", pairs[k].first);
        moves::put_path(ev, "zip", plan.entries[pair_entry[k]].zip);
        sources.push_back(std::move(ev));
      }
      journal.append_many(std::move(sources));
      // ids[k] belongs to pairs[k]; the loop below relies on this when it marks moves that did not
      // happen.
      std::vector<std::string> ids = journal.record_moves(res.session, batch_id('b'), pairs);
      std::vector<std::string> not_moved;
      std::string abort = res.stopped;
      for (size_t k = 0; k < pairs.size(); ++k) {
        const auto& e = plan.entries[pair_entry[k]];
        if (abort.empty() && cancel->is_set()) {
          res.cancelled = true;
          abort = "cancelled";
        }
        // After an abort the remaining pairs are still walked, because their moves are already in
        // the journal and each has to be marked as not moved.
        if (!abort.empty()) {
          not_moved.push_back(ids[k]);
          zip_failed.insert(e.zip);
          continue;
        }
        try {
          moves::mv(pairs[k].first, pairs[k].second);
          log_action("move", pairs[k].first, pairs[k].second);
          ++res.counts[e.dest];
        } catch (const std::system_error& err) {
          int code = err.code().value();
          std::string why = code == EROFS   ? "the drive is read-only"
                            : code == ENOSPC ? "the drive is full"
                                             : moves::reason_of(err);
          // A read-only or full drive would fail the following songs too, so it ends the loop; any
          // other error costs just the one song.
          if (code == EROFS || code == ENOSPC) abort = res.stopped = "The destination drive stopped the sort: " + why + ".";
          res.failed.emplace_back(e.name, why);
          not_moved.push_back(ids[k]);
          zip_failed.insert(e.zip);
        }
      }
      if (!not_moved.empty()) journal.mark_not_moved(not_moved);
    }

    // 5. The staging folder goes: what is left are copies the zips still hold.
    std::unordered_set<std::string> ours(staged.begin(), staged.end());
    // Here a file may be deleted when this run staged it: the zips have not been moved yet, so the
    // song is still in its zip. Anything else found there goes through the trash branch.
    clear_staging(dest, [&](const std::string& p) { return ours.count(p) > 0; });

    // 6. Zips whose every song not already owned has moved, on request.
    if (move_zips && !res.cancelled && res.stopped.empty()) {
      fs::path done_dir = dest / DONE;
      moves::Taken done_taken(done_dir);
      std::vector<std::pair<std::string, std::string>> zpairs;
      for (const auto& zip : plan.zips) {
        // A zip moves when extraction was complete, none of its songs failed to move, and it is
        // not protected. One whose songs were all owned by name qualifies too, as it was put into
        // complete unopened.
        if (!complete.count(zip) || zip_failed.count(zip) || is_protected(zip)) continue;
        // The chosen folder can itself be a DONE folder, since sort_zips checks the names of
        // subfolders but not of its starting point.
        if (fs::path(zip).parent_path().filename() == DONE) continue;
        std::string name = moves::free_name(fs::path(zip).filename().string(), done_taken);
        done_taken.append(name);
        zpairs.emplace_back(zip, (done_dir / name).string());
      }
      if (!zpairs.empty()) {
        std::vector<std::string> ids = journal.record_moves(res.session, batch_id('z'), zpairs);
        std::vector<std::string> not_moved;
        for (size_t k = 0; k < zpairs.size(); ++k) {
          try {
            moves::mv(zpairs[k].first, zpairs[k].second);
            log_action("move", zpairs[k].first, zpairs[k].second);
            ++res.moved_zips;
          } catch (const std::system_error& err) {
            std::string why = moves::reason_of(err);
            res.failed.emplace_back(fs::path(zpairs[k].first).filename().string(), why.empty() ? "move failed" : why);
            // A zip that can't be moved doesn't undo its songs: it is reported and marked, and
            // they stay sorted.
            not_moved.push_back(ids[k]);
          }
        }
        if (!not_moved.empty()) journal.mark_not_moved(not_moved);
      }
    }
    return res;
  } catch (const std::exception& e) {
    // After the session opened, what moved is in the journal and stays undoable.
    res.failed.emplace_back("", e.what());
    if (res.session.empty()) res.error = std::string("The sort could not start: ") + e.what();
    else res.stopped = std::string("The sort stopped: ") + e.what();
    return res;
  }
}

bool is_sort_session(const moves::Journal& journal, const std::string& session) {
  if (session.empty()) return false;
  // The first session event with this id decides; an unknown id gives false.
  for (const auto& ev : journal.events())
    if (ev.value("type", "") == "session" && ev.value("id", "") == session)
      return ev.value("kind", "") == SORT_SESSION_KIND;
  return false;
}

// Takes a session's moves back through the journal, then clears the staging folder the songs
// returned to. Copies a zip still holds are deleted, the others go to the trash or stay.
moves::UndoResult undo(moves::Journal& journal, const std::string& session) {
  moves::UndoResult r;
  if (!is_sort_session(journal, session)) {
    r.error = "That is not a zip sort. Nothing was moved.";
    r.why = r.error;
    return r;
  }
  std::string root;
  for (const auto& ev : journal.events())
    if (ev.value("type", "") == "session" && ev.value("id", "") == session) root = moves::get_path(ev, "root");
  r = journal.undo_session(session);
  // While batches of this session are still pending, the staging folder is left alone, since it
  // may be needed to finish the undo.
  if (!root.empty() && journal.pending_batches(session).empty()) {
    // Facts are gathered for the root, not just for this session, because other sorts into the
    // same destination may have left copies in the same folder.
    StagingFacts facts = staging_facts(journal.events(), {root});
    clear_staging(root, [&](const std::string& p) { return facts.spare(p); });
  }
  return r;
}

// Clears staging folders left by sorts that did not reach their own clean-up, and returns how many
// are gone completely. A folder in which some file had to stay is not counted.
long long clear_left_staging(const moves::Journal& journal) {
  long long cleared = 0;
  try {
    // Cheap first: most starts find no staging folder under any session's root, and the
    // journal's lines are read only when one is there.
    std::set<std::string> roots;
    for (const auto& root : journal.session_roots()) {
      struct stat st{};
      // lstat lets a real folder through but not a link of that name, matching what clear_staging
      // itself accepts.
      if (::lstat((fs::path(root) / STAGING).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) roots.insert(root);
    }
    if (roots.empty()) return 0;
    // Only the folders of the sorter's own sessions: a folder of that name under any other
    // root is not its to clear.
    StagingFacts facts = staging_facts(journal.events(), roots);
    for (const auto& root : facts.roots)
      if (clear_staging(root, [&](const std::string& p) { return facts.spare(p); })) ++cleared;
  } catch (const std::exception& e) {
    // Errors are printed rather than passed on, so the caller still gets the count reached before
    // the failure.
    std::fprintf(stderr, "clearing a zip sort's staging folder stopped: %s\n", e.what());
  }
  return cleared;
}

}  // namespace ov::downloads
