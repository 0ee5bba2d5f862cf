/*
 * Finds, reads and writes Serato's markers in song files, whatever container they sit in. For
 * reading, container_of picks the format, read_cue_tags fetches the raw payloads and cues_of
 * parses them; read_cues chains the three, and safe_summary turns their exceptions into text. For
 * writing, write_cues builds a complete changed copy beside the song, reads it back, flushes it
 * and only then renames it over the song. ID3 files are spliced from new tag bytes and ranges of
 * the old file, while MP4 and FLAC are copied whole and then edited through TagLib.
 */
#include "core/common/disk_steps.h"
#include "core/serato/cue_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/tfilestream.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/common/app.h"
#include "core/common/text.h"
#include "core/scan/id3.h"
#include "core/scan/tags_file.h"
#include "core/serato/id3_splice.h"

namespace ov::serato {

namespace {

FaultSeam<CueWriteStep> g_seam;

void step(CueWriteStep s, const std::string& path) { g_seam.step(s, path); }

// The view borrows the vector's memory, so the vector must outlive it.
std::string_view bv_view(const TagLib::ByteVector& v) { return {v.data(), v.size()}; }

// The first value of an MP4 freeform item, whether Serato stored it as text or as bytes.
std::optional<std::string> mp4_value(const TagLib::MP4::Tag* tag, const char* key) {
  if (!tag || !tag->contains(key)) return std::nullopt;
  TagLib::MP4::Item item = tag->item(key);
  TagLib::StringList texts = item.toStringList();
  if (!texts.isEmpty()) return texts.front().to8Bit(true);
  TagLib::ByteVectorList bytes = item.toByteVectorList();
  if (!bytes.isEmpty()) return std::string(bv_view(bytes.front()));
  return std::nullopt;
}

std::optional<std::string> xiph_value(const TagLib::Ogg::XiphComment* x, const char* key) {
  if (!x) return std::nullopt;
  const auto& fields = x->fieldListMap();
  // TagLib keeps Xiph field names in upper case, so the key is raised before the lookup.
  auto it = fields.find(TagLib::String(key).upper());
  if (it == fields.end() || it->second.isEmpty()) return std::nullopt;
  return it->second.front().to8Bit(true);
}

// TagLib opened on a stream of our own so a missing file is an error, not an empty answer.
struct Opened {
  // TagLib's file objects only borrow this stream. Each reader declares Opened first, so it is
  // destroyed last.
  std::unique_ptr<TagLib::FileStream> stream;
  explicit Opened(const std::string& path, bool read_only) {
    // Cleared so that a failed open does not report an error number left by some earlier call.
    errno = 0;
    stream = std::make_unique<TagLib::FileStream>(path.c_str(), read_only);
    if (!stream->isOpen()) throw_errno(errno, path);
  }
};

template <class F>
void require_valid(const F& f, const std::string& path) {
  if (!f.isValid()) throw std::system_error(EINVAL, std::generic_category(), path + ": not a readable song file");
}

std::string ext_lower(const std::string& path) {
  // Only the file name is searched, so a dot in a folder name, as in "/a.b/song", is not taken for
  // an ending.
  size_t slash = path.rfind('/');
  return ext_of(slash == std::string::npos ? path : std::string_view(path).substr(slash + 1));
}

}  // namespace

void set_cue_write_fault_for_test(CueWriteFault hook) { g_seam.set(std::move(hook)); }

// Leading bytes decide before the file ending does, so a misnamed song is still handled by what it
// holds.
Container container_of(const std::string& path) {
  FileBytes f(path, 64);
  if (f.ok()) {
    std::string head = f.read(0, 12);
    std::string_view h = head;
    if (h.starts_with("ID3")) {
      if (auto hdr = parse_id3_header(h)) {
        // A FLAC file may carry an ID3 tag in front. The header takes 10 bytes and its size field
        // counts what follows, so with a size of 2048 the "fLaC" mark is looked for at offset
        // 2058.
        if (f.read(10 + uint64_t{hdr->size}, 4) == "fLaC") return Container::flac;
      }
      return Container::mpeg;
    }
    if (h.starts_with("fLaC")) return Container::flac;
    if (h.starts_with("OggS")) return Container::ogg;
    // The length test comes first because substr throws when its start lies past the end of a
    // short read.
    if (h.size() >= 12 && h.starts_with("FORM") && (h.substr(8, 4) == "AIFF" || h.substr(8, 4) == "AIFC"))
      return Container::aiff;
    if (h.size() >= 12 && h.starts_with("RIFF") && h.substr(8, 4) == "WAVE") return Container::wav;
    if (h.size() >= 8 && h.substr(4, 4) == "ftyp") return Container::mp4;
    // Tests for eleven set bits in a row, the MPEG frame sync: 0xff 0xfb passes since 0xfb & 0xe0
    // is 0xe0, while 0xff 0x5b fails with 0x40.
    if (h.size() >= 2 && static_cast<unsigned char>(h[0]) == 0xff && (static_cast<unsigned char>(h[1]) & 0xe0) == 0xe0)
      return Container::mpeg;
  }
  // Reached when the bytes match nothing or the file could not be read. A missing "a.mp3" thus
  // still answers mpeg, and the open in read_cue_tags reports the error.
  std::string e = ext_lower(path);
  if (e == ".mp3") return Container::mpeg;
  if (e == ".aif" || e == ".aiff") return Container::aiff;
  if (e == ".wav") return Container::wav;
  if (e == ".m4a" || e == ".mp4" || e == ".m4v" || e == ".mov" || e == ".alac") return Container::mp4;
  if (e == ".flac") return Container::flac;
  if (e == ".ogg" || e == ".oga") return Container::ogg;
  return Container::unknown;
}

bool writable(Container c) {
  // Serato ignores what an Ogg file would carry in the wrapped layout; raw ADTS has no tags.
  return c == Container::mpeg || c == Container::aiff || c == Container::wav || c == Container::mp4 ||
         c == Container::flac;
}

// Fetches payloads without parsing them. An empty field means the file has no such tag, while a
// file that cannot be opened or is not valid for its container throws. FLAC and Ogg fill only
// markers2.
CueTags read_cue_tags(const std::string& path, Container c) {
  CueTags out;
  switch (c) {
    case Container::mpeg:
    case Container::aiff:
    case Container::wav: {
      errno = 0;
      FileBytes f(path, 10);
      if (!f.ok()) throw_errno(errno, path);
      auto tag = object_tag(f, ID3_OBJECT_LIMIT);
      if (!tag) return out;
      auto objects = geob_map(tag->body, tag->header.version);
      if (auto it = objects.find(MARKERS2); it != objects.end()) out.markers2 = it->second;
      if (auto it = objects.find(MARKERS_LEGACY); it != objects.end()) out.legacy = it->second;
      return out;
    }
    case Container::mp4: {
      Opened o(path, true);
      TagLib::MP4::File f(o.stream.get(), false);
      require_valid(f, path);
      out.markers2 = mp4_value(f.tag(), MP4_MARKERS2);
      out.legacy = mp4_value(f.tag(), MP4_MARKERS_LEGACY);
      return out;
    }
    case Container::flac: {
      Opened o(path, true);
      TagLib::FLAC::File f(o.stream.get(), TagLib::ID3v2::FrameFactory::instance(), false);
      require_valid(f, path);
      // Passing false keeps TagLib from creating a comment block; a file without one gives a null
      // pointer, which xiph_value accepts.
      const TagLib::Ogg::XiphComment* x = f.hasXiphComment() ? f.xiphComment(false) : nullptr;
      out.markers2 = xiph_value(x, VORBIS_MARKERS2);
      return out;
    }
    case Container::ogg: {
      Opened o(path, true);
      TagLib::Ogg::Vorbis::File f(o.stream.get(), false);
      require_valid(f, path);
      out.markers2 = xiph_value(f.tag(), OGG_MARKERS2);
      return out;
    }
    case Container::unknown:
      return out;
  }
  return out;
}

namespace {
// Answers nullopt when there is no payload to parse, and a set without marks when there is one
// that holds none. Parsers may throw BadMarkers, which callers must expect.
std::optional<CueSet> cues_of(const CueTags& t, Container c) {
  switch (c) {
    case Container::mpeg:
    case Container::aiff:
    case Container::wav: {
      if (t.markers2) {
        CueSet s = parse_geob(*t.markers2);
        // Markers2 wins if it has marks or stands alone; an empty one gives way to the legacy
        // payload, whose cues would otherwise go unseen.
        if (s.has_marks() || !t.legacy) return s;
      }
      if (t.legacy) return parse_markers_legacy(*t.legacy);
      return std::nullopt;
    }
    case Container::mp4:
    case Container::flac:
      if (t.markers2) return parse_wrapped(*t.markers2);
      return std::nullopt;
    case Container::ogg:
      if (t.markers2) return parse_ogg(*t.markers2);
      return std::nullopt;
    case Container::unknown:
      return std::nullopt;
  }
  return std::nullopt;
}

// Stream length in seconds; 0 when TagLib cannot say.
double stream_seconds(const std::string& path) {
  // The length is an extra for the summary, so any failure here becomes 0 rather than costing the
  // caller the cues it has already read.
  try {
    TagLib::FileStream stream(path.c_str(), true);
    if (!stream.isOpen()) return 0;
    TagLib::FileRef ref(&stream, true, TagLib::AudioProperties::Average);
    if (ref.isNull() || !ref.audioProperties()) return 0;
    return ref.audioProperties()->lengthInMilliseconds() / 1000.0;
  } catch (...) {
    return 0;
  }
}
}  // namespace

std::optional<CueSet> read_cues(const std::string& path) {
  Container c = container_of(path);
  return cues_of(read_cue_tags(path, c), c);
}

SafeSummary safe_summary(const std::string& path) {
  SafeSummary out;
  out.summary = summary(std::nullopt);
  std::string type, message;
  try {
    auto set = read_cues(path);
    out.summary = summary(set);
    // Rounds to hundredths: 215.3467 becomes 21534.67, then 21535, then 215.35. Files without
    // marks skip this second opening.
    if (set && set->has_marks()) out.summary["secs"] = std::nearbyint(stream_seconds(path) * 100) / 100;
    return out;
  } catch (const BadMarkers& e) {
    // Leaves unreadable false: the file could be read, and only its markers are malformed. The
    // other two handlers set it.
    type = "BadMarkers";
    message = e.what();
  } catch (const std::system_error& e) {
    type = "OSError";
    message = e.what();
    out.unreadable = true;
  } catch (const std::exception& e) {
    type = "Error";
    message = e.what();
    out.unreadable = true;
  }
  // Reset because the summary may already have been filled in before something threw.
  out.summary = summary(std::nullopt);
  out.error = first_chars(type + ": " + message, 120);
  return out;
}

namespace {

// TagLib's save only answers true or false, so a general I/O error stands in for the cause.
void saved(bool ok, const std::string& path) {
  if (!ok) throw std::system_error(EIO, std::generic_category(), path + ": the tag could not be saved");
}

// Edits the file in place, so write_cues hands it the temporary copy and not the song. ID3 kinds
// end in the throw below, since write_spliced handles them.
void save_tags(const std::string& path, Container c, const CueWrite& w) {
  switch (c) {
    case Container::mp4: {
      TagLib::MP4::File f(path.c_str(), false);
      require_valid(f, path);
      TagLib::MP4::Tag* tag = f.tag();
      if (!tag) throw std::system_error(EINVAL, std::generic_category(), path + ": no MP4 tag");
      tag->setItem(MP4_MARKERS2, TagLib::StringList(TagLib::String(build_wrapped(w.markers2), TagLib::String::Latin1)));
      // The legacy text is decoded as UTF-8 because mp4_value reads it out as UTF-8;
      // check_readback compares the two byte for byte. Without a legacy payload, an existing item
      // stays as it is.
      if (w.legacy) tag->setItem(MP4_MARKERS_LEGACY, TagLib::StringList(TagLib::String(*w.legacy, TagLib::String::UTF8)));
      saved(f.save(), path);
      return;
    }
    case Container::flac: {
      TagLib::FLAC::File f(path.c_str(), TagLib::ID3v2::FrameFactory::instance(), false);
      require_valid(f, path);
      // Creates the comment block if there is none; the last argument replaces earlier values of
      // the field, so xiph_value, which takes the first, finds the new one.
      f.xiphComment(true)->addField(VORBIS_MARKERS2, TagLib::String(build_wrapped(w.markers2), TagLib::String::Latin1), true);
      saved(f.save(), path);
      return;
    }
    case Container::mpeg:
    case Container::aiff:
    case Container::wav:
    case Container::ogg:
    case Container::unknown:
      break;
  }
  throw std::system_error(ENOTSUP, std::generic_category(), path + ": Serato's markers cannot be written into this file");
}

// The copy must carry exactly what was meant: the Markers2 set as written, the legacy
// payload byte for byte, and Serato's own reading order must find the same cue positions.
void check_readback(const std::string& path, Container c, const CueWrite& w) {
  CueTags t = read_cue_tags(path, c);
  // Built and parsed once more so that both sides of the comparison have been through the same
  // encoding, with whatever that drops or normalises.
  CueSet want = parse_body(build_body(w.markers2));
  bool ok = t.markers2.has_value() && (!w.legacy || t.legacy == w.legacy);
  if (ok) {
    try {
      // The legacy payload is withheld on purpose: with it, cues_of could fall back and hide a
      // Markers2 without marks.
      ok = cues_of(CueTags{t.markers2, std::nullopt}, c) == want;
    } catch (const BadMarkers&) {
      ok = false;
    }
  }
  if (!ok) throw BadMarkers("cues did not read back");
}

void copy_file(const std::string& from, const std::string& to, mode_t mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw_errno(errno, from);
  // O_EXCL refuses an existing file, so write_cues has to remove a leftover copy first.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (out < 0) {
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(in);
    throw_errno(e, to);
  }
  std::string buf(1 << 20, '\0');
  // The first error is kept while the code runs on to the closes, so both descriptors are released
  // on a single path.
  int err = 0;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    if ((err = write_all(out, std::string_view(buf.data(), static_cast<size_t>(n))))) break;
  }
  if (!err && ::fchmod(out, mode) != 0) err = errno;
  if (!err && ::fsync(out) != 0) err = errno;
  ::close(in);
  if (::close(out) != 0 && !err) err = errno;
  if (err) throw_errno(err, to);
}

