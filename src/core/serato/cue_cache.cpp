#include "core/serato/cue_cache.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/common/app.h"
#include "core/common/json_text.h"
#include "core/common/text.h"

namespace ov::serato {

namespace {

// Signature fields in the order they are stored.
constexpr int SIGNATURE_FIELDS = 4;

// A strict reader of the cache's own layout. Every step answers false on anything
// unexpected, and one false throws the whole cache away.
class Reader {
 public:
  explicit Reader(std::string_view t) : t_(t) {}

  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t')) ++i_;
  }
  bool eat(char c) {
    ws();
    if (i_ >= t_.size() || t_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool peek(char c) {
    ws();
    return i_ < t_.size() && t_[i_] == c;
  }
  bool at_end() {
    ws();
    return i_ == t_.size();
  }
  size_t pos() const { return i_; }

  // The literal text `s` (a key with its colon, say), after any white space.
  bool word(std::string_view s) {
    ws();
    if (t_.substr(i_, s.size()) != s) return false;
    i_ += s.size();
    return true;
  }
  // An unsigned whole number that fits `T`.
  template <class T>
  bool number(T& v) {
    int64_t n = 0;
    if (!integer(n) || n < 0 || static_cast<uint64_t>(n) > std::numeric_limits<T>::max()) return false;
    v = static_cast<T>(n);
    return true;
  }
  bool real(double& v) {
    ws();
    const char* b = t_.data() + i_;
    auto [end, ec] = std::from_chars(b, t_.data() + t_.size(), v);
    if (ec != std::errc() || end == b || !std::isfinite(v)) return false;
    i_ += static_cast<size_t>(end - b);
    return true;
  }
  bool boolean(bool& v) {
    if (word("true")) v = true;
    else if (word("false")) v = false;
    else return false;
    return true;
  }
  // A colour as "rrggbb" in lower case.
  bool color(uint32_t& v) {
    if (!eat('"') || i_ + 7 > t_.size() || t_[i_ + 6] != '"') return false;
    v = 0;
    for (int k = 0; k < 6; ++k) {
      char c = t_[i_++];
      if (c >= '0' && c <= '9') v = v << 4 | static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v = v << 4 | static_cast<uint32_t>(c - 'a' + 10);
      else return false;
    }
    ++i_;
    return true;
  }
  // A string's text, decoded.
  bool text(std::string& out) {
    std::string_view raw;
    bool escaped = false;
    out.clear();
    if (!string(raw, out, escaped)) return false;
    if (!escaped) out.assign(raw);
    return true;
  }
  // A list: `item` runs once per element, after the opening bracket or a comma.
  template <class F>
  bool list(F&& item) {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    do {
      if (!item()) return false;
    } while (eat(','));
    return eat(']');
  }

  // A string literal. `raw` views its bytes when it holds no escape; otherwise `decoded`
  // holds it and `raw` is left empty.
  bool string(std::string_view& raw, std::string& decoded, bool& escaped) {
    if (!eat('"')) return false;
    size_t start = i_;
    escaped = false;
    while (i_ < t_.size()) {
      unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        if (!escaped) raw = t_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        if (escaped) decoded += static_cast<char>(c);
        ++i_;
        continue;
      }
      if (!escaped) {
        decoded.assign(t_.substr(start, i_ - start));
        escaped = true;
      }
      if (!escape(decoded)) return false;
    }
    return false;
  }

  // A whole number, possibly negative (times before 1970).
  bool integer(int64_t& v) {
    ws();
    const char* b = t_.data() + i_;
    auto [end, ec] = std::from_chars(b, t_.data() + t_.size(), v);
    if (ec != std::errc() || end == b) return false;
    i_ += static_cast<size_t>(end - b);
    return true;
  }

  // Skips one JSON object, answering where it starts and ends. Only its brackets and
  // strings are followed here; whoever uses it parses it.
  bool object(size_t& at, size_t& len) {
    ws();
    if (i_ >= t_.size() || t_[i_] != '{') return false;
    at = i_;
    size_t depth = 0;
    while (i_ < t_.size()) {
      char c = t_[i_++];
      if (c == '"') {
        while (i_ < t_.size() && t_[i_] != '"') i_ += t_[i_] == '\\' ? 2 : 1;
        if (i_ >= t_.size()) return false;
        ++i_;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return false;
        if (--depth == 0) {
          if (c != '}') return false;
          len = i_ - at;
          return true;
        }
      }
    }
    return false;
  }

 private:
  int hex4() {
    if (i_ + 4 > t_.size()) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = t_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return -1;
    }
    return v;
  }
  // At a backslash: appends the character it stands for.
  bool escape(std::string& out) {
    if (++i_ >= t_.size()) return false;
    char c = t_[i_++];
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    int u = hex4();
    if (u < 0) return false;
    char32_t cp = static_cast<char32_t>(u);
    if (u >= 0xd800 && u < 0xdc00) {  // a high surrogate: its low half must follow
      if (i_ + 2 > t_.size() || t_[i_] != '\\' || t_[i_ + 1] != 'u') return false;
      i_ += 2;
      int lo = hex4();
      if (lo < 0xdc00 || lo >= 0xe000) return false;
      cp = 0x10000 + ((static_cast<char32_t>(u) - 0xd800) << 10) + (static_cast<char32_t>(lo) - 0xdc00);
    } else if (u >= 0xdc00 && u < 0xe000) {
      return false;
    }
    append_utf8(out, cp);
    return true;
  }

