/*
 * Keeps an append-only history of file moves, one JSON event per line, and builds undo and
 * start-up recovery on it. Writes go through append_many, which flushes the lines to disk and then
 * offers them to the in-memory index; queries refresh that index under index_mu_ and collect their
 * moves before looking at the files themselves. A move is written down before its file moves, so
 * the record alone does not prove that it happened: undo and recovery compare the presence of
 * source and destination. Later "undo" and "relinked" events settle a move or a batch, as existing
 * lines are not rewritten.
 */
#include "core/moves/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/common/app.h"
#include "core/common/text.h"
#include "core/moves/journal_index.h"
#include "core/moves/presence.h"
#include "core/moves/verified.h"

namespace fs = std::filesystem;

namespace ov::moves {

namespace {

// One lock for every journal of the process: appends of two threads never mix their lines.
std::mutex JLOCK;

// When the application folder cannot be made, or something other than a folder has its name, the
// history goes beside the log file instead.
fs::path default_path() {
  std::error_code ec;
  fs::path home = app_home();
  fs::create_directories(home, ec);
  if (fs::is_directory(home, ec)) return home / "history.jsonl";
  return log_path().parent_path() / "pellwick_history.jsonl";
}

// Removes an extra copy at `dst` when `src` holds the same bytes: the state a cross-volume
// move leaves when its source could not be deleted. Nothing is lost by it.
bool drop_identical_copy(const std::string& src, const std::string& dst) {
  // The comparison must come first: unlink runs only after the bytes proved equal, and it takes
  // the copy at dst, never the one at src. A failed unlink gives false, so the caller treats the
  // pair as a conflict.
  return same_bytes(src, dst) && ::unlink(dst.c_str()) == 0;
}

// The last field is a placeholder; callers ask state() for the real answer when they need it.
HistoryMove record(const JournalIndex& x, const JournalIndex::Move& m, bool undone) {
  return {m.id, x.names[m.session], x.names[m.batch], m.src, m.dst, x.names[m.t], undone, MoveState::missing};
}


// count_text(1, "file is back", "files are back") gives "1 file is back"; 0 and 3 take the plural.
std::string count_text(long long n, const char* one, const char* many) {
  return n == 1 ? std::string("1 ") + one : std::to_string(n) + " " + many;
}

}  // namespace

// Judges by presence alone, without comparing contents. A file only at the source either never
// left or has returned, and both count as already back.
MoveState from_disk(bool src, bool dst) {
  if (dst && !src) return MoveState::can_undo;
  if (src && !dst) return MoveState::already_back;
  if (src && dst) return MoveState::conflict;
  return MoveState::missing;
}

const char* state_text(MoveState s) {
  switch (s) {
    case MoveState::undone: return "undone";
    case MoveState::can_undo: return "can undo";
    case MoveState::already_back: return "already back";
    case MoveState::conflict: return "conflict";
    case MoveState::missing: return "missing";
  }
  // Reached only by a value outside the enum.
  return "missing";
}

// The lock belongs to the open descriptor, so the system drops it when the process ends, even by a
// crash, and a leftover lock file blocks nobody. With wait false, a lock held elsewhere leaves
// held_ false at once instead of blocking.
FileLock::FileLock(const std::string& path, bool wait) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return;  // no lock file possible: the process lock still holds
  if (::flock(fd_, wait ? LOCK_EX : LOCK_EX | LOCK_NB) == 0) {
    held_ = true;
  } else {
    ::close(fd_);
    // Keeps the destructor from closing the same number again, which by then might belong to
    // another file.
    fd_ = -1;
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Turns a failed relink into a warning, because the files have already moved and their result must
// still be reported. done is true for an empty list and also when some Serato files were damaged;
// it stays false when the relinker is absent or throws, and callers then leave the batch unmarked.
RelinkOutcome relink_and_warn(const RelinkFn& relink, const std::vector<serato::MovePair>& pairs, RelinkFor what) {
  RelinkOutcome out;
  if (pairs.empty()) {
    out.done = true;
    return out;
  }
  try {
    // An empty relinker takes the same path as one that failed.
    if (!relink) throw std::runtime_error("no Serato relinker");
    auto rr = relink(pairs);
    out.rewritten = rr.rewritten;
    out.done = true;
    if (!rr.damaged.empty()) {
      std::string n = std::to_string(rr.damaged.size());
      out.warnings.push_back(what == RelinkFor::undo
                                 ? "Some Serato files are damaged and still name the moved places: " + n + " file(s)."
                                 : "Some Serato files are damaged and were left as they were, so they still name the "
                                   "old places: " + n + " file(s).");
    }
  } catch (const std::exception& e) {
    out.rewritten = 0;
    std::string why = e.what();
    std::cerr << (what == RelinkFor::undo ? "Serato relink (undo) skipped: " : "Serato relink skipped: ") << why << "\n";
    // The undo text promises no later attempt, because recover passes over moves that are marked
    // undone.
    switch (what) {
      case RelinkFor::move:
        out.warnings.push_back("The files moved, but Serato's library could not be updated yet (" + why + "). " +
                               APP_NAME + " will try again when it next starts.");
        break;
      case RelinkFor::undo:
        out.warnings.push_back("The files are back, but Serato could not be pointed back at them (" + why +
                               "). Restore a Serato backup from the History page if Serato cannot find them.");
        break;
      case RelinkFor::recovery:
        out.warnings.push_back("Serato's library could not be updated after an interrupted move (" + why + "). " +
                               APP_NAME + " will try again when it next starts.");
        break;
    }
  }
  return out;
}

Journal::Journal(fs::path path)
    : path_(path.empty() ? default_path() : std::move(path)), idx_(std::make_shared<JournalIndex>()) {
  // Both are replaceable members. An empty serato_running is taken as "not running" by undo and
  // recovery.
  serato_running = [] { return ov::serato_running(); };
  relink = [](const std::vector<serato::MovePair>& pairs) { return serato::serato_relink(pairs); };
}

Journal::~Journal() = default;

std::vector<Event> Journal::events() const { return read_jsonl(path_); }

// The caller must hold index_mu_.
void Journal::refresh_locked() const {
  if (idx_->refresh(path_)) return;
  // A new index is made instead of emptying the old one: a HistoryJson may still share the old
  // index and hold plain pointers into it.
  idx_ = std::make_shared<JournalIndex>();
  idx_->refresh(path_);
}

// Adds the events in one write and returns them with their time stamps. It throws when the lines
// could not be stored, and execute_move relies on that to move nothing without a record. It takes
// index_mu_ itself near the end, so calling it with that mutex held would deadlock.
std::vector<Event> Journal::append_many(std::vector<Event> evs) {
  if (evs.empty()) return evs;
  if (append_fault) append_fault();
  std::string stamp = local_stamp();
  std::string add;
  for (auto& ev : evs) {
    // An event that brings its own time keeps it; the others in this call share one stamp.
    if (!ev.contains("t")) ev["t"] = stamp;
    // With the replace handler, invalid UTF-8 becomes a replacement character; the default handler
    // would throw and lose the whole append.
    add += ev.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    add += '\n';
  }
  std::lock_guard<std::mutex> lock(JLOCK);
  // Another copy of the program may share the file: the lock file orders us with it too.
  FileLock across(path_.string() + ".lock", true);
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  // The new lines are added at the end and flushed to the disk before this returns; the
  // lines already there are never rewritten, so an append costs what it adds, not what the
  // history has grown to over the years.
  int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path_.string());
  struct stat st{};
  // Preset to a newline so that an empty file, where nothing is read, does not count as torn.
  char last = '\n';
  if (::fstat(fd, &st) != 0 || (st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1)) {
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), path_.string());
  }
  bool torn = last != '\n';
  // If the file ends in {"type":"mo, the leading newline leaves that fragment alone on its line.
  // Without it the first new event would be glued to the fragment and neither could be parsed.
  if (torn) add.insert(add.begin(), '\n');  // a torn last line stays its own line
  auto fail = [&](int err) {
    // A failed append takes back what it wrote, so the file is as it was.
    if (::ftruncate(fd, st.st_size) != 0)
      std::fprintf(stderr, "%s: could not take back a failed append: %s\n", path_.c_str(), std::strerror(errno));
    ::close(fd);
    throw std::system_error(err, std::generic_category(), path_.string());
  };
  if (int err = write_all(fd, add)) fail(err);
  // The data must be on the disk before the caller moves a file, or a power cut could leave a
  // moved file with no record of it.
  if (::fdatasync(fd) != 0) fail(errno);
  struct stat after{};
  bool seen = ::fstat(fd, &after) == 0;
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), path_.string());
  if (st.st_size == 0) fsync_folder(path_.parent_path());  // a new journal's name must reach the disk too
  ++appends_;
  {
    // The index takes the new lines straight in when it had read the whole file before them.
    std::lock_guard<std::mutex> l(index_mu_);
    // Without the second size reading the index is not fed here, and the next refresh has to pick
    // the lines up.
    if (seen) idx_->adopt(st, torn, after, add);
  }
  return evs;
}

