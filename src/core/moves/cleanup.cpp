/*
 * Carries out a list of planned moves and reports what happened to each item. guarded_move runs
 * the preflight and the Serato backups and refuses before any file is touched; then it hands over
 * to execute_move, which journals intents chunk by chunk, moves the files and relinks Serato once
 * at the end. Once a stop reason is set, the remaining items are still walked, so each ends up as
 * a failure with that reason. move_to_trash stands apart and uses neither the journal nor the
 * relinker.
 */
#include "core/moves/cleanup.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include "core/common/app.h"
#include "core/moves/presence.h"
#include "core/moves/verified.h"
#include "platform/trash.h"

namespace fs = std::filesystem;

namespace ov::moves {

namespace {

// Fills the empty seams with the real functions. before_moves stays empty when not given, so it
// must be tested before the call. Applying this twice, as guarded_move followed by execute_move
// does, changes nothing.
CleanupSeams with_defaults(const CleanupSeams& s) {
  CleanupSeams out = s;
  if (!out.serato_running) out.serato_running = [] { return ov::serato_running(); };
  if (!out.backup) out.backup = [](const std::string& home) { return serato::backup_serato(home); };
  if (!out.relink) out.relink = [](const std::vector<serato::MovePair>& p) { return serato::serato_relink(p); };
  return out;
}

// Whether a move that reported an error left the file at its destination anyway. The disk
// decides: the source is gone and the destination is there, or the destination holds the
// very bytes of a source that could not be deleted after its verified copy.
bool landed(const std::string& src, const std::string& dst) {
  if (!exists_follow(dst)) return false;
  return !exists_follow(src) || same_bytes(src, dst);
}

}  // namespace

ExecResult execute_move(const std::vector<PlanItem>& items, Journal* journal, const std::string& session,
                        const Progress& progress, const CleanupSeams& seams_in) {
  CleanupSeams seams = with_defaults(seams_in);
  ActionLogHold hold_log;
  ExecResult res;
  std::string batch = new_id('b');
  std::string abort;
  const long long total = static_cast<long long>(items.size());
  std::vector<serato::MovePair> pairs;
  // With 5 items and a JCHUNK of 2 the chunks are items 0-1, 2-3 and 4. Each chunk costs one
  // journal append instead of one per file.
  for (size_t start = 0; start < items.size(); start += JCHUNK) {
    size_t end = std::min(items.size(), start + JCHUNK);
    std::vector<std::string> ids;
    if (journal && abort.empty()) {
      std::vector<std::pair<std::string, std::string>> chunk;
      for (size_t i = start; i < end; ++i) chunk.emplace_back(items[i].src, items[i].dst);
      try {
        ids = journal->record_moves(session, batch, chunk);
      } catch (const std::exception& e) {
        // No intent, no move: the rest of the batch stops here.
        abort = std::string("the history file could not be written (") + e.what() + ")";
      }
    } else if (journal) {
      // Already stopping: the items are journalled all the same and marked not moved further down.
      std::vector<std::pair<std::string, std::string>> chunk;
      for (size_t i = start; i < end; ++i) chunk.emplace_back(items[i].src, items[i].dst);
      try {
        ids = journal->record_moves(session, batch, chunk);
      } catch (const std::exception&) {
        // Nothing will move in this chunk, so a missing record only means there is no intent to
        // close.
        ids.clear();
      }
    }
    std::vector<std::string> not_moved;
    for (size_t i = start; i < end; ++i) {
      const PlanItem& it = items[i];
      // ids covers this chunk alone, hence the index relative to start. It is empty without a
      // journal or when the append failed.
      const std::string* intent = ids.empty() ? nullptr : &ids[i - start];
      if (abort.empty() && CANCEL.is_set()) abort = "cancelled";
      if (!abort.empty()) {
        res.failed.push_back({it.id, abort, false, it.dst});
        if (intent) not_moved.push_back(*intent);
      } else {
        try {
          mv(it.src, it.dst);
          res.moved.push_back({it.id, it.src, it.dst});
          pairs.push_back({it.src, it.dst});
          log_action("move", it.src, it.dst);
        } catch (const std::system_error& e) {
          std::string reason;
          int err = e.code().value();
          // Asked before the error code is looked at, so a vanished drive is named as such
          // whatever code it gave. These three causes also set abort and end the batch; any other
          // error costs this one file.
          if (drive_gone(it.src)) reason = abort = "the drive was disconnected";
          else if (err == EROFS) reason = abort = "the drive is read-only";
          else if (err == ENOSPC) reason = abort = "the drive is full";
          else reason = reason_of(e);
          // After an ExistsError, a file at the destination is no sign that this move arrived, so
          // the disk is not asked.
          bool at_dest = !dynamic_cast<const ExistsError*>(&e) && landed(it.src, it.dst);
          res.failed.push_back({it.id, reason, at_dest, it.dst});
          if (at_dest) {
            // The item stays in failed, but its intent is left open and Serato is pointed at the
            // new place.
            pairs.push_back({it.src, it.dst});
            log_action("move", it.src, it.dst);
          } else if (intent) {
            not_moved.push_back(*intent);
          }
        }
      }
      // Failures count as handled: 7 moved and 2 failed out of 10 reports 9 of 10.
      if (progress) progress(static_cast<long long>(res.moved.size() + res.failed.size()), total);
    }
    if (journal && !not_moved.empty()) {
      try {
        journal->mark_not_moved(not_moved);
      } catch (const std::exception&) {
        // Recovery at the next start finds these sources in place and marks them then.
      }
    }
  }
  // Runs after a stop as well, for the files that had moved by then.
  if (!pairs.empty()) {
    RelinkOutcome rl = relink_and_warn(seams.relink, pairs, RelinkFor::move);
    res.relinked = rl.rewritten;
    res.warnings = std::move(rl.warnings);
    if (journal && rl.done) {
      try {
        journal->mark_relinked(session, batch);
      } catch (const std::exception&) {
        // Without the mark the next start relinks the batch again, which changes nothing.
      }
    }
  }
  return res;
}

GuardedResult guarded_move(const std::vector<PlanItem>& items, Journal& journal, const std::string& session,
                           const Progress& progress, const CleanupSeams& seams_in) {
  CleanupSeams seams = with_defaults(seams_in);
  GuardedResult g;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& it : items) pairs.emplace_back(it.src, it.dst);
  PreflightReport pf = preflight(pairs, seams.serato_running);
  if (!pf.ok) {
    std::string msg = "Nothing was moved.";
    for (const auto& p : pf.problems) msg += " " + p;
    g.error = msg;
    g.preflight = pf;
    return g;
  }
  // A set, so many files that share one Serato folder lead to a single backup of it.
  std::set<std::string> homes;
  for (const auto& it : items) homes.insert(serato_home_for(it.src).serato_dir);
  std::error_code ec;
  for (const auto& h : homes)
    if (fs::is_regular_file(fs::path(h) / "database V2", ec)) g.serato_homes.push_back(h);
  // A later batch of the same session finds its homes here and keeps the backup made before the
  // first one.
  std::set<std::string> done = journal.backed_up_homes(session);
  for (const auto& h : g.serato_homes) {
    if (done.count(h)) continue;
    serato::BackupResult b;
    try {
      b = seams.backup(h);
    } catch (const std::exception& e) {
      // A throw is turned into an error text so that it meets the same refusal below.
      b.error = e.what();
    }
    if (!b.ok()) {
      // Zips made for earlier homes are still reported, since they exist on disk although nothing
      // moves.
      GuardedResult refused;
      refused.error = "Moves blocked: could not back up Serato (" + b.error + "). Nothing was moved.";
      refused.backups = g.backups;
      refused.serato_homes = g.serato_homes;
      return refused;
    }
    // Recorded straight after each zip: if the next home fails, a retry in this session does not
    // back this one up again. A journal that cannot be written throws out of here before any file
    // has moved.
    journal.record_backup(session, h, b.zip);
    g.backups.push_back(b.zip);
  }
  if (seams.before_moves) seams.before_moves();
  ExecResult r = execute_move(items, &journal, session, progress, seams);
  g.moved = std::move(r.moved);
  g.failed = std::move(r.failed);
  g.relinked = r.relinked;
  g.warnings = std::move(r.warnings);
  return g;
}

std::vector<std::string> move_to_trash(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (platform::trash_file(p)) {
      out.push_back(p);
      continue;
    }
    try {
      fs::path src(p);
      // The fallback folder lies beside the file, so a plain rename is enough and no bytes are
      // copied.
      fs::path dir = src.parent_path() / TRASH_DIR;
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) continue;
      std::string name = free_name(dir, src.filename().string(), {});
      fs::path dst = dir / name;
      struct stat st{};
      // lstat also sees a dangling link, which would occupy the name just the same. The file then
      // stays where it is and is left out of the answer.
      if (::lstat(dst.c_str(), &st) == 0) continue;
      rename_noreplace(p, dst.string());
      // The answer holds the original path, not the new one, so a caller can match it against its
      // own list.
      out.push_back(p);
    } catch (const std::exception&) {
      // A file that could not reach the trash is left out of the answer.
    }
  }
  return out;
}

}  // namespace ov::moves
