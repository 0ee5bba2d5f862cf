#include "core/scan/tags.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <deque>
#include <filesystem>
#include <memory>
#include <utility>

#include <utf8proc.h>

#include "core/common/app.h"
#include "core/common/genres.h"
#include "core/common/numbers.h"
#include "core/common/text.h"
#include "core/scan/id3.h"
#include "core/scan/labels.h"
#include "core/scan/mpeg.h"
#include "core/scan/records.h"
#include "core/scan/tags_file.h"
#include "core/scan/tags_taglib.h"

namespace ov {

namespace {

// Formats whose own ID3v2 tag (at the start, or in a chunk) carries Serato's objects and texts.
bool id3_format(std::string_view ext) {
  return ext == ".mp3" || ext == ".aif" || ext == ".aiff" || ext == ".wav";
}

std::string ext_of_path(const std::string& path) {
  return ext_of(std::filesystem::path(path).filename().string());
}

// The bits of SongFile::tag_ids.
constexpr uint32_t kLibKey = 1, kLibTempo = 2, kLibGenre = 4;

// How the tag library finds a file's tags, by the file's name: in ID3 chunks of a chunk
// list (WAV, AIFF), in FLAC metadata blocks, or otherwise.
enum class TagLayout { kRiff, kFlac, kOther };
TagLayout layout_of(std::string_view e) {
  if (e == ".wav" || e == ".aif" || e == ".aiff") return TagLayout::kRiff;
  if (e == ".flac") return TagLayout::kFlac;
  return TagLayout::kOther;
}

// A number as the tags write it: a decimal text kept exact, or any other form a float reader
// accepts (exponents, ".5", "inf").
struct Num {
  double v = 0;
  std::optional<Fraction> exact;
};

std::optional<Num> number_of(std::string_view text) {
  std::string s = trim(text);
  if (auto f = parse_decimal(s)) return Num{f->value(), f};
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || v[0] == '+' || v[0] == '-') return std::nullopt;
  double d = 0;
  auto res = std::from_chars(v.data(), v.data() + v.size(), d);
  if (res.ec != std::errc() || res.ptr != v.data() + v.size()) return std::nullopt;
  Num n{neg ? -d : d, std::nullopt};
  if (std::isfinite(n.v)) {
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, n.v, std::chars_format::fixed);
    if (r.ec == std::errc()) n.exact = parse_decimal(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  }
  return n;
}

Fraction exact_of(const Num& n) {
  if (n.exact) return *n.exact;
  return parse_decimal(number_text(n.v)).value_or(Fraction{0, 1});
}

// Everything one file offers the readers, each part read at most once.
class SongFile {
 public:
  SongFile(const std::string& path, size_t head, ColdRead cold = ColdRead::kNone)
      : path_(path), head_(head), cold_(cold) {}
  /// The same with the extension as the caller has it (ext_of of the file's name), not
  /// worked out from the path again.
  SongFile(const std::string& path, std::string_view ext, size_t head, ColdRead cold)
      : path_(path), ext_(ext), head_(head), cold_(cold) {}
  /// The same for a file the caller opened and took the status of; the descriptor is ours.
  SongFile(const std::string& path, std::string_view ext, int fd, const struct stat& st, size_t head,
           ColdRead cold)
      : path_(path), ext_(ext), head_(head), cold_(cold), opened_fd_(fd), opened_st_(st) {}
  ~SongFile() {
    if (opened_fd_ >= 0) ::close(opened_fd_);
  }
  SongFile(const SongFile&) = delete;
  SongFile& operator=(const SongFile&) = delete;

  const std::string& path() const { return path_; }
  /// The file name's extension, lower-cased, with its dot.
  const std::string& ext() {
    if (!ext_) ext_ = ext_of_path(path_);
    return *ext_;
  }

  FileBytes& bytes() {
    if (!bytes_) {
      if (opened_fd_ >= 0) bytes_ = std::make_unique<FileBytes>(std::exchange(opened_fd_, -1), opened_st_, head_, cold_);
      else bytes_ = std::make_unique<FileBytes>(path_, head_, cold_);
    }
    return *bytes_;
  }