Event Journal::append(Event ev) {
  std::vector<Event> one;
  one.push_back(std::move(ev));
  return append_many(std::move(one)).front();
}

std::string Journal::new_session(const std::string& root) {
  std::string id = new_id('s');
  Event ev;
  ev["type"] = "session";
  ev["id"] = id;
  put_path(ev, "root", root);
  append(std::move(ev));
  return id;
}

std::string Journal::record_move(const std::string& session, const std::string& batch, const std::string& src,
                                 const std::string& dst) {
  return record_moves(session, batch, {{src, dst}}).front();
}

// Writes one intent per pair and gives the ids in the order of the pairs, which execute_move
// relies on when it looks them up by position. All ids share one stem: two pairs give stem-0 and
// stem-1. If the append throws, no ids come back.
std::vector<std::string> Journal::record_moves(const std::string& session, const std::string& batch,
                                               const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string stem = new_id('m');
  std::vector<std::string> ids;
  std::vector<Event> evs;
  for (size_t i = 0; i < pairs.size(); ++i) {
    Event ev;
    ev["type"] = "move";
    ev["id"] = stem + "-" + std::to_string(i);
    ev["session"] = session;
    ev["batch"] = batch;
    put_path(ev, "src", pairs[i].first);
    put_path(ev, "dst", pairs[i].second);
    ids.push_back(ev["id"].get<std::string>());
    evs.push_back(std::move(ev));
  }
  append_many(std::move(evs));
  return ids;
}

