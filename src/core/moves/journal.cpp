#include "core/moves/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/common/app.h"
#include "core/common/text.h"
#include "core/moves/verified.h"

namespace fs = std::filesystem;

namespace ov::moves {

namespace {

// One lock for every journal of the process: appends of two threads never mix their lines.
std::mutex JLOCK;

bool exists_follow(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

std::optional<std::string> from_hex(const std::string& h) {
  if (h.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < h.size(); i += 2) {
    auto v = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int a = v(h[i]), b = v(h[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out += static_cast<char>(a * 16 + b);
  }
  return out;
}

std::string text(const Event& ev, const char* key) {
  auto it = ev.find(key);
  return it != ev.end() && it->is_string() ? it->get<std::string>() : std::string();
}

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
  try {
    struct stat a{}, b{};
    if (::stat(src.c_str(), &a) != 0 || ::stat(dst.c_str(), &b) != 0) return false;
    if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return false;
    if (a.st_size != b.st_size || full_hash(src) != full_hash(dst)) return false;
    return ::unlink(dst.c_str()) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

FileLock::FileLock(const std::string& path, bool wait) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return;  // no lock file possible: the process lock still holds
  if (::flock(fd_, wait ? LOCK_EX : LOCK_EX | LOCK_NB) == 0) {
    held_ = true;
  } else {
    ::close(fd_);
    fd_ = -1;
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string new_id(char prefix) {
  static std::atomic<long long> last{0};
  long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  long long prev = last.load();
  long long next;
  do {
    next = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, next));
  return std::string(1, prefix) + std::to_string(next);
}

std::string local_stamp() { return local_time_text(std::time(nullptr), "%Y-%m-%d %H:%M:%S"); }

void put_path(Event& ev, const char* key, const std::string& path) {
  if (valid_utf8(path)) {
    ev[key] = path;
    return;
  }
  ev[key] = display_utf8(path);
  ev[std::string(key) + "_hex"] = hex_text(path);
}

std::string get_path(const Event& ev, const char* key) {
  std::string hex = text(ev, (std::string(key) + "_hex").c_str());
  if (!hex.empty())
    if (auto raw = from_hex(hex)) return *raw;
  return text(ev, key);
}

Journal::Journal(fs::path path) : path_(path.empty() ? default_path() : std::move(path)) {
  serato_running = [] { return ov::serato_running(); };
  relink = [](const std::vector<serato::MovePair>& pairs) { return serato::serato_relink(pairs); };
}

std::vector<Event> read_jsonl(const fs::path& path) {
  std::vector<Event> out;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (in && std::getline(in, line)) {
    auto j = Event::parse(line, nullptr, false);
    if (!j.is_discarded() && j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

std::vector<Event> Journal::events() const { return read_jsonl(path_); }

std::vector<Event> Journal::append_many(std::vector<Event> evs) {
  if (evs.empty()) return evs;
  std::string stamp = local_stamp();
  std::string add;
  for (auto& ev : evs) {
    if (!ev.contains("t")) ev["t"] = stamp;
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
  char last = '\n';
  if (::fstat(fd, &st) != 0 || (st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1)) {
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), path_.string());
  }
  if (last != '\n') add.insert(add.begin(), '\n');  // a torn last line stays its own line
  auto fail = [&](int err) {
    // A failed append takes back what it wrote, so the file is as it was.
    if (::ftruncate(fd, st.st_size) != 0)
      std::fprintf(stderr, "%s: could not take back a failed append: %s\n", path_.c_str(), std::strerror(errno));
    ::close(fd);
    throw std::system_error(err, std::generic_category(), path_.string());
  };
  if (int err = write_all(fd, add)) fail(err);
  if (::fdatasync(fd) != 0) fail(errno);
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), path_.string());
  if (st.st_size == 0) fsync_folder(path_.parent_path());  // a new journal's name must reach the disk too
  ++appends_;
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

std::set<std::string> Journal::backed_up_homes(const std::string& session) const {
  std::set<std::string> out;
  for (const auto& ev : events())
    if (text(ev, "type") == "backup" && text(ev, "session") == session) out.insert(get_path(ev, "home"));
  return out;
}

std::string Journal::state(const HistoryMove& m) {
  if (m.undone) return "undone";
  bool d = exists_follow(m.dst), s = exists_follow(m.src);
  if (d && !s) return "can undo";
  if (s && !d) return "already back";
  if (s && d) return "conflict";
  return "missing";
}

std::vector<HistorySession> Journal::history(bool include_ghosts) const {
  std::vector<HistorySession> sessions;
  std::unordered_map<std::string, size_t> at;
  std::unordered_set<std::string> ghosts, undone;
  for (const auto& ev : events()) {
    std::string type = text(ev, "type");
    if (type == "session") {
      std::string id = text(ev, "id");
      HistorySession s{id, get_path(ev, "root"), text(ev, "t"), {}, {}};
      auto it = at.find(id);
      if (it != at.end()) {
        // A repeated id replaces the earlier record and counts as opened now.
        sessions.erase(sessions.begin() + static_cast<long>(it->second));
        for (auto& [k, v] : at)
          if (v > it->second) --v;
      }
      at[id] = sessions.size();
      sessions.push_back(std::move(s));
    } else if (type == "move") {
      auto it = at.find(text(ev, "session"));
      if (it == at.end()) continue;
      HistoryMove m;
      m.id = text(ev, "id");
      m.session = text(ev, "session");
      m.batch = text(ev, "batch");
      m.src = get_path(ev, "src");
      m.dst = get_path(ev, "dst");
      m.t = text(ev, "t");
      sessions[it->second].files.push_back(std::move(m));
    } else if (type == "undo") {
      (text(ev, "how") == "not moved" ? ghosts : undone).insert(text(ev, "id"));
    } else if (type == "backup") {
      auto it = at.find(text(ev, "session"));
      if (it != at.end()) sessions[it->second].backups.push_back(get_path(ev, "zip"));
    }
  }
  for (auto& s : sessions) {
    if (!include_ghosts)
      s.files.erase(std::remove_if(s.files.begin(), s.files.end(), [&](const HistoryMove& m) { return ghosts.count(m.id) > 0; }),
                    s.files.end());
    for (auto& m : s.files) {
      m.undone = ghosts.count(m.id) || undone.count(m.id);
      m.state = state(m);
    }
  }
  std::reverse(sessions.begin(), sessions.end());
  return sessions;
}

std::vector<std::string> Journal::pending_batches(const std::string& session) const {
  std::vector<std::string> out;
  for (const auto& s : history())
    if (s.id == session)
      for (const auto& m : s.files)
        if (m.state == "can undo" && std::find(out.begin(), out.end(), m.batch) == out.end()) out.push_back(m.batch);
  return out;
}

UndoResult Journal::undo(const std::vector<std::string>& ids) {
  UndoResult r;
  bool running = false;
  try {
    running = serato_running && serato_running();
  } catch (const std::exception&) {
  }
  if (running) {
    r.error = SERATO_OPEN_MOVE;
    return r;
  }
  std::unordered_set<std::string> want(ids.begin(), ids.end());
  std::vector<HistoryMove> todo;
  for (const auto& s : history())
    for (const auto& m : s.files)
      if (want.count(m.id)) todo.push_back(m);
  std::vector<Event> queued;
  std::vector<serato::MovePair> back;
  ActionLogHold hold_log;
  auto fail = [&](const std::string& why) {
    ++r.failed;
    if (r.why.empty()) r.why = why;
  };
  auto queue = [&](const std::string& id, const char* how) {
    Event ev;
    ev["type"] = "undo";
    ev["id"] = id;
    ev["how"] = how;
    queued.push_back(std::move(ev));
  };
  for (auto it = todo.rbegin(); it != todo.rend(); ++it) {
    const HistoryMove& m = *it;
    if (queued.size() >= JCHUNK) {
      append_many(std::move(queued));
      queued.clear();
    }
    if (m.state == "undone") continue;
    if (m.state == "already back") {
      queue(m.id, "already back");
      ++r.already;
      back.push_back({m.dst, m.src});
    } else if (m.state == "missing") {
      fail("file is missing (moved or deleted outside the app)");
    } else if (m.state == "conflict") {
      if (drop_identical_copy(m.src, m.dst)) {
        log_action("undo", m.dst, m.src);
        queue(m.id, "moved back");
        ++r.restored;
        r.items.emplace_back(m.src, m.dst);
        back.push_back({m.dst, m.src});
      } else {
        fail("a different file is already at the original spot");
      }
    } else {
      try {
        mv(m.dst, m.src);
      } catch (const std::system_error& e) {
        fail(reason_of(e));
        continue;
      }
      log_action("undo", m.dst, m.src);
      queue(m.id, "moved back");
      ++r.restored;
      r.items.emplace_back(m.src, m.dst);
      back.push_back({m.dst, m.src});
    }
  }
  append_many(std::move(queued));
  std::vector<std::string> dsts;
  for (const auto& m : todo) dsts.push_back(m.dst);
  prune_empty_dirs(dsts);
  if (!back.empty()) {
    try {
      auto rr = relink(back);
      r.serato = rr.rewritten;
      if (!rr.damaged.empty())
        r.warnings.push_back("Some Serato files are damaged and still name the moved places: " +
                             std::to_string(rr.damaged.size()) + " file(s).");
    } catch (const std::exception& e) {
      r.serato = 0;
      std::cerr << "Serato relink (undo) skipped: " << e.what() << "\n";
      r.warnings.push_back(std::string("The files are back, but Serato could not be pointed back at them (") +
                           e.what() + "). Restore a Serato backup from the History page if Serato cannot find them.");
    }
  }
  return r;
}

UndoResult Journal::undo_session(const std::string& session, const std::optional<std::string>& batch) {
  std::vector<std::string> ids;
  for (const auto& s : history())
    if (s.id == session)
      for (const auto& m : s.files)
        if (!batch || m.batch == *batch) ids.push_back(m.id);
  return undo(ids);
}

void Journal::prune_empty_dirs(const std::vector<std::string>& dsts) const {
  std::set<std::string> dirs;
  for (const auto& d : dsts) dirs.insert(fs::path(d).parent_path().string());
  std::vector<std::string> order(dirs.begin(), dirs.end());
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
      for (; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() == ".DS_Store") store.push_back(it->path());
        else other = true;
      }
      if (ec || other) break;
      for (const auto& f : store) fs::remove(f, ec);
      if (!fs::remove(dir, ec) || ec) break;
      dir = dir.parent_path();
    }
  }
}

RecoveryResult Journal::recover() {
  RecoveryResult r;
  // A copy of the program that is already running may be in the middle of a clean-up: its
  // intents are not interrupted moves. Only the copy that holds the journal's owner lock
  // recovers, and it keeps the lock for its lifetime.
  static std::mutex owners_mu;
  static std::map<std::string, std::unique_ptr<FileLock>> owners;
  {
    std::lock_guard<std::mutex> l(owners_mu);
    auto& owner = owners[path_.string()];
    if (!owner || !owner->held()) owner = std::make_unique<FileLock>(path_.string() + ".owner", false);
    if (!owner->held()) {
      r.busy = true;
      return r;
    }
  }
  std::set<std::pair<std::string, std::string>> relinked;
  std::vector<Event> evs = events();
  for (const auto& ev : evs)
    if (text(ev, "type") == "relinked") relinked.insert({text(ev, "session"), text(ev, "batch")});
  std::vector<HistoryMove> redo;
  std::vector<std::string> clear;
  for (const auto& s : history(true))
    for (const auto& m : s.files) {
      if (m.undone || relinked.count({m.session, m.batch})) continue;
      if (m.state == "can undo") redo.push_back(m);
      else if (m.state == "already back") clear.push_back(m.id);
    }
  mark_not_moved(clear);
  r.cleared = static_cast<long long>(clear.size());
  for (const auto& ev : evs) {
    if (text(ev, "type") != "move") continue;
    std::string part = get_path(ev, "dst") + std::string(PART_SUFFIX);
    struct stat st{};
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
    batches.insert({m.session, m.batch});
  }
  r.relinked = relink(pairs).rewritten;
  r.files = static_cast<long long>(redo.size());
  for (const auto& [s, b] : batches) mark_relinked(s, b);
  return r;
}

}  // namespace ov::moves
