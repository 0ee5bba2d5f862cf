/*
 * Asks TagLib for a song's bitrate and its key, BPM and genre, through a stream that answers
 * TagLib's many small reads from memory where it can. Each library_facts call builds a
 * BlockStream, either on a file it opens or on a descriptor and bytes borrowed from a FileBytes,
 * and hands it to facts_of. That lets TagLib detect the format, then picks one lookup by the type
 * of the opened file, so a name is searched only in that format's own tag. Failures end as absent
 * values: an unopened stream or a rejected file leaves `opened` false, and exceptions stop at this
 * boundary.
 */
#include "core/scan/tags_taglib.h"

#include <taglib/aifffile.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tfilestream.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tpropertymap.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/scan/id3.h"

namespace ov {

// A failed open leaves fd_ at -1, and a failed fstat leaves size_ at 0; either way readBlock gives
// empty answers.
BlockStream::BlockStream(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = st.st_size;
}

// Borrows both the descriptor and `have`, so their owner must outlive this stream; own_fd_ = false
// keeps the destructor from closing what the caller still uses.
BlockStream::BlockStream(const std::string& path, int fd, long size, const FileBytes* have)
    : path_(path), have_(have), fd_(fd), own_fd_(false), size_(size) {}

BlockStream::~BlockStream() {
  if (fd_ >= 0 && own_fd_) ::close(fd_);
}

// Moving past the end is allowed and readBlock then returns nothing. From the end the offset is
// added to size_: -128 in a 1000-byte file gives 872.
void BlockStream::seek(long offset, Position p) {
  long base = p == Beginning ? 0 : p == Current ? pos_ : size_;
  if (base + offset >= 0) pos_ = base + offset;  // before the start fails and moves nothing
}

// Serves a read from the caller's bytes, the block or the file, in that order. Example in a
// 40,000-byte file: a first read of 10 bytes fills the block with 0 to 16383; a read of 20,000 at
// 10 then copies 16,374 bytes from it, and the 3,626 left, being under kBlock, refill the block at
// 16384.
TagLib::ByteVector BlockStream::readBlock(unsigned long length) {
  if (!isOpen() || length == 0 || pos_ >= size_) return TagLib::ByteVector();
  // The check above keeps pos_ below size_, so the subtraction cannot go negative before the
  // unsigned cast.
  unsigned long want = std::min<unsigned long>(length, static_cast<unsigned long>(size_ - pos_));
  if (have_) {
    // Taken only when the whole answer is held; a partial hit goes on to the loop below.
    if (auto v = have_->cached(static_cast<uint64_t>(pos_), want); v && v->size() == want) {
      pos_ += static_cast<long>(want);
      return TagLib::ByteVector(v->data(), static_cast<unsigned int>(want));
    }
  }
  TagLib::ByteVector out(static_cast<unsigned int>(want), 0);
  unsigned long got = 0;
  while (got < want) {
    long at = pos_ + static_cast<long>(got);
    if (at >= block_at_ && at < block_at_ + static_cast<long>(block_len_)) {
      // From the block.
      size_t from = static_cast<size_t>(at - block_at_);
      size_t n = std::min<size_t>(block_len_ - from, want - got);
      std::memcpy(out.data() + got, block_.data() + from, n);
      got += n;
    } else if (want - got >= kBlock) {
      // A large read goes straight into the answer.
      ssize_t n = read_at(out.data() + got, want - got, at);
      // An error or an early end of file stops the loop, and the answer keeps what came before it.
      if (n <= 0) break;
      got += static_cast<unsigned long>(n);
    } else {
      ssize_t n = read_at(block_.data(), kBlock, at);
      if (n <= 0) break;
      // Nothing is copied here: the next turn of the loop finds `at` inside the refilled block.
      block_at_ = at;
      block_len_ = static_cast<size_t>(n);
    }
  }
  // Cuts off the zero filling that no read reached, so TagLib sees a short block and not invented
  // bytes.
  out.resize(static_cast<unsigned int>(got));
  pos_ += static_cast<long>(got);
  return out;
}

// pread leaves the descriptor's own offset alone, so a shared descriptor is not disturbed. It may
// return fewer bytes than asked; readBlock's loop makes up the rest.
ssize_t BlockStream::read_at(char* to, size_t n, long at) {
  for (;;) {
    ssize_t r = ::pread(fd_, to, n, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

namespace {


// The tag names, in the order they are tried. How each format exposes them:
//  - MP4 (m4a, mp4, m4v, mov, alac): item keys as stored, case-sensitive. Only the freeform
//    "----:com.apple.iTunes:initialkey", the integer atom "tmpo" and "\251gen" (the (c)gen atom)
//    occur in practice; a freeform value is text or raw bytes read as UTF-8.
//  - Vorbis comments (FLAC, Ogg): field names compare without case, and TagLib keeps them upper
//    case, so every name is looked up upper-cased ("initialkey" finds INITIALKEY, "bpm" BPM).
//  - ID3v2 inside AIFF and WAV chunks (and MPEG data under another extension): frame ids, so
//    TKEY, TBPM and TCON; the first frame's first text value.
//  - Any other format TagLib opens: its unified property names INITIALKEY, BPM and GENRE.
constexpr std::array<const char*, 4> KEY_NAMES = {"----:com.apple.iTunes:initialkey", "initialkey",
                                                  "INITIALKEY", "TKEY"};
constexpr std::array<const char*, 4> BPM_NAMES = {"tmpo", "BPM", "bpm", "TBPM"};
constexpr std::array<const char*, 4> GENRE_NAMES = {"\xC2\xA9gen", "genre", "GENRE", "TCON"};

std::string utf8(const TagLib::String& s) { return s.to8Bit(true); }

template <size_t N>
LibraryValue from_mp4(const TagLib::MP4::Tag* tag, const std::array<const char*, N>& names) {
  LibraryValue v;
  if (!tag) return v;
  const auto& items = tag->itemMap();
  for (const char* n : names) {
    auto it = items.find(TagLib::String(n, TagLib::String::UTF8));
    // The first name found decides, even when its item yields no value; later names are tried only
    // when this one is absent.
    if (it == items.end()) continue;
    v.present = true;
    const TagLib::MP4::Item& item = it->second;
    if (!item.toStringList().isEmpty()) v.text = utf8(item.toStringList().front());
    else if (!item.toByteVectorList().isEmpty()) {
      const auto& b = item.toByteVectorList().front();
      // 3 is the ID3v2 encoding number for UTF-8.
      v.text = decode_id3_text(3, std::string_view(b.data(), b.size()));
    } else if (std::string_view(n) == "tmpo") v.number = item.toInt();
    return v;
  }
  return v;
}

template <size_t N>
LibraryValue from_xiph(const TagLib::Ogg::XiphComment* tag, const std::array<const char*, N>& names) {
  LibraryValue v;
  if (!tag) return v;
  const auto& fields = tag->fieldListMap();
  for (const char* n : names) {
    // After upper-casing, "bpm" and "BPM" are the same lookup, so the second changes nothing.
    auto it = fields.find(TagLib::String(n, TagLib::String::UTF8).upper());
    if (it == fields.end()) continue;
    v.present = true;
    if (!it->second.isEmpty()) v.text = utf8(it->second.front());
    return v;
  }
  return v;
}

template <size_t N>
LibraryValue from_id3(const TagLib::ID3v2::Tag* tag, const std::array<const char*, N>& names) {
  LibraryValue v;
  if (!tag) return v;
  const auto& frames = tag->frameListMap();
  for (const char* n : names) {
    auto it = frames.find(TagLib::ByteVector(n));
    // Unlike the other lookups, an empty frame list counts as absent and the next name is tried.
    if (it == frames.end() || it->second.isEmpty()) continue;
    v.present = true;
    const TagLib::ID3v2::Frame* f = it->second.front();
    if (auto* t = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(f)) {
      auto list = t->fieldList();
      if (!list.isEmpty()) v.text = utf8(list.front());
    } else {
      v.text = utf8(f->toString());
    }
    return v;
  }
  return v;
}

LibraryValue from_properties(const TagLib::PropertyMap& props, const char* name) {
  LibraryValue v;
  auto it = props.find(name);
  if (it == props.end()) return v;
  v.present = true;
  if (!it->second.isEmpty()) v.text = utf8(it->second.front());
  return v;
}

}  // namespace

namespace {

// The FileRef does not own the stream, so the caller keeps it alive for the whole call.
LibraryFacts facts_of(BlockStream& stream) {
  LibraryFacts out;
  try {
    if (!stream.isOpen()) return out;
    TagLib::FileRef ref(&stream, true, TagLib::AudioProperties::Average);
    TagLib::File* file = ref.file();
    if (ref.isNull() || !file || !file->isValid()) return out;
    out.opened = true;
    // Set before any tag is read, so the bitrate survives an exception in the lookups below.
    if (auto* ap = file->audioProperties(); ap && ap->bitrate() > 0) out.kbps = ap->bitrate();

    if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file)) {
      const TagLib::MP4::Tag* t = mp4->tag();
      out.key = from_mp4(t, KEY_NAMES);
      out.bpm = from_mp4(t, BPM_NAMES);
      out.genre = from_mp4(t, GENRE_NAMES);
      return out;
    }
    const TagLib::Ogg::XiphComment* xiph = nullptr;
    // false means no comment block is created; a FLAC file without one gives null.
    if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file)) xiph = flac->xiphComment(false);
    else xiph = dynamic_cast<const TagLib::Ogg::XiphComment*>(file->tag());
    // The second test keeps a FLAC file without comments here, with three absent values, instead
    // of letting it reach the property lookup.
    if (xiph || dynamic_cast<TagLib::FLAC::File*>(file)) {
      out.key = from_xiph(xiph, KEY_NAMES);
      out.bpm = from_xiph(xiph, BPM_NAMES);
      out.genre = from_xiph(xiph, GENRE_NAMES);
      return out;
    }
    const TagLib::ID3v2::Tag* id3 = nullptr;
    // Stays true for these formats even without a tag: id3 is then null and from_id3 reports all
    // three absent.
    bool id3_format = true;
    if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) {
      if (aiff->hasID3v2Tag()) id3 = aiff->tag();
    } else if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) {
      if (wav->hasID3v2Tag()) id3 = wav->ID3v2Tag();
    } else if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file)) {
      if (mpeg->hasID3v2Tag()) id3 = mpeg->ID3v2Tag();
    } else {
      id3_format = false;
    }
    if (id3_format) {
      out.key = from_id3(id3, KEY_NAMES);
      out.bpm = from_id3(id3, BPM_NAMES);
      out.genre = from_id3(id3, GENRE_NAMES);
      return out;
    }
    TagLib::PropertyMap props = file->properties();
    out.key = from_properties(props, "INITIALKEY");
    out.bpm = from_properties(props, "BPM");
    out.genre = from_properties(props, "GENRE");
  } catch (...) {
    // A library failure leaves what was found so far.
  }
  return out;
}

}  // namespace

LibraryFacts library_facts(const std::string& path) {
  try {
    BlockStream stream(path);
    return facts_of(stream);
  } catch (...) {
    return {};
  }
}

// If `bytes` is not ok, its descriptor is -1 and the result is the unopened default.
LibraryFacts library_facts(const std::string& path, const FileBytes& bytes) {
  try {
    BlockStream stream(path, bytes.fd(), static_cast<long>(bytes.size()), &bytes);
    return facts_of(stream);
  } catch (...) {
    return {};
  }
}

}  // namespace ov