// A move that did not happen is closed by the same event type as an undone one; how tells them
// apart. An empty list writes nothing.
void Journal::mark_not_moved(const std::vector<std::string>& ids) {
  std::vector<Event> evs;
  for (const auto& id : ids) {
    Event ev;
    ev["type"] = "undo";
    ev["id"] = id;
    ev["how"] = "not moved";
    evs.push_back(std::move(ev));
  }
  append_many(std::move(evs));
}

// Marks a whole batch at once, so it belongs after a relink that covered all the batch's moved
// files. recover skips the moves of a marked batch.
void Journal::mark_relinked(const std::string& session, const std::string& batch) {
  Event ev;
  ev["type"] = "relinked";
  ev["session"] = session;
  ev["batch"] = batch;
  append(std::move(ev));
}

void Journal::record_backup(const std::string& session, const std::string& home, const std::string& zip) {
  Event ev;
  ev["type"] = "backup";
  ev["session"] = session;
  put_path(ev, "home", home);
  put_path(ev, "zip", zip);
  append(std::move(ev));
}

// An unknown session gives an empty set, which makes guarded_move back up all its homes.
std::set<std::string> Journal::backed_up_homes(const std::string& session) const {
  std::lock_guard<std::mutex> l(index_mu_);
  refresh_locked();
  auto it = idx_->homes.find(session);
  return it == idx_->homes.end() ? std::set<std::string>{} : it->second;
}

std::vector<std::string> Journal::session_backups(const std::string& session) const {
  std::lock_guard<std::mutex> l(index_mu_);
  refresh_locked();
  const JournalIndex::Session* s = idx_->live(session);
  return s ? s->backups : std::vector<std::string>{};
}

// Roots come in the order of their first session, without repeats or empty ones.
std::vector<std::string> Journal::session_roots() const {
  std::lock_guard<std::mutex> l(index_mu_);
  refresh_locked();
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& s : idx_->sessions)
    if (s.live && !s.root.empty() && seen.insert(s.root).second) out.push_back(s.root);
  return out;
}

MoveState Journal::state(const HistoryMove& m) {
  // The journal's word comes first: an undone move is not looked up on the disk, even if a file
  // has since appeared at either place.
  if (m.undone) return MoveState::undone;
  return from_disk(exists_follow(m.src), exists_follow(m.dst));
}