  // The start-of-file tag's frames, walked over the most any reader looks at; the readers
  // read only the bodies they need.
  const std::optional<TagWalk>& start() {
    if (!start_read_) {
      start_ = TagWalk::at(bytes(), 0, ID3_OBJECT_LIMIT);
      start_read_ = true;
    }
    return start_;
  }

  // The text readers' frame: the first with this id in the first ID3_TEXT_LIMIT body bytes
  // of the start tag.
  std::optional<std::string> text(std::string_view id) {
    const auto& w = start();
    if (!w) return std::nullopt;
    const auto& frames = w->frames();
    for (size_t i = 0, n = w->count_within(ID3_TEXT_LIMIT); i < n; ++i) {
      if (frames[i].id_view() != id) continue;
      std::string scratch;
      return first_text({{frames[i].id_view(), w->body(bytes(), frames[i], ID3_TEXT_LIMIT, scratch)}}, id);
    }
    return std::nullopt;
  }

  // Every "TBPM" and "TKEY" frame in the first ID3_TEXT_LIMIT body bytes of the start tag.
  TempoKeyFrames tempo_key() {
    const auto& w = start();
    if (!w) return {};
    std::deque<std::string> bodies;  // copies: a later read may move the window a view is in
    std::vector<Id3Frame> wanted;
    const auto& frames = w->frames();
    for (size_t i = 0, n = w->count_within(ID3_TEXT_LIMIT); i < n; ++i) {
      std::string_view id = frames[i].id_view();
      if (id != "TBPM" && id != "TKEY") continue;
      std::string scratch;
      bodies.emplace_back(w->body(bytes(), frames[i], ID3_TEXT_LIMIT, scratch));
      wanted.push_back({id, bodies.back()});
    }
    return tempo_key_frames(wanted);
  }

  // The objects of the tag object_tag finds (see tag_objects).
  const std::map<std::string, std::string>& objects(std::string_view only = {}) {
    if (objects_ && objects_only_ == only) return *objects_;
    objects_.emplace();
    objects_only_ = only;
    // A WAV or AIFF file's tag is read whole once, for the tag library's frames, and then
    // walked where it lies.
    if (layout() == TagLayout::kRiff) (void)tag_ids();
    std::optional<TagWalk> chunk;
    const TagWalk* w = nullptr;
    if (auto at = object_tag_at(bytes()); at && *at == 0) {
      w = start() ? &*start() : nullptr;
    } else if (at) {
      chunk = TagWalk::at(bytes(), *at, ID3_OBJECT_LIMIT);
      w = chunk ? &*chunk : nullptr;
    }
    if (w) *objects_ = tag_objects(bytes(), *w, only);
    return *objects_;
  }

  // Where the audio starts: after a start-of-file tag, else at 0; absent when the file is too
  // short to hold the tag header it begins with.
  std::optional<uint64_t> audio_start() {
    std::string h = bytes().read(0, 10);
    if (h.compare(0, 3, "ID3") != 0) return 0;
    auto hdr = parse_id3_header(h);
    if (!hdr) return std::nullopt;
    return 10 + uint64_t(hdr->size);
  }

  // The bytes the frame-header readers scan (the first `len` of them), viewed in place when
  // the head holds them.
  std::string_view audio(size_t len = MPEG_SCAN_BYTES) {
    auto at = audio_start();
    return at ? bytes().view(*at, len, audio_scratch_) : std::string_view();
  }

  // What the tag library says about the file.
  const LibraryFacts& library() {
    if (!library_) library_ = bytes().ok() ? library_facts(path_, bytes()) : LibraryFacts{};
    return *library_;
  }

  // A WAV or AIFF file (chunks, ID3 tags in them) or a FLAC file (Vorbis comments), by name.
  TagLayout layout() { return layout_of(ext()); }

