// The finder's two writes into Serato's library: the crate of broken entries and the relink
// of broken entries to their copies. Both make a verified zip of the folder first; every
// file is replaced whole through the atomic write.
#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <unordered_set>

#include "core/common/text.h"
#include "core/serato/backups.h"
#include "core/serato/broken.h"
#include "core/serato/crates.h"
#include "core/serato/records.h"
#include "core/serato/relink.h"

namespace fs = std::filesystem;

namespace ov::serato {

namespace {
std::string backup_refusal(const BackupResult& b) {
  if (b.no_database) return "No Serato library found to back up, so nothing was written.";
  return "Could not back up Serato (" + b.error + "). Nothing was changed.";
}

// Every stored path named anywhere in a Serato file (NFC, trailing U+0000 dropped). Walks
// nesting with an explicit stack, as the relinker does. Throws DamagedFile.
std::unordered_set<std::string> stored_paths_in(std::string_view bytes) {
  std::unordered_set<std::string> out;
  std::vector<std::string_view> todo = {bytes};
  while (!todo.empty()) {
    std::string_view seq = todo.back();
    todo.pop_back();
    for (const Tlv& r : tlv_iter(seq)) {
      if (is_container(r.tag)) todo.push_back(r.value);
      else if (is_path_tag(r.tag)) out.insert(decode_text(r.value));
    }
  }
  return out;
}

// The files the fix rewrites: database V2, then the crates and smart crates by name. History
// sessions record what was played and stay as they were. Links are never replaced.
std::vector<std::string> fix_files(const fs::path& home) {
  std::vector<std::string> rels;
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(home / "database V2", ec))) rels.push_back("database V2");
  for (const char* sub : {"Subcrates", "SmartCrates"}) {
    std::vector<std::string> here;
    if (!fs::is_directory(home / sub, ec)) continue;
    for (const auto& e : fs::directory_iterator(home / sub)) {  // throws when unreadable
      std::string name = e.path().filename().string();
      std::error_code e2;
      if ((name.ends_with(".crate") || name.ends_with(".scrate")) && e.is_regular_file(e2) && !e.is_symlink(e2))
        here.push_back(std::string(sub) + "/" + name);
    }
    std::sort(here.begin(), here.end());
    rels.insert(rels.end(), here.begin(), here.end());
  }
  return rels;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}
}  // namespace

std::string clear_flags(std::string_view bytes, const std::vector<std::string>& paths) {
  std::unordered_set<std::string> want;
  for (const auto& p : paths) want.insert(nfc(p));
  std::string out;
  out.reserve(bytes.size());
  for (const Tlv& r : tlv_iter(bytes)) {
    if (r.tag != TAG_OTRK) {
      out.append(r.raw);
      continue;
    }
    auto fields = tlv_iter(r.value);
    auto pfil = std::find_if(fields.begin(), fields.end(), [](const Tlv& f) { return f.tag == TAG_PFIL; });
    if (pfil == fields.end() || !want.count(decode_text(pfil->value))) {
      out.append(r.raw);
      continue;
    }
    out.append(r.raw.substr(0, 8));  // same length: only values of the same size change
    for (const Tlv& f : fields) {
      if (f.tag == "bmis" || f.tag == "bcrt") {
        out.append(f.raw.substr(0, 8));
        out.append(f.value.size(), '\0');
      } else {
        out.append(f.raw);
      }
    }
  }
  return out;
}

BrokenCrateResult write_broken_crate(const BrokenReport& report, bool confirmed) {
  BrokenCrateResult res;
  res.crate = std::string(BROKEN_CRATE);
  if (!confirmed) {
    res.error = "Confirm first.";
    return res;
  }
  if (report.broken.empty()) {
    res.error = "Nothing broken to list.";
    return res;
  }
  BackupResult b = backup_serato(report.home);
  res.backup = b.zip;
  if (!b.ok()) {
    res.error = backup_refusal(b);
    return res;
  }
  std::string crate_name(BROKEN_CRATE);
  crate_name += ".crate";
  fs::path crate = fs::path(report.home) / "Subcrates" / crate_name;
  try {
    std::vector<std::string> rels;
    for (const auto& e : report.broken) rels.push_back(e.rel);  // as Serato holds them, so they show orange
    fs::create_directories(crate.parent_path());
    atomic_write(crate, build_crate(rels));
    res.n = static_cast<long long>(rels.size());
  } catch (const std::system_error& e) {
    res.error = "Could not write the crate (" + std::string(e.what()) + "). Nothing else was changed.";
    return res;
  }
  log_action("serato-broken-crate", crate.string());
  res.ok = true;
  res.running = serato_running();
  return res;
}