// Names the batches that still have a file to bring back. The moves are gathered under the lock
// and the files checked after it is released, so a slow drive does not hold up other users of the
// index.
std::vector<std::string> Journal::pending_batches(const std::string& session) const {
  std::vector<HistoryMove> moves;
  {
    std::lock_guard<std::mutex> l(index_mu_);
    refresh_locked();
    const JournalIndex& x = *idx_;
    if (const JournalIndex::Session* s = x.live(session))
      for (uint32_t at : s->moves)
        if (!x.is_undone(x.moves[at])) moves.push_back(record(x, x.moves[at], false));
  }
  std::vector<std::string> out;
  for (const auto& m : moves) {
    if (std::find(out.begin(), out.end(), m.batch) != out.end()) continue;  // known pending: no need to look
    if (state(m) == MoveState::can_undo) out.push_back(m.batch);
  }
  return out;
}

UndoResult Journal::undo(const std::vector<std::string>& ids) {
  return run_undo([&] {
    // A set, so an id given twice is undone once; ids the index does not know are ignored.
    std::unordered_set<std::string> want(ids.begin(), ids.end());
    std::vector<HistoryMove> todo;
    std::lock_guard<std::mutex> l(index_mu_);
    refresh_locked();
    const JournalIndex& x = *idx_;
    // Sessions newest first, each in journal order; the undo walks this backwards.
    for (auto s = x.sessions.rbegin(); s != x.sessions.rend(); ++s) {
      if (!s->live) continue;
      for (uint32_t at : s->moves) {
        const auto& m = x.moves[at];
        // Moves already undone come along with their flag set, so run_undo can skip them and still
        // leave them out of its "not moved back" count.
        if (want.count(m.id) && !x.is_ghost(m)) todo.push_back(record(x, m, x.undone.count(m.id) > 0));
      }
    }
    return todo;
  });
}

// Without a batch the whole session is taken. Ghost moves are left out altogether, so they appear
// in none of the counts.
UndoResult Journal::undo_session(const std::string& session, const std::optional<std::string>& batch) {
  return run_undo([&] {
    std::vector<HistoryMove> todo;
    std::lock_guard<std::mutex> l(index_mu_);
    refresh_locked();
    const JournalIndex& x = *idx_;
    if (const JournalIndex::Session* s = x.live(session))
      for (uint32_t at : s->moves) {
        const auto& m = x.moves[at];
        if (x.is_ghost(m) || (batch && x.names[m.batch] != *batch)) continue;
        todo.push_back(record(x, m, x.undone.count(m.id) > 0));
      }
    return todo;
  });
}