  // Which of the tag library's key, tempo and genre tags (kLibKey, kLibTempo, kLibGenre)
  // a WAV, AIFF or FLAC file may hold; see riff_tag_ids and flac_tag_ids. A WAV or AIFF
  // file's tag is then in the read-ahead window, where the object walk reads it too.
  uint32_t tag_ids() {
    if (!tag_ids_) {
      if (layout() == TagLayout::kRiff) {
        tag_ids_ = riff_tag_ids(bytes(), {"TKE", "TBP", "TCO"});  // the frame ids, with the 2.2 ones
      } else if (layout() == TagLayout::kFlac) {
        // The comment names the library looks up, upper-cased: INITIALKEY, TKEY and the
        // iTunes key; BPM, TBPM and TMPO; GENRE, (c)GEN and TCON.
        uint32_t in = flac_tag_ids(bytes(), {"KEY", "BPM", "TMPO", "GEN", "TCON"});
        tag_ids_ = ((in & 1) ? kLibKey : 0) | ((in & 6) ? kLibTempo : 0) | ((in & 24) ? kLibGenre : 0);
      } else {
        tag_ids_ = kLibKey | kLibTempo | kLibGenre;
      }
    }
    return *tag_ids_;
  }

  // The library's answer for a caller that wants only the tags `wanted` (tag_ids bits):
  // empty without handing the file to the library when the file could not hold them, as
  // reading a file with the library costs as much as all the rest of its reading.
  const LibraryFacts& library_tags(uint32_t wanted) {
    static const LibraryFacts kNothing;
    if (!library_ && bytes().ok() && layout() != TagLayout::kOther && !(tag_ids() & wanted)) return kNothing;
    return library();
  }

