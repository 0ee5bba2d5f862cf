// The journal file as the history questions need it, kept in memory: sessions in the order
// they were opened, their moves, the ids of undo events, relinked batches and backups. It
// reads each line once: when the file only grew, just the bytes after the last whole line
// it read; when the file was replaced, shrank or was rewritten, the owner starts a new index.
// Not locked: the owner (Journal) guards it. What it has taken in never moves or changes
// (moves, names and session texts sit in deques and are only added to), so a reply that
// took pointers under the lock may read them afterwards while later lines are added.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/moves/journal_lines.h"

namespace ov::moves {

struct JournalIndex {
  // Session, batch and time texts repeat on every move line: stored once, named by number.
  struct Move {
    std::string id, src, dst;
    uint32_t session, batch, t;
    uint32_t json;  // bytes of id, batch, src, dst and t as JSON strings, quotes included
  };
  struct Session {
    std::string id, root, started;
    std::vector<std::string> backups;  // grows: copied under the lock, never read outside it
    std::vector<uint32_t> moves;       // places in `moves`, in journal order; grows likewise
    bool live = true;                  // false once a repeated id replaced it
  };

  std::deque<std::string> names;
  std::deque<uint32_t> name_json;  // bytes of each name as a JSON string
  std::unordered_map<std::string, uint32_t> name_at;
  std::deque<Move> moves;  // every move line, of an opened session or not
  std::deque<Session> sessions;
  std::unordered_map<std::string, uint32_t> session_at;  // id -> its live record
  std::unordered_set<std::string> ghosts, undone;        // ids of undo events "not moved" / any other
  std::set<std::pair<uint32_t, uint32_t>> relinked;      // (session, batch) names
  std::unordered_map<std::string, std::set<std::string>> homes;  // session -> homes of every backup event

  /// Brings the index up to the file at `path` and answers true; an unreadable file leaves
  /// it as it was. False, with nothing changed, when the file is no longer the one it read
  /// (gone, replaced, shrunk or rewritten): the owner then reads the file into a new index,
  /// because replies may still be reading this one.
  bool refresh(const std::filesystem::path& path);
  /// Takes in the lines `added` that an append just wrote, when the index had read exactly
  /// the file the append found (`before`, now `after`); otherwise leaves them to `refresh`.
  void adopt(const struct stat& before, bool torn, const struct stat& after, std::string_view added);

  const Session* live(const std::string& id) const;
  bool is_undone(const Move& m) const { return ghosts.count(m.id) || undone.count(m.id); }
  bool is_ghost(const Move& m) const { return ghosts.count(m.id) > 0; }
  bool is_relinked(const Move& m) const { return relinked.count({m.session, m.batch}) > 0; }

 private:
  uint32_t name(const std::string& s);
  void apply(JournalEvent&& ev);
  size_t apply_lines(std::string_view bytes);
  bool reads(const struct stat& st) const;
  bool ends_with_tail(int fd) const;

  // The last bytes read (up to TAIL): a file that grows is read on only when they are still there.
  static constexpr off_t TAIL = 64;
  std::string tail_;

  // What has been read: the file's identity, size and time, and the offset after the last whole line.
  bool known_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t size_ = 0, offset_ = 0;
  timespec mtime_{};
};

}  // namespace ov::moves