// The common body of both undos. collect runs after the Serato check and must release index_mu_
// before it returns, because the flushes below need that mutex. Failures of single files are
// counted and the loop goes on; any other exception stops it, yet pruning, relinking and the
// summary still run for what came back.
UndoResult Journal::run_undo(const std::function<std::vector<HistoryMove>()>& collect) {
  UndoResult r;
  std::vector<HistoryMove> todo;
  std::vector<Event> queued;  // undo events not yet appended
  std::vector<serato::MovePair> back;
  std::string stopped;
  bool journal_failed = false;
  auto flush = [&] {
    std::vector<Event> evs;
    // Emptied before the append, so the extra flush after a stop cannot write the same events
    // twice.
    evs.swap(queued);
    try {
      append_many(std::move(evs));
    } catch (const std::exception& e) {
      journal_failed = true;
      throw std::runtime_error(std::string("the history file could not be written (") + e.what() + ")");
    }
  };
  try {
    bool running = false;
    try {
      running = serato_running && serato_running();
    } catch (const std::exception&) {
    }
    if (running) {
      r.error = SERATO_OPEN_MOVE;
      return r;
    }
    todo = collect();
    ActionLogHold hold_log;
    auto fail = [&](const std::string& why) {
      ++r.failed;
      // Counts all failures but keeps the reason of the first.
      if (r.why.empty()) r.why = why;
    };
    auto queue = [&](const std::string& id, const char* how) {
      Event ev;
      ev["type"] = "undo";
      ev["id"] = id;
      ev["how"] = how;
      queued.push_back(std::move(ev));
    };
    // Books a file that is at its source again. The pair for the relinker is reversed, since
    // Serato still names the place the file was moved to.
    auto put_back = [&](const HistoryMove& m) {
      log_action("undo", m.dst, m.src);
      queue(m.id, "moved back");
      ++r.restored;
      r.items.emplace_back(m.src, m.dst);
      back.push_back({m.dst, m.src});
    };
    // Backwards, so chained moves unwind: after A to B and then B to C in one session, C returns
    // to B first and B then to A. In forward order the first step would find nothing at B.
    for (auto it = todo.rbegin(); it != todo.rend(); ++it) {
      const HistoryMove& m = *it;
      // Bounds how many returned files can lack a record if the process dies here; a later undo
      // finds those already back.
      if (queued.size() >= JCHUNK) flush();
      // Asked just before the step, so an earlier step of this undo counts (a file moved twice).
      switch (state(m)) {
        case MoveState::undone:
          break;
        case MoveState::already_back:
          // Nothing to move, but the event is still written, and the pair is relinked in case
          // Serato was not told when the file returned.
          queue(m.id, "already back");
          ++r.already;
          back.push_back({m.dst, m.src});
          break;
        case MoveState::missing:
          fail("file is missing (moved or deleted outside the app)");
          break;
        case MoveState::conflict:
          // Equal bytes at both places are not a real conflict: removing the copy at dst completes
          // the undo. A different file at src is never overwritten.
          if (drop_identical_copy(m.src, m.dst)) put_back(m);
          else fail("a different file is already at the original spot");
          break;
        case MoveState::can_undo:
          try {
            mv(m.dst, m.src);
          } catch (const std::system_error& e) {
            fail(reason_of(e));  // this file stays; the others go on
            break;
          }
          put_back(m);
          break;
      }
    }
    flush();
  } catch (const std::exception& e) {
    stopped = e.what();
  } catch (...) {
    stopped = "an unexpected error";
  }
  // What came back before a stop is still recorded when the journal itself is not the fault;
  // otherwise a later undo finds those files back and records them then.
  if (!stopped.empty() && !journal_failed) {
    try {
      flush();
    } catch (const std::exception&) {
    }
  }
  try {
    std::vector<std::string> dsts;
    for (const auto& m : todo) dsts.push_back(m.dst);
    prune_empty_dirs(dsts);
  } catch (const std::exception&) {
    // An emptied holding folder that stays is harmless.
  }
  // Covers the files that came back before a stop as well.
  RelinkOutcome rl = relink_and_warn(relink, back, RelinkFor::undo);
  r.serato = rl.rewritten;
  r.warnings = std::move(rl.warnings);
  if (!stopped.empty()) {
    // With 10 moves, 2 undone earlier, 5 restored and 1 already back, 6 are back and 10 - 2 - 6 =
    // 2 were not moved back.
    long long earlier = std::count_if(todo.begin(), todo.end(), [](const HistoryMove& m) { return m.undone; });
    long long are_back = r.restored + r.already;
    long long not_back = static_cast<long long>(todo.size()) - earlier - are_back;
    r.error = "Undo stopped: " + count_text(are_back, "file is back", "files are back") + ", " +
              count_text(not_back, "was not moved back", "were not moved back") + " (" + stopped + ").";
  }
  return r;
}

// Removes the folders that an undo emptied, climbing from each destination's folder towards
// OUT_DIR. Paths without an OUT_DIR component are not touched, and OUT_DIR itself stays.
void Journal::prune_empty_dirs(const std::vector<std::string>& dsts) const {
  std::set<std::string> dirs;
  for (const auto& d : dsts) dirs.insert(fs::path(d).parent_path().string());
  std::vector<std::string> order(dirs.begin(), dirs.end());
  // A longer path sorts first, so a subfolder is gone before its parent is checked for being
  // empty.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& start : order) {
    fs::path dir(start);
    for (;;) {
      bool under_out = false;
      for (const auto& c : dir)
        if (c == OUT_DIR) under_out = true;
      if (!under_out || dir.filename() == OUT_DIR) break;
      std::error_code ec;
      bool other = false;
      std::vector<fs::path> store;
      fs::directory_iterator it(dir, ec), end;
      if (ec) break;
      // A .DS_Store does not count as content, but it is deleted only once the scan has found
      // nothing else in the folder.
      for (; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() == ".DS_Store") store.push_back(it->path());
        else other = true;
      }
      if (ec || other) break;
      for (const auto& f : store) fs::remove(f, ec);
      // Removing a folder that is not empty fails, so a file that arrived after the scan keeps its
      // folder.
      if (!fs::remove(dir, ec) || ec) break;
      dir = dir.parent_path();
    }
  }
}

