/*
 * Loads the cue cache, answers lookups in it, checks stored summaries and builds the next cache's
 * text. parse() cuts the text into slots that view one heap-held string, and find() hands back a
 * summary with its entry number and end offset. That offset lets a CueCacheWriter take over the
 * old text up to there in one copy. A writer is then fed by add() and closed by finish().
 * read_marks() accepts just one exact layout, so a change to the summary's keys or their order
 * must be made there too.
 */
#include "core/serato/cue_cache.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/common/app.h"
#include "core/common/json_reader.h"
#include "core/common/json_text.h"
#include "core/common/text.h"

namespace ov::serato {

namespace {

// Signature fields in the order they are stored.
constexpr int SIGNATURE_FIELDS = 4;


}  // namespace

CueCache CueCache::load(const std::filesystem::path& file) {
  std::string text;
  try {
    text = read_bytes(file);
  } catch (const std::exception&) {
    return {};  // missing or unreadable: every file is read again
  }
  return parse(std::move(text));
}

CueCache CueCache::parse(std::string text) {
  CueCache c;
  *c.text_ = std::move(text);
  // The text is moved to its final place before reading starts, because the reader and the slots
  // view it.
  JsonReader r(*c.text_);
  bool ok = [&] {
    if (!r.eat('{')) return false;
    if (r.eat('}')) return r.at_end();
    // About one entry per hundred bytes of a cache of unmarked songs.
    c.slots_.reserve(c.text_->size() / 100 + 1);
    std::string decoded;
    do {
      std::string_view key;
      bool escaped = false;
      decoded.clear();
      // One entry reads as "/m/a.mp3":[[10,20,30,40],{...}]: path, four signature numbers,
      // summary.
      if (!r.string(key, decoded, escaped) || !r.eat(':') || !r.eat('[') || !r.eat('[')) return false;
      Slot s;
      int64_t v[SIGNATURE_FIELDS];
      for (int k = 0; k < SIGNATURE_FIELDS; ++k)
        if ((k > 0 && !r.eat(',')) || !r.integer(v[k])) return false;
      if (!r.eat(']') || !r.eat(',') || !r.object(s.at, s.len) || !r.eat(']')) return false;
      // Just after the entry's closing bracket and before any comma, so the text up to here can be
      // continued with another entry or closed with a brace.
      s.end = r.pos();
      // Size and inode become unsigned below, where a negative number would wrap to a huge one.
      // The two times may be negative.
      if (v[0] < 0 || v[3] < 0) return false;
      s.sig = {static_cast<uint64_t>(v[0]), v[1], v[2], static_cast<uint64_t>(v[3])};
      // A decoded key is not in the text, so it needs an owner that outlives this loop. A deque
      // keeps its strings in place as more are added, which a vector would not.
      if (escaped) key = c.escaped_keys_.emplace_back(std::move(decoded));
      s.path = key;
      c.slots_.push_back(s);
    } while (r.eat(','));
    return r.eat('}') && r.at_end();
  }();
  if (!ok) return {};
  return c;
}

std::optional<CueCache::Hit> CueCache::find(std::string_view path, const CueSignature& sig, size_t next) {
  size_t at = next;
  if (at >= slots_.size() || slots_[at].path != path) {
    // Built at most once, as the slots do not change after parse(). With entries a, b, c and
    // `next` 0, asking for c misses a, builds the index and finds place 2.
    if (by_path_.empty() && !slots_.empty()) {
      by_path_.reserve(slots_.size());
      for (size_t i = 0; i < slots_.size(); ++i) by_path_.emplace(slots_[i].path, i);  // the first of a repeat
    }
    auto it = by_path_.find(path);
    if (it == by_path_.end()) return std::nullopt;
    at = it->second;
  }
  const Slot& s = slots_[at];
  // A changed file gives the same answer as an unknown one.
  if (!(s.sig == sig)) return std::nullopt;
  return Hit{std::string_view(*text_).substr(s.at, s.len), at, s.end};
}

std::optional<CachedMarks> read_marks(std::string_view summary) {
  JsonReader r(summary);
  CachedMarks m;
  CueSet& set = m.set;
  auto cue = [&] {
    Cue& c = set.cues.emplace_back();
    return r.eat('{') && r.word("\"color\":") && r.color(c.color) && r.eat(',') && r.word("\"index\":") &&
           r.number(c.index) && c.index <= 255 && r.eat(',') && r.word("\"ms\":") && r.number(c.ms) &&
           r.eat(',') && r.word("\"name\":") && r.text(c.name) && r.eat('}');
  };
  size_t dots = 0;
  auto dot = [&] {  // the first cues' places and colours, as the rows show them
    uint32_t ms = 0, color = 0;
    // The nth dot must repeat the nth cue's place and colour. This works because the cues come
    // earlier in the text and are already in the set.
    bool ok = r.eat('[') && r.number(ms) && r.eat(',') && r.color(color) && r.eat(']');
    ++dots;
    return ok && dots <= set.cues.size() && set.cues[dots - 1].ms == ms && set.cues[dots - 1].color == color;
  };
  auto loop = [&] {
    Loop& l = set.loops.emplace_back();
    return r.eat('{') && r.word("\"color\":") && r.color(l.color) && r.eat(',') && r.word("\"end\":") &&
           r.number(l.end) && r.eat(',') && r.word("\"index\":") && r.number(l.index) && l.index <= 255 &&
           r.eat(',') && r.word("\"locked\":") && r.boolean(l.locked) && r.eat(',') && r.word("\"name\":") &&
           r.text(l.name) && r.eat(',') && r.word("\"start\":") && r.number(l.start) && r.eat('}');
  };
  if (!r.eat('{')) return std::nullopt;
  // The track colour is optional; the keys after it are not.
  if (r.word("\"color\":")) {
    uint32_t track = 0;
    if (!r.color(track) || !r.eat(',')) return std::nullopt;
    set.color = track;
  }
  size_t n = 0, loops = 0;
  bool ok = r.word("\"cues\":") && r.list(cue) && r.eat(',') && r.word("\"dots\":") && r.list(dot) &&
            r.eat(',') && r.word("\"loop_list\":") && r.list(loop) && r.eat(',') && r.word("\"loops\":") &&
            r.number(loops) && r.eat(',') && r.word("\"n\":") && r.number(n) && r.eat(',') &&
            r.word("\"secs\":") && r.real(m.secs) && m.secs >= 0 && r.eat('}') && r.at_end();
  // Dots stop at eight: 3 cues need 3 dots, 10 cues need 8.
  if (!ok || n != set.cues.size() || loops != set.loops.size() || dots != std::min<size_t>(n, 8) || !set.has_marks())
    return std::nullopt;
  return m;
}

CueCacheWriter::CueCacheWriter(size_t bytes_hint) {
  out_.reserve(bytes_hint + 2);
  out_ += '{';
}

CueCacheWriter::CueCacheWriter(const CueCache& old, size_t entries, size_t end) {
  // With nothing to keep, the opening brace has to be written here; otherwise it comes with the
  // copied text.
  if (entries == 0) {
    out_.reserve(old.text().size() + 2);
    out_ += '{';
    return;
  }
  out_.reserve(old.text().size() + 2);
  out_.assign(old.text(), 0, end);
  // Makes the next add() begin with a comma. For a Hit the count to pass is `entry` + 1, since
  // `entry` starts at 0.
  count_ = entries;
}

void CueCacheWriter::add(std::string_view path, const CueSignature& sig, std::string_view summary) {
  if (count_++ > 0) out_ += ',';
  append_json_string(out_, path);
  out_ += ":[[";
  // Room for the longest 64-bit number, 20 characters with its sign. to_chars() adds no
  // terminator, so the length comes from the returned pointer.
  char num[24];
  auto put = [&](auto v) { out_.append(num, static_cast<size_t>(std::to_chars(num, num + sizeof num, v).ptr - num)); };
  // The order size, modification time, change time, inode must match v[0] to v[3] in parse().
  put(sig.size);
  out_ += ',';
  put(sig.mtime_ns);
  out_ += ',';
  put(sig.ctime_ns);
  out_ += ',';
  put(sig.ino);
  out_ += "],";
  out_ += summary;
  out_ += ']';
}

const std::string& CueCacheWriter::finish() {
  // Without any add() the text is "{}", which parse() accepts as an empty cache.
  out_ += '}';
  return out_;
}

}  // namespace ov::serato