 private:
  const std::string& path_;
  std::optional<std::string> ext_;  // given, or taken from the path when first asked for
  size_t head_;
  ColdRead cold_;
  int opened_fd_ = -1;  // handed over by the caller, until the bytes take it
  struct stat opened_st_ {};
  std::unique_ptr<FileBytes> bytes_;
  std::optional<TagWalk> start_;
  bool start_read_ = false;
  std::optional<std::map<std::string, std::string>> objects_;
  std::string objects_only_;
  std::optional<LibraryFacts> library_;
  std::optional<uint32_t> tag_ids_;
  std::string audio_scratch_;
};

// The audio bytes first looked at for an MP3's frame header; the whole scan range is read
// only when they do not settle it. More than the 4 KiB that FileBytes serves from a shared
// 64 KiB window, so that past the head this is one read of its own size.
constexpr size_t MP3_FIRST_LOOK = 8192;

Mp3Rate mp3_of(SongFile& s) {
  try {
    if (!s.bytes().ok()) return {};
    if (auto r = mp3_rate_from_prefix(s.audio(MP3_FIRST_LOOK))) return *r;
    return mp3_rate_from_buffer(s.audio());
  } catch (...) {
    return {};
  }
}

std::optional<int> other_of(SongFile& s) {
  try {
    if (!s.bytes().ok()) return std::nullopt;
    // TagLib has no reader for raw ADTS streams, so .aac files get their bitrate from the
    // ADTS frame headers, read the way MP3 headers are; TagLib still gets a try afterwards
    // for files that only carry the extension.
    if (s.ext() == ".aac")
      if (auto k = adts_kbps_from_buffer(s.audio())) return k;
    // TagLib reports kbit/s already rounded to a whole number.
    return s.library().kbps;
  } catch (...) {
    return std::nullopt;
  }
}

Quality quality_of(SongFile& s, std::string_view ext) {
  if (LOSSLESS.count(std::string(ext))) return {LOSSLESS_KBPS, "lossless"};
  if (ext == ".mp3") {
    Mp3Rate r = mp3_of(s);
    if (r.kbps) return {r.kbps, std::to_string(*r.kbps) + " kbps " + r.mode};
    return {std::nullopt, "unknown"};
  }
  auto k = other_of(s);
  if (k) return {k, std::to_string(*k) + " kbps"};
  return {std::nullopt, "unknown"};
}

SeratoAuto serato_of(SongFile& s) {
  SeratoAuto out;
  try {
    if (!s.bytes().ok()) return out;
    const auto& objects = s.objects("Serato Autotags");
    auto it = objects.find("Serato Autotags");
    if (it != objects.end() && it->second.size() > 2) {
      std::string_view p = it->second;
      p = p.substr(2, p.find('\0', 2) == std::string_view::npos ? std::string_view::npos : p.find('\0', 2) - 2);
      bool ascii = true;
      for (char c : p) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
      auto n = ascii ? number_of(p) : std::nullopt;
      if (n && n->v >= 40 && n->v <= 250) out.bpm = round_fraction(exact_of(*n), 2);
    }
    if (!objects.empty()) {
      auto k = s.text("TKEY");
      if (k && !k->empty()) out.key = first_chars(*k, 6);
    }
  } catch (...) {
  }
  return out;
}

const Regex& stem_bpm_re() {
  static const Regex re(R"(\b(\d{2,3}(?:\.\d)?)\s?bpm\b)");
  return re;
}

// Step 3 of the BPM read: the tag library's key and BPM for formats without our own reader.
void library_tempo(SongFile& s, BpmRead& r, std::optional<Num>& bpm) {
  const LibraryFacts& lib = s.library_tags(kLibKey | kLibTempo);
  if (!lib.opened) return;
  if (lib.key.present) {
    if (!lib.key.text) return;
    std::string k = first_chars(trim(*lib.key.text), 6);
    if (!k.empty()) r.key = k;
  }
  if (lib.bpm.present) {
    if (lib.bpm.number) {
      bpm = Num{static_cast<double>(*lib.bpm.number), Fraction{*lib.bpm.number, 1}};
    } else if (lib.bpm.text) {
      std::string t = trim(*lib.bpm.text);
      size_t end = 0;
      auto cps = to_u32(t);
      while (end < cps.size() && !is_space_cp(cps[end])) ++end;
      if (end > 0) bpm = number_of(from_u32(std::u32string_view(cps).substr(0, end)));
    }
  }
}

BpmRead bpm_of(SongFile& s, std::string_view ext, std::string_view stem_in) {
  BpmRead r;
  std::optional<Num> bpm;
  try {
    if (id3_format(ext)) {
      SeratoAuto sa = serato_of(s);
      if (sa.key) r.key = sa.key;
      if (sa.bpm) {
        r.bpm = sa.bpm;
        r.sbpm = true;
        return r;
      }
      if (s.bytes().ok()) {
        TempoKeyFrames tk = s.tempo_key();
        if (tk.saw_key) r.key = tk.key;
        if (tk.bpm) bpm = number_of(*tk.bpm);
      }
    }
    if (!bpm && ext != ".mp3") library_tempo(s, r, bpm);
  } catch (...) {
  }
  std::string stem = display_utf8(stem_in);
  if (!bpm || bpm->v == 0) {
    if (auto m = stem_bpm_re().search(stem)) {
      bpm = number_of(m->group(stem, 1));
    } else {
      PoolTail pt = pool_tail(stem);
      bpm.reset();
      if (pt.bpm) bpm = number_of(number_text(*pt.bpm));
      if (!r.key && pt.key) r.key = pt.key;
    }
  }
  if (!bpm || !(bpm->v >= 40 && bpm->v <= 250)) return r;
  Fraction f = exact_of(*bpm);
  int64_t whole = div_round_even(f.num, f.den);
  __int128 off = static_cast<__int128>(f.num) - static_cast<__int128>(whole) * f.den;
  if (off < 0) off = -off;
  // Within 0.05 of a whole number, compared exactly: |num/den - whole| <= 1/20.
  if (off * 20 <= f.den) r.bpm = static_cast<double>(whole);
  else r.bpm = round_fraction(f, 1);
  return r;
}

SongMeta meta_of(SongFile& s, std::string_view ext, std::string_view stem_in) {
  SongMeta m;
  try {
    if (id3_format(ext) && s.bytes().ok()) {
      m.artist = s.text("TPE1").value_or("");
      m.album = s.text("TALB").value_or("");
    }
  } catch (...) {
    m = {};
  }
  std::string stem = display_utf8(stem_in);
  if (m.artist.empty()) {
    auto dash = stem.find(" - ");
    if (dash != std::string::npos) m.artist = trim(std::string_view(stem).substr(0, dash));
  }
  m.artist = first_chars(m.artist, 120);
  m.album = first_chars(m.album, 120);
  return m;
}

std::string genre_of(SongFile& s) {
  try {
    if (!s.bytes().ok()) return {};
    const std::string& ext = s.ext();
    if (id3_format(ext)) {
      auto t = s.text("TCON");
      if (t && !t->empty()) return *t;
      if (ext == ".mp3") {
        FileBytes& f = s.bytes();
        if (f.size() < 128) return {};
        std::string v1 = f.read(f.size() - 128, 128);
        if (v1.size() == 128 && v1.compare(0, 3, "TAG") == 0) {
          auto it = ID3V1_GENRES.find(static_cast<uint8_t>(v1[127]));
          if (it != ID3V1_GENRES.end()) return it->second;
        }
        return {};
      }
    }
    const LibraryFacts& lib = s.library_tags(kLibGenre);
    if (lib.genre.text) return trim(*lib.genre.text);
  } catch (...) {
  }
  return {};
}

bool is_letter(char32_t cp) {
  auto c = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LL || c == UTF8PROC_CATEGORY_LT ||
         c == UTF8PROC_CATEGORY_LM || c == UTF8PROC_CATEGORY_LO;
}

// A name with an upper-case letter is kept as written ("EDM", "McCoy"); an all-lower name
// gets a capital on every letter that starts the text or follows a non-letter.
std::string title_unless_cased(std::string_view g) {
  std::u32string cps = to_u32(g);
  for (char32_t cp : cps)
    if (utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_LU) return std::string(g);
  bool prev_letter = false;
  for (char32_t& cp : cps) {
    bool letter = is_letter(cp);
    if (letter && !prev_letter) cp = static_cast<char32_t>(utf8proc_totitle(static_cast<utf8proc_int32_t>(cp)));
    prev_letter = letter;
  }
  return from_u32(cps);
}

// The first read of an MP3 covers a typical tag and the first frames after it (most files
// need no more); an ADTS stream is measured over the 64 KiB after its tag.
constexpr size_t MP3_HEAD = 32768;
constexpr size_t SONG_HEAD = MPEG_SCAN_BYTES + 4096;

}  // namespace