  std::string_view t_;
  size_t i_ = 0;
};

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
  Reader r(*c.text_);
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
      if (!r.string(key, decoded, escaped) || !r.eat(':') || !r.eat('[') || !r.eat('[')) return false;
      Slot s;
      int64_t v[SIGNATURE_FIELDS];
      for (int k = 0; k < SIGNATURE_FIELDS; ++k)
        if ((k > 0 && !r.eat(',')) || !r.integer(v[k])) return false;
      if (!r.eat(']') || !r.eat(',') || !r.object(s.at, s.len) || !r.eat(']')) return false;
      s.end = r.pos();
      if (v[0] < 0 || v[3] < 0) return false;
      s.sig = {static_cast<uint64_t>(v[0]), v[1], v[2], static_cast<uint64_t>(v[3])};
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
    if (by_path_.empty() && !slots_.empty()) {
      by_path_.reserve(slots_.size());
      for (size_t i = 0; i < slots_.size(); ++i) by_path_.emplace(slots_[i].path, i);  // the first of a repeat
    }
    auto it = by_path_.find(path);
    if (it == by_path_.end()) return std::nullopt;
    at = it->second;
  }
  const Slot& s = slots_[at];
  if (!(s.sig == sig)) return std::nullopt;
  return Hit{std::string_view(*text_).substr(s.at, s.len), at, s.end};
}

std::optional<CachedMarks> read_marks(std::string_view summary) {
  Reader r(summary);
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
  if (!ok || n != set.cues.size() || loops != set.loops.size() || dots != std::min<size_t>(n, 8) || !set.has_marks())
    return std::nullopt;
  return m;
}

CueCacheWriter::CueCacheWriter(size_t bytes_hint) {
  out_.reserve(bytes_hint + 2);
  out_ += '{';
}

CueCacheWriter::CueCacheWriter(const CueCache& old, size_t entries, size_t end) {
  if (entries == 0) {
    out_.reserve(old.text().size() + 2);
    out_ += '{';
    return;
  }
  out_.reserve(old.text().size() + 2);
  out_.assign(old.text(), 0, end);
  count_ = entries;
}

void CueCacheWriter::add(std::string_view path, const CueSignature& sig, std::string_view summary) {
  if (count_++ > 0) out_ += ',';
  append_json_string(out_, path);
  out_ += ":[[";
  char num[24];
  auto put = [&](auto v) { out_.append(num, static_cast<size_t>(std::to_chars(num, num + sizeof num, v).ptr - num)); };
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
  out_ += '}';
  return out_;
}

}  // namespace ov::serato
