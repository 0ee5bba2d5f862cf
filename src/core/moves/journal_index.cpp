#include "core/moves/journal_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/common/json_text.h"

namespace ov::moves {

const JournalIndex::Session* JournalIndex::live(const std::string& id) const {
  auto it = session_at.find(id);
  return it == session_at.end() ? nullptr : &sessions[it->second];
}

uint32_t JournalIndex::name(const std::string& s) {
  auto [it, added] = name_at.try_emplace(s, static_cast<uint32_t>(names.size()));
  if (added) {
    names.push_back(s);
    name_json.push_back(static_cast<uint32_t>(json_string_size(s)));
  }
  return it->second;
}

void JournalIndex::apply(JournalEvent&& ev) {
  switch (ev.type) {
    case EventType::session: {
      auto it = session_at.find(ev.id);
      // A repeated id replaces the earlier record and counts as opened now.
      if (it != session_at.end()) sessions[it->second].live = false;
      session_at[ev.id] = static_cast<uint32_t>(sessions.size());
      sessions.push_back({std::move(ev.id), std::move(ev.root), std::move(ev.t), {}, {}, true});
      break;
    }
    case EventType::move: {
      auto at = static_cast<uint32_t>(moves.size());
      auto it = session_at.find(ev.session);
      // A move of a session not opened before it is never listed.
      if (it != session_at.end()) sessions[it->second].moves.push_back(at);
      uint32_t batch = name(ev.batch), t = name(ev.t);
      // Sized once here: the History reply announces its length before it writes a byte.
      auto json = static_cast<uint32_t>(json_string_size(ev.id) + json_string_size(ev.src) +
                                        json_string_size(ev.dst) + name_json[batch] + name_json[t]);
      moves.push_back({std::move(ev.id), std::move(ev.src), std::move(ev.dst), name(ev.session), batch, t, json});
      break;
    }
    case EventType::undo:
      (ev.how == UndoHow::not_moved ? ghosts : undone).insert(std::move(ev.id));
      break;
    case EventType::relinked:
      relinked.insert({name(ev.session), name(ev.batch)});
      break;
    case EventType::backup: {
      auto it = session_at.find(ev.session);
      if (it != session_at.end()) sessions[it->second].backups.push_back(ev.zip);
      homes[ev.session].insert(std::move(ev.home));
      break;
    }
    default:
      break;
  }
}

size_t JournalIndex::apply_lines(std::string_view bytes) {
  size_t used = 0;
  for (;;) {
    size_t nl = bytes.find('\n', used);
    if (nl == std::string_view::npos) return used;
    if (auto ev = parse_event(bytes.substr(used, nl - used))) apply(std::move(*ev));
    used = nl + 1;
  }
}

bool JournalIndex::ends_with_tail(int fd) const {
  if (offset_ == 0) return true;
  if (tail_.empty()) return false;
  std::string now(tail_.size(), '\0');
  return ::pread(fd, now.data(), now.size(), offset_ - static_cast<off_t>(now.size())) ==
             static_cast<ssize_t>(now.size()) &&
         now == tail_;
}

bool JournalIndex::reads(const struct stat& st) const {
  return known_ && dev_ == st.st_dev && ino_ == st.st_ino && size_ == st.st_size &&
         mtime_.tv_sec == st.st_mtim.tv_sec && mtime_.tv_nsec == st.st_mtim.tv_nsec;
}

bool JournalIndex::refresh(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return !(errno == ENOENT && known_);  // the file went, and its history with it
  struct stat st{};
  if (::fstat(fd, &st) != 0 || reads(st)) {
    ::close(fd);
    return true;
  }
  // Only a file that grew on from the very bytes already read is read on from there;
  // anything else (replaced, even by a new file that got the same inode number, shrunk,
  // rewritten) is read again from the start, into a new index.
  bool grew = known_ && dev_ == st.st_dev && ino_ == st.st_ino && st.st_size > size_ && ends_with_tail(fd);
  if (!grew && known_) {
    ::close(fd);
    return false;
  }
  std::string carry;
  std::vector<char> buf(1 << 20);
  off_t at = offset_;
  while (at < st.st_size) {
    size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(buf.size()), st.st_size - at));
    ssize_t got = ::pread(fd, buf.data(), want, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    at += got;
    carry.append(buf.data(), static_cast<size_t>(got));
    size_t used = apply_lines(carry);
    offset_ += static_cast<off_t>(used);
    carry.erase(0, used);
  }
  tail_.resize(static_cast<size_t>(std::min<off_t>(TAIL, offset_)));
  if (::pread(fd, tail_.data(), tail_.size(), offset_ - static_cast<off_t>(tail_.size())) !=
      static_cast<ssize_t>(tail_.size()))
    tail_.clear();  // an unreadable tail makes the next growth read everything again
  ::close(fd);
  // A torn last line stays unread: it is read again once the file grows or changes.
  known_ = true;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  size_ = at;
  mtime_ = at == st.st_size ? st.st_mtim : timespec{};  // a short read looks again next time
  return true;
}

void JournalIndex::adopt(const struct stat& before, bool torn, const struct stat& after, std::string_view added) {
  bool current = known_ ? reads(before) && offset_ == before.st_size
                        : before.st_size == 0 && moves.empty() && sessions.empty();
  if (!current || torn || after.st_size != before.st_size + static_cast<off_t>(added.size())) return;
  offset_ += static_cast<off_t>(apply_lines(added));
  tail_ += added;
  if (tail_.size() > TAIL) tail_.erase(0, tail_.size() - TAIL);
  known_ = true;
  dev_ = after.st_dev;
  ino_ = after.st_ino;
  size_ = after.st_size;
  mtime_ = after.st_mtim;
}

}  // namespace ov::moves