Quality quality(const std::string& path, std::string_view ext, uint64_t /*size*/) {
  SongFile s(path, 10);
  return quality_of(s, ext);
}

Mp3Rate mp3_kbps(const std::string& path, uint64_t /*size*/) {
  SongFile s(path, 10);
  return mp3_of(s);
}

std::optional<int> other_kbps(const std::string& path) {
  SongFile s(path, 10);
  return other_of(s);
}

BpmRead read_bpm(const std::string& path, std::string_view ext, std::string_view stem) {
  SongFile s(path, 10);
  return bpm_of(s, ext, stem);
}

SeratoAuto serato_autotags(const std::string& path) {
  SongFile s(path, 10);
  return serato_of(s);
}

std::map<std::string, std::string> geob_frames(const std::string& path) {
  try {
    SongFile s(path, 10);
    if (!s.bytes().ok()) return {};
    return s.objects();
  } catch (...) {
    return {};
  }
}

std::optional<std::string> id3_text(const std::string& path, std::string_view frame_id) {
  try {
    SongFile s(path, 10);
    if (!s.bytes().ok()) return std::nullopt;
    return s.text(frame_id);
  } catch (...) {
    return std::nullopt;
  }
}

SongMeta song_meta(const std::string& path, std::string_view ext, std::string_view stem) {
  SongFile s(path, 10);
  return meta_of(s, ext, stem);
}

std::string read_genre_raw(const std::string& path) {
  SongFile s(path, 10);
  return genre_of(s);
}

std::string read_genre(const std::string& path) { return normalize_genre(read_genre_raw(path)); }