// Writes the song with its ID3 tag replaced into `to`: our own tag bytes and ranges of the
// old file, flushed to the disk.
void write_spliced(const std::string& from, const std::string& to, mode_t mode, Container c, const CueWrite& w) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw_errno(errno, from);
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    int e = errno;
    ::close(in);
    throw_errno(e, from);
  }
  // Reads a range by offset, going on after short reads and interrupts. At the end of the file it
  // returns fewer bytes than asked, so callers check the length. splice_plan uses it to look at
  // the old tag.
  auto read_at = [&](uint64_t off, size_t len) {
    std::string b(len, '\0');
    size_t got = 0;
    while (got < len) {
      ssize_t n = ::pread(in, b.data() + got, len - got, static_cast<off_t>(off + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw_errno(errno, from);
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    b.resize(got);
    return b;
  };
  int out = -1;
  int err = 0;
  try {
    GeobSet geobs = {{MARKERS2, build_geob(w.markers2)}};
    if (w.legacy) geobs.emplace_back(MARKERS_LEGACY, *w.legacy);
    Id3Home home = c == Container::mpeg ? Id3Home::mp3 : c == Container::wav ? Id3Home::wav : Id3Home::aiff;
    // Planned before the output is opened, so a plan that throws leaves no file behind.
    std::vector<Piece> pieces = splice_plan(home, static_cast<uint64_t>(st.st_size), read_at, geobs);
    out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (out < 0) throw_errno(errno, to);
    for (const Piece& p : pieces) {
      // Length 0 marks a piece that brings its own bytes; otherwise it names a range of the old
      // file.
      if (p.length == 0) {
        if ((err = write_all(out, p.bytes))) throw_errno(err, to);
        continue;
      }
      for (uint64_t done = 0; done < p.length;) {
        // Ranges go through memory at most 1 MiB at a time: 2.5 MiB is copied as 1, 1 and 0.5.
        size_t want = static_cast<size_t>(std::min<uint64_t>(p.length - done, 1 << 20));
        std::string b = read_at(p.offset + done, want);
        // The plan rests on the size from fstat, so a short read means the song was cut since
        // then, and the copy is given up.
        if (b.size() != want) throw std::system_error(EIO, std::generic_category(), from + ": the file got shorter");
        if ((err = write_all(out, b))) throw_errno(err, to);
        done += want;
      }
    }
    if (::fchmod(out, mode) != 0 || ::fsync(out) != 0) throw_errno(errno, to);
  } catch (const UnsafeTag& e) {
    ::close(in);
    if (out >= 0) ::close(out);
    throw std::system_error(ENOTSUP, std::generic_category(), from + ": " + e.what() + " cannot be rewritten unchanged");
  } catch (...) {
    ::close(in);
    if (out >= 0) ::close(out);
    throw;
  }
  ::close(in);
  if (::close(out) != 0) throw_errno(errno, to);
}

// TagLib changes MP4 and FLAC copies after copy_file flushed them, so write_cues flushes once more
// through a fresh descriptor.
void sync_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno(errno, path);
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (err) throw_errno(err, path);
}

}  // namespace

