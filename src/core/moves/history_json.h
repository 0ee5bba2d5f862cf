// The History page's list of sessions as JSON. Years of clean-ups make hundreds of thousands
// of moves: the journal takes pointers to them under its lock in one short step and asks
// the disk for their states outside it; the text is written later, in pieces, straight from
// the index. No record per move and no text of tens of megabytes is built: fresh memory
// costs a page fault per page, which is what a long history's reply used to spend its time on.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/moves/journal.h"
#include "core/moves/journal_index.h"

namespace ov::moves {

class HistoryJson {
 public:
  /// The bytes `write` gives, known before any is written (a reply announces its length).
  size_t size() const { return size_; }
  /// Appends the list to `buf` and hands `buf` to `flush` each time it holds `piece` bytes
  /// or more, emptying it when `flush` answers true. False when `flush` answered false (the
  /// client went away): the writing stops there. What is left in `buf` is for the caller.
  bool write(std::string& buf, size_t piece, const std::function<bool(const std::string&)>& flush) const;

 private:
  friend class Journal;
  struct Session {
    const JournalIndex::Session* at;   // its id, root and start never change once read
    std::vector<std::string> backups;  // copied: the index's list may grow meanwhile
    size_t first = 0, count = 0;       // its moves in `moves_`
  };
  std::shared_ptr<const JournalIndex> idx_;  // keeps what the pointers name alive
  std::vector<const std::string*> names_;    // the index's names when the list was taken
  std::vector<Session> sessions_;            // newest first
  std::vector<const JournalIndex::Move*> moves_;
  std::vector<MoveState> states_;  // one per move: "undone" from the journal, the rest from the disk
  size_t size_ = 0;
};

}  // namespace ov::moves