namespace {

// One open and, for most files, one read: the head serves the tag and the frame headers.
// Lossless and TagLib-only formats need little of the head, so they read less of it.
size_t song_head(std::string_view e) {
  if (e == ".mp3") return MP3_HEAD;
  if (e == ".aac") return SONG_HEAD;
  if (id3_format(e)) return 4096;
  // TagLib's first block: the stream header and, in most files, the tags or the atom list.
  return 16384;
}

// MP3 and ADTS files are read from the front; the others also near their end (a chunk or
// atom after the audio, or an ID3v1 block).
ColdRead song_cold(std::string_view e) {
  return e == ".mp3" || e == ".aac" ? ColdRead::kHead : ColdRead::kHeadAndTail;
}

SongFacts song_facts(SongFile& s, std::string_view ext, std::string_view stem, bool read_genres) {
  SongFacts out;
  out.q = quality_of(s, ext);
  out.b = bpm_of(s, ext, stem);
  out.meta = meta_of(s, ext, stem);
  if (read_genres) out.genre = genre_of(s);
  return out;
}

}  // namespace

SongFacts read_song(const std::string& path, std::string_view ext, std::string_view stem,
                    uint64_t /*size*/, bool read_genres) {
  SongFile s(path, ext, song_head(ext), song_cold(ext));
  return song_facts(s, ext, stem, read_genres);
}

void read_song_soon(const std::string& path, std::string_view ext) { read_cold_soon(path, song_cold(ext)); }

SongFacts read_song(const std::string& path, int fd, const struct stat& st, std::string_view ext,
                    std::string_view stem, bool read_genres) {
  SongFile s(path, ext, fd, st, song_head(ext), song_cold(ext));
  return song_facts(s, ext, stem, read_genres);
}

// ---- names ----

PoolTail pool_tail(std::string_view stem_in) {
  static const Regex brackets(R"([\(\[][^\)\]]*[\)\]])");
  static const Regex tail_re(R"((?:\s+|^)(?:(\d{1,2}[ABab])\s+)?(\d{2,3}(?:\.\d)?)\s*(?:bpm)?\s*$)");
  std::string stem = display_utf8(stem_in);
  auto t = transition_of(stem);
  stem = transition_word_first().replace_all(stem, " ");
  stem = transition_numbers_first().replace_all(stem, " ");
  std::string tail = trim(brackets.replace_all(stem, " "));
  auto m = tail_re.search(tail);
  if (!m || stem.find(" - ") == std::string::npos) {
    if (t) return {std::nullopt, t->first};
    return {};
  }
  std::optional<std::string> key;
  if (m->has(1)) key = upper_ascii(m->group(tail, 1));
  auto n = number_of(m->group(tail, 2));
  if (!n) return {};  // digits outside ASCII: no number to read
  bool ends_bpm = tail.size() >= 3 && lower(tail.substr(tail.size() - 3)) == "bpm";
  if (!key && !ends_bpm && !(n->v >= 60 && n->v <= 200)) return {};
  return {key, n->v};
}

std::string normalize_genre(std::string_view text) {
  static const Regex numeric(R"(^\(?(\d{1,3})\)?\z)");
  static const Regex separator(R"(\s*[;/,|]\s*)");
  static const Regex leading_number(R"(^\(\d+\))");
  static const Regex spaces(R"(\s+)");
  std::string t = trim(display_utf8(text));
  if (auto m = numeric.search(t)) {
    auto n = parse_decimal(m->group(t, 1));
    auto it = n ? ID3V1_GENRES.find(static_cast<int>(n->num)) : ID3V1_GENRES.end();
    t = it == ID3V1_GENRES.end() ? std::string() : it->second;
  }
  if (lower(t) == "n/a") return UNKNOWN_GENRE;
  size_t cut = t.find('\0');
  if (auto m = separator.search(t); m && m->begin < cut) cut = m->begin;
  t = trim(std::string_view(t).substr(0, std::min(cut, t.size())));
  if (auto m = leading_number.search(t)) t = trim(std::string_view(t).substr(m->end));
  if (t.empty()) return UNKNOWN_GENRE;
  std::string k = lower(t);
  for (char& c : k)
    if (c == '_') c = ' ';
  k = spaces.replace_all(k, " ");
  if (auto it = GENRE_ALIASES.find(k); it != GENRE_ALIASES.end()) return it->second;
  std::string g = trim(first_chars(clean_folder_name(t), 40));
  std::string gl = lower(g);
  if (g.empty() || gl == "unknown" || gl == "other" || gl == "none" || gl == "genre" || gl == "n/a")
    return UNKNOWN_GENRE;
  return title_unless_cased(g);
}

}  // namespace ov
