// The history questions that list every move: the records the undo tests and tools use, and
// the History page's JSON, which is written straight from the index because years of
// clean-ups make hundreds of thousands of moves.
#include <mutex>

#include "core/common/json_text.h"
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
template <class Put>
void ask_disk(const PathList& paths, size_t moves, const std::vector<bool>& undone, Put&& put) {
  std::vector<bool> there = paths_exist(paths);
  size_t at = 0;
  for (size_t i = 0; i < moves; ++i) {
    if (undone[i]) {
      put(i, MoveState::undone);
      continue;
    }
    bool src = there[at++], dst = there[at++];
    put(i, from_disk(src, dst));
  }
}

}  // namespace

std::vector<HistorySession> Journal::history(bool include_ghosts) const {
  std::vector<HistorySession> out;
  PathList paths;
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
          if (!gone) {
            paths.add(m.src);
            paths.add(m.dst);
          }
        },
        [] {});
  }
  std::vector<HistoryMove*> flat;
  flat.reserve(undone.size());
  for (auto& s : out)
    for (auto& m : s.files) flat.push_back(&m);
  ask_disk(paths, flat.size(), undone, [&](size_t i, MoveState st) { flat[i]->state = st; });
  return out;
}

HistoryText Journal::history_text() const {
  HistoryText h;
  PathList paths;
  std::vector<bool> undone;
  std::string& t = h.text;
  auto field = [&t](std::string_view key, std::string_view value, bool opens = false) {
    t += opens ? "{\"" : ",\"";
    t += key;
    t += "\":";
    append_json_string(t, value);
  };
  {
    std::lock_guard<std::mutex> l(index_mu_);
    refresh_locked();
    const JournalIndex& x = *idx_;
    // Sized once: growing a text of tens of megabytes by doubling copies it again and
    // again, and every new block of memory costs page faults. Escapes may still grow it.
    size_t need = 2;
    for (const auto& s : x.sessions)
      if (s.live) {
        need += 96 + s.id.size() + s.root.size() + s.started.size();
        for (const auto& b : s.backups) need += b.size() + 3;
        for (uint32_t at : s.moves) {
          const auto& m = x.moves[at];
          need += 80 + m.id.size() + m.src.size() + m.dst.size() + x.names[m.batch].size() + x.names[m.t].size();
        }
      }
    t.reserve(need);
    h.cuts.reserve(x.moves.size());
    bool first_session = true, first_move = true;
    t += '[';
    walk(
        x, false,
        [&](const JournalIndex::Session& s) {
          if (!first_session) t += ',';
          first_session = false;
          field("id", s.id, true);
          field("root", s.root);
          field("started", s.started);
          t += ",\"backups\":[";
          for (size_t i = 0; i < s.backups.size(); ++i) {
            if (i) t += ',';
            append_json_string(t, s.backups[i]);
          }
          t += "],\"files\":[";
          first_move = true;
        },
        [&](const JournalIndex::Move& m, bool gone) {
          if (!first_move) t += ',';
          first_move = false;
          field("id", m.id, true);
          field("batch", x.names[m.batch]);
          field("src", m.src);
          field("dst", m.dst);
          field("t", x.names[m.t]);
          t += gone ? ",\"undone\":true,\"state\":\"" : ",\"undone\":false,\"state\":\"";
          h.cuts.push_back(t.size());
          t += "\"}";
          undone.push_back(gone);
          if (!gone) {
            paths.add(m.src);
            paths.add(m.dst);
          }
        },
        [&] { t += "]}"; });
    t += ']';
  }
  h.states.resize(undone.size());
  ask_disk(paths, undone.size(), undone, [&](size_t i, MoveState st) { h.states[i] = st; });
  return h;
}

}  // namespace ov::moves