// Throws on failure and, up to the rename, leaves the song as it was. An error after the rename,
// from flushing the folder, is reported with the new file already in place.
void write_cues(const std::string& path, const CueWrite& w) {
  Container c = container_of(path);
  if (!writable(c))
    throw std::system_error(ENOTSUP, std::generic_category(), path + ": Serato's markers cannot be written into this file");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_errno(errno, path);
  if (!S_ISREG(st.st_mode)) throw std::system_error(EINVAL, std::generic_category(), path + ": not a file");
  // Kept in the song's own folder so that the rename does not cross file systems.
  const std::string tmp = path + CUE_WRITE_SUFFIX;
  // A copy left by an earlier run that died is ours and never replaced the song.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) throw_errno(errno, tmp);
  const bool id3 = c == Container::mpeg || c == Container::aiff || c == Container::wav;
  step(CueWriteStep::copy, tmp);
  try {
    if (id3) {
      write_spliced(path, tmp, st.st_mode & 07777, c, w);
      step(CueWriteStep::save, tmp);
    } else {
      copy_file(path, tmp, st.st_mode & 07777);
      step(CueWriteStep::save, tmp);
      save_tags(tmp, c, w);
    }
    step(CueWriteStep::readback, tmp);
    // The last check before the song is replaced; a mismatch throws, and the handler below removes
    // the copy.
    check_readback(tmp, c, w);
    // Flushed before the rename, or a crash could leave the song's name on data that never reached
    // the disk.
    sync_file(tmp);
    step(CueWriteStep::rename, tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw_errno(errno, path);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  size_t slash = path.rfind('/');
  // Makes the rename itself durable, since it is a change to the folder and not to the file.
  fsync_folder(slash == std::string::npos ? std::string() : path.substr(0, slash ? slash : 1));
}

}  // namespace ov::serato