// Settles what an interrupted run left behind: intents whose file is still at its source are
// closed, partial copies are deleted, and moves that happened but were not marked relinked are
// relinked. A journal that cannot be written throws out of here.
RecoveryResult Journal::recover() {
  RecoveryResult r;
  // A copy of the program that is already running may be in the middle of a clean-up: its
  // intents are not interrupted moves. Only the copy that holds the journal's owner lock
  // recovers, and it keeps the lock for its lifetime.
  static std::mutex owners_mu;
  // Static, so the lock outlives this Journal. A second Journal on the same path in this process
  // finds the held lock here; opening the file anew would clash with the process's own lock.
  static std::map<std::string, std::unique_ptr<FileLock>> owners;
  {
    std::lock_guard<std::mutex> l(owners_mu);
    auto& owner = owners[path_.string()];
    if (!owner || !owner->held()) owner = std::make_unique<FileLock>(path_.string() + ".owner", false);
    // Also the case when the lock file could not be opened, so recovery is skipped then too.
    if (!owner->held()) {
      r.busy = true;
      return r;
    }
  }
  // Moves whose batch was never marked relinked, and every destination a partial copy may sit beside.
  std::vector<HistoryMove> open;
  std::vector<std::string> parts;
  {
    std::lock_guard<std::mutex> l(index_mu_);
    refresh_locked();
    const JournalIndex& x = *idx_;
    for (const auto& s : x.sessions) {
      if (!s.live) continue;
      for (uint32_t at : s.moves) {
        const auto& m = x.moves[at];
        if (!x.is_undone(m) && !x.is_relinked(m)) open.push_back(record(x, m, false));
      }
    }
    parts.reserve(x.moves.size());
    // Takes all moves in the index, undone and relinked ones included, since a partial copy can
    // remain beside any destination.
    for (const auto& m : x.moves) parts.push_back(m.dst + std::string(PART_SUFFIX));
  }
  std::vector<HistoryMove> redo;
  std::vector<std::string> clear;
  for (const auto& m : open) {
    // Conflicts and missing files are left as they are: presence alone does not tell what became
    // of them.
    MoveState st = state(m);
    if (st == MoveState::can_undo) redo.push_back(m);
    else if (st == MoveState::already_back) clear.push_back(m.id);
  }
  mark_not_moved(clear);
  r.cleared = static_cast<long long>(clear.size());
  for (const auto& part : parts) {
    struct stat st{};
    // Neither call follows links, so a link with this name is removed itself and its target is
    // left alone.
    if (::lstat(part.c_str(), &st) == 0 && ::unlink(part.c_str()) == 0) ++r.partials;
  }
  if (r.partials) {
    Event ev;
    ev["type"] = "recovered";
    ev["state"] = std::to_string(r.partials) + " partial copies removed";
    append(std::move(ev));
  }
  if (redo.empty()) return r;
  bool running = false;
  try {
    running = serato_running && serato_running();
  } catch (const std::exception&) {
  }
  if (running) {
    r.deferred = true;  // Serato would write its old library back; try again next start
    return r;
  }
  std::vector<serato::MovePair> pairs;
  std::set<std::pair<std::string, std::string>> batches;
  for (const auto& m : redo) {
    pairs.push_back({m.src, m.dst});
    // A set, so 300 moves of one batch lead to a single relinked event.
    batches.insert({m.session, m.batch});
  }
  RelinkOutcome rl = relink_and_warn(relink, pairs, RelinkFor::recovery);
  r.warnings = std::move(rl.warnings);
  if (!rl.done) return r;  // not marked: the next start tries again
  r.relinked = rl.rewritten;
  r.files = static_cast<long long>(redo.size());
  // Marked only after the relink went through. If the process dies between two marks, the unmarked
  // batches are relinked again at the next start.
  for (const auto& [s, b] : batches) mark_relinked(s, b);
  return r;
}

}  // namespace ov::moves
