// The history questions that list every move: the records the undo tests and tools use, and
// the History page's JSON, which is written straight from the index because years of
// clean-ups make hundreds of thousands of moves.
#include <cstring>
#include <mutex>
#include <string_view>

#include "core/common/json_text.h"
#include "core/moves/history_json.h"
#include "core/moves/journal.h"
#include "core/moves/journal_index.h"
#include "core/moves/presence.h"

namespace ov::moves {

namespace {

// Visits the live sessions newest first, and each one's moves in journal order with whether
// it is undone; ghosts (intents that never moved) only when asked for. Runs under the index
// lock, so it never asks the disk.
template <class Open, class Move, class Close>
void walk(const JournalIndex& x, bool include_ghosts, Open&& open, Move&& move, Close&& close) {
  for (auto s = x.sessions.rbegin(); s != x.sessions.rend(); ++s) {
    if (!s->live) continue;
    open(*s);
    for (uint32_t at : s->moves) {
      const auto& m = x.moves[at];
      bool ghost = x.is_ghost(m);
      if (ghost && !include_ghosts) continue;
      move(m, ghost || x.undone.count(m.id) > 0);
    }
    close();
  }
}

// Whether each listed path exists, asked outside the lock for all paths at once so a
// holding folder of thousands of moves is listed once; then the state of each move.
// `paths` holds the source and destination of each move that is not undone, in order.
template <class Undone, class Put>
void ask_disk(const PathList& paths, size_t moves, Undone&& undone, Put&& put) {
  std::vector<bool> there = paths_exist(paths);
  size_t at = 0;
  for (size_t i = 0; i < moves; ++i) {
    if (undone(i)) {
      put(i, MoveState::undone);
      continue;
    }
    bool src = there[at++], dst = there[at++];
    put(i, from_disk(src, dst));
  }
}

// The pieces of the History JSON around the values, written and counted from one place.
constexpr std::string_view S_ID = "{\"id\":", S_ROOT = ",\"root\":", S_STARTED = ",\"started\":",
                           S_BACKUPS = ",\"backups\":[", S_FILES = "],\"files\":[", S_END = "]}";
constexpr std::string_view M_ID = "{\"id\":", M_BATCH = ",\"batch\":", M_SRC = ",\"src\":", M_DST = ",\"dst\":",
                           M_T = ",\"t\":", M_UNDONE = ",\"undone\":true,\"state\":\"",
                           M_DONE = ",\"undone\":false,\"state\":\"", M_END = "\"}";

}  // namespace

std::vector<HistorySession> Journal::history(bool include_ghosts) const {
  std::vector<HistorySession> out;
  std::vector<bool> undone;
  {
    std::lock_guard<std::mutex> l(index_mu_);
    refresh_locked();
    const JournalIndex& x = *idx_;
    walk(
        x, include_ghosts,
        [&](const JournalIndex::Session& s) {
          out.push_back({s.id, s.root, s.started, s.backups, {}});
          out.back().files.reserve(s.moves.size());
        },
        [&](const JournalIndex::Move& m, bool gone) {
          out.back().files.push_back(
              {m.id, x.names[m.session], x.names[m.batch], m.src, m.dst, x.names[m.t], gone, MoveState::missing});
          undone.push_back(gone);
        },
        [] {});
  }
  // The records no longer move: the list of paths can name their strings.
  std::vector<HistoryMove*> flat;
  flat.reserve(undone.size());
  PathList paths;
  for (auto& s : out)
    for (auto& m : s.files) {
      flat.push_back(&m);
      if (!m.undone) {
        paths.add(m.src);
        paths.add(m.dst);
      }
    }
  ask_disk(
      paths, flat.size(), [&](size_t i) { return undone[i]; }, [&](size_t i, MoveState st) { flat[i]->state = st; });
  return out;
}

HistoryJson Journal::history_json() const {
  HistoryJson h;
  {
    // Only pointers are taken here: the index never moves or changes what it has read, and
    // `h` keeps it alive should the file be read again into a new one.
    std::lock_guard<std::mutex> l(index_mu_);
    refresh_locked();
    const JournalIndex& x = *idx_;
    h.idx_ = idx_;
    h.names_.reserve(x.names.size());
    for (const auto& n : x.names) h.names_.push_back(&n);
    h.moves_.reserve(x.moves.size());
    h.states_.reserve(x.moves.size());
    walk(
        x, false,
        [&](const JournalIndex::Session& s) { h.sessions_.push_back({&s, s.backups, h.moves_.size(), 0}); },
        [&](const JournalIndex::Move& m, bool gone) {
          h.moves_.push_back(&m);
          h.states_.push_back(gone ? MoveState::undone : MoveState::missing);
        },
        [&] { h.sessions_.back().count = h.moves_.size() - h.sessions_.back().first; });
  }
  PathList paths;
  paths.reserve(2 * h.moves_.size());
  for (size_t i = 0; i < h.moves_.size(); ++i)
    if (h.states_[i] != MoveState::undone) {
      paths.add(h.moves_[i]->src);
      paths.add(h.moves_[i]->dst);
    }
  ask_disk(
      paths, h.moves_.size(), [&](size_t i) { return h.states_[i] == MoveState::undone; },
      [&](size_t i, MoveState st) { h.states_[i] = st; });

  // The length, from the sizes the index keeps for each move.
  size_t n = 2;  // [ ]
  for (const auto& s : h.sessions_) {
    n += S_ID.size() + json_string_size(s.at->id) + S_ROOT.size() + json_string_size(s.at->root) +
         S_STARTED.size() + json_string_size(s.at->started) + S_BACKUPS.size() + S_FILES.size() + S_END.size();
    for (const auto& b : s.backups) n += json_string_size(b);
    if (!s.backups.empty()) n += s.backups.size() - 1;  // commas
    if (s.count) n += s.count - 1;
  }
  if (!h.sessions_.empty()) n += h.sessions_.size() - 1;
  constexpr size_t fixed =
      M_ID.size() + M_BATCH.size() + M_SRC.size() + M_DST.size() + M_T.size() + M_DONE.size() + M_END.size();
  for (size_t i = 0; i < h.moves_.size(); ++i) {
    MoveState st = h.states_[i];
    n += fixed + h.moves_[i]->json + std::strlen(state_text(st));
    if (st == MoveState::undone) n -= M_DONE.size() - M_UNDONE.size();
  }
  h.size_ = n;
  return h;
}

bool HistoryJson::write(std::string& buf, size_t piece, const std::function<bool(const std::string&)>& flush) const {
  buf += '[';
  for (size_t k = 0; k < sessions_.size(); ++k) {
    const Session& s = sessions_[k];
    if (k) buf += ',';
    buf += S_ID;
    append_json_string(buf, s.at->id);
    buf += S_ROOT;
    append_json_string(buf, s.at->root);
    buf += S_STARTED;
    append_json_string(buf, s.at->started);
    buf += S_BACKUPS;
    for (size_t i = 0; i < s.backups.size(); ++i) {
      if (i) buf += ',';
      append_json_string(buf, s.backups[i]);
    }
    buf += S_FILES;
    for (size_t i = s.first; i < s.first + s.count; ++i) {
      const JournalIndex::Move& m = *moves_[i];
      if (i > s.first) buf += ',';
      buf += M_ID;
      append_json_string(buf, m.id);
      buf += M_BATCH;
      append_json_string(buf, *names_[m.batch]);
      buf += M_SRC;
      append_json_string(buf, m.src);
      buf += M_DST;
      append_json_string(buf, m.dst);
      buf += M_T;
      append_json_string(buf, *names_[m.t]);
      buf += states_[i] == MoveState::undone ? M_UNDONE : M_DONE;
      buf += state_text(states_[i]);  // a fixed word: nothing to escape
      buf += M_END;
      if (buf.size() >= piece) {
        if (!flush(buf)) return false;
        buf.clear();
      }
    }
    buf += S_END;
  }
  buf += ']';
  return true;
}

}  // namespace ov::moves