FixResult fix_relinks(const BrokenReport& report, bool confirmed, std::optional<bool> running) {
  FixResult res;
  if (!confirmed) {
    res.error = "Tick the confirm box first.";
    return res;
  }
  if (running.value_or(serato_running())) {
    res.error = "Close Serato DJ Pro first, then try again.";
    return res;
  }
  // The report may be minutes old: relink only what is still broken onto a copy still whole.
  std::unordered_map<std::string, std::string> mapping;
  std::vector<std::string> order;
  if (report.search_complete) {
    for (const auto& e : report.broken) {
      if (!e.candidate || mapping.count(e.rel)) continue;
      bool fine_now = !classify(e.path, false) || !classify(nfd(e.path), false);
      if (fine_now && !(report.deep && e.reason == "unreadable")) {
        res.skipped.push_back(e.rel + ": opens again, left as it is");
        continue;
      }
      if (classify(*e.candidate, false)) {
        res.skipped.push_back(e.rel + ": its copy is gone or damaged now");
        continue;
      }
      mapping[e.rel] = e.candidate_rel;
      order.push_back(e.rel);
    }
  }
  if (mapping.empty()) {
    res.error = "No broken track has a safe match to relink to.";
    return res;
  }

  BackupResult b = backup_serato(report.home);
  res.backup = b.zip;
  if (!b.ok()) {
    res.error = "Nothing was changed: " + backup_refusal(b);
    return res;
  }

  fs::path home = report.home;
  std::set<std::string> relinked;
  try {
    // A copy that has its own track in database V2 must not get a second one: only the
    // crates are pointed at it. Two broken tracks sharing one copy: the first gets it.
    std::unordered_map<std::string, std::string> db_mapping;
    std::unordered_set<std::string> db_paths;
    std::string db_bytes;
    bool db_readable = false;
    if (fs::is_regular_file(home / "database V2")) {
      db_bytes = read_bytes(home / "database V2");
      try {
        for (const auto& e : parse_database(db_bytes)) db_paths.insert(e.rel);
        db_readable = true;
      } catch (const DamagedFile&) {
        res.skipped.push_back("database V2: damaged, left as it was");
      }
    }
    for (const auto& rel : order) {
      std::string target = nfc(mapping[rel]);
      if (db_paths.count(target)) {
        if (db_paths.count(rel)) res.skipped.push_back(rel + ": its copy already has its own track; only crates relinked");
        continue;
      }
      db_paths.insert(target);
      db_mapping[rel] = mapping[rel];
    }

    for (const auto& rel : fix_files(home)) {
      bool is_db = rel == "database V2";
      if (is_db && !db_readable) continue;
      std::string old_bytes = is_db ? db_bytes : read_bytes(home / rel);
      const auto& map = is_db ? db_mapping : mapping;
      long long count = 0;
      std::string new_bytes;
      try {
        new_bytes = rewrite_tags(old_bytes, map, count);
        if (count == 0) continue;
        if (is_db) {
          std::vector<std::string> targets;
          for (const auto& [from, to] : db_mapping) targets.push_back(to);
          new_bytes = clear_flags(new_bytes, targets);
        }
      } catch (const DamagedFile&) {
        res.skipped.push_back(rel + ": damaged, left as it was");
        continue;
      }
      auto present = stored_paths_in(old_bytes);
      atomic_write(home / rel, new_bytes);
      res.entries += count;
      res.files.push_back(rel);
      for (const auto& [from, to] : map)
        if (present.count(from)) relinked.insert(from);
    }
  } catch (const std::system_error& e) {
    res.relinked = static_cast<long long>(relinked.size());
    if (res.files.empty()) {
      res.error = "Nothing was changed: " + std::string(e.what());
    } else {
      res.error = "The relink stopped (" + std::string(e.what()) + ") after rewriting " + joined(res.files) +
                  ". The old files are in the backup " + res.backup + ".";
    }
    for (const auto& rel : order)
      if (relinked.count(rel)) log_action("serato-relink", rel, mapping[rel]);
    return res;
  }
  for (const auto& rel : order)
    if (relinked.count(rel)) log_action("serato-relink", rel, mapping[rel]);
  res.relinked = static_cast<long long>(relinked.size());
  res.ok = true;
  return res;
}

}  // namespace ov::serato
