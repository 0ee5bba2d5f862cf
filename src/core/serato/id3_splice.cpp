/*
 * Builds the bytes and the copy plan for a song whose ID3 tag gets new object frames, without
 * writing any file itself. splice_plan finds the old tag through the caller's read function, hands
 * it to splice_geobs and sets the returned tag among ranges of the old file. The caller gets the
 * new file by joining the pieces in order. A tag that cannot be carried over exactly ends in
 * UnsafeTag before any plan is returned, so an exception means there is nothing to apply.
 */
#include "core/serato/id3_splice.h"

#include <algorithm>
#include <optional>

#include "core/scan/id3.h"

namespace ov::serato {

namespace {

// Room left in a tag that has to grow, so the next cue change fits without moving the audio.
constexpr size_t GROW_PADDING = 2048;
// Largest tag body a synchsafe size can state.
constexpr size_t MAX_TAG_BODY = (1u << 28) - 1;

// Seven bits go into each byte, lowest group last: 470 is 3 * 128 + 86 and becomes 00 00 03 56.
// Bits above the 28th are dropped, so an oversized frame gets a wrong length here, but the
// MAX_TAG_BODY check in splice_geobs then rejects the whole tag.
std::string synchsafe(uint32_t n) {
  std::string s(4, '\0');
  for (int i = 3; i >= 0; --i, n >>= 7) s[static_cast<size_t>(i)] = static_cast<char>(n & 0x7f);
  return s;
}
std::string be32(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}
std::string le32(uint32_t n) {
  return {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
}
uint32_t get_be32(std::string_view b) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}
uint32_t get_le32(std::string_view b) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[i])); };
  return u(3) << 24 | u(2) << 16 | u(1) << 8 | u(0);
}

// The length counts the body without the ten header bytes, and its coding depends on the version:
// 200 is stored as 00 00 01 48 in a 2.4 tag and as 00 00 00 C8 in a 2.3 tag.
std::string geob_frame(int version, const std::string& description, const std::string& payload) {
  std::string body(1, '\0');  // Latin-1
  body += "application/octet-stream";
  body += '\0';
  body += '\0';  // no file name
  body += description;
  body += '\0';
  body += payload;
  uint32_t n = static_cast<uint32_t>(body.size());
  return "GEOB" + (version == 4 ? synchsafe(n) : be32(n)) + std::string(2, '\0') + body;
}

}  // namespace

std::string splice_geobs(std::string_view old_tag, const GeobSet& geobs) {
  int version = 4;
  std::string_view body;
  if (!old_tag.empty()) {
    auto h = parse_id3_header(old_tag);
    if (!h) throw UnsafeTag("not an ID3v2 tag");
    version = h->version;
    if (version != 3 && version != 4) throw UnsafeTag("an ID3v2." + std::to_string(version) + " tag");
    uint8_t flags = static_cast<uint8_t>(old_tag[5]);
    if (flags & 0x80) throw UnsafeTag("an unsynchronised ID3 tag");
    if (flags & 0x40) throw UnsafeTag("an ID3 tag with an extended header");
    if (flags & 0x10) throw UnsafeTag("an ID3 tag with a footer");
    // The header's size leaves out its own ten bytes. A shorter buffer means the file ended inside
    // the tag.
    if (old_tag.size() < 10 + uint64_t{h->size}) throw UnsafeTag("a cut-off ID3 tag");
    body = old_tag.substr(10, h->size);
  }
  std::string frames;
  bool placed = false;
  // Puts in the whole set at once, in the order of geobs. Further old frames that match are then
  // simply left out, so each description is written once however often the old tag held it.
  auto add_new = [&] {
    for (const auto& [description, payload] : geobs) frames += geob_frame(version, description, payload);
    placed = true;
  };
  size_t end = 0;
  for (const Id3Frame& f : parse_id3_frames(body, version)) {
    // Stepping back to the frame header relies on the parser returning views into body, not
    // copies.
    const char* start = f.body.data() - 10;
    std::string_view raw(start, 10 + f.body.size());
    end = static_cast<size_t>(f.body.data() - body.data()) + f.body.size();
    std::string_view size_bytes = raw.substr(4, 4);
    // A frame shorter than its header declares would be copied with a length that swallows the
    // bytes after it.
    uint32_t declared = version == 4 ? synchsafe32(size_bytes) : get_be32(size_bytes);
    if (declared != f.body.size()) throw UnsafeTag("an ID3 tag with a frame cut off");
    if (f.id == "GEOB") {
      auto g = parse_geob(f.body);
      // Readers stop at an object frame they cannot read: a new frame after it would be lost.
      if (!g) throw UnsafeTag("an ID3 tag with a damaged object frame");
      bool replaced = g && std::any_of(geobs.begin(), geobs.end(), [&](const auto& r) { return r.first == g->description; });
      if (replaced) {
        if (!placed) add_new();
        continue;
      }
    }
    frames += raw;
  }
  // What follows the last frame must be padding: anything else would be lost.
  if (body.substr(end).find_first_not_of('\0') != std::string_view::npos)
    throw UnsafeTag("an ID3 tag with bytes the frame walk cannot place");
  if (!placed) add_new();
  // A 4096-byte body with 3000 bytes of frames stays at 4096; with 5000 it grows to 7048. An empty
  // body counts as not fitting and gets the padding too.
  size_t size = frames.size() <= body.size() && !body.empty() ? body.size() : frames.size() + GROW_PADDING;
  if (size > MAX_TAG_BODY) throw UnsafeTag("an ID3 tag too large to rewrite");
  frames.resize(size, '\0');
  std::string head = "ID3";
  head += static_cast<char>(version);
  head += '\0';
  head += old_tag.empty() ? '\0' : static_cast<char>(old_tag[5]);
  return head + synchsafe(static_cast<uint32_t>(size)) + frames;
}

std::vector<Piece> splice_plan(Id3Home home, uint64_t size, const ReadAt& read, const GeobSet& geobs) {
  std::vector<Piece> out;
  if (home == Id3Home::mp3) {
    std::string head = read(0, 10);
    std::string old_tag;
    // The first ten bytes give the length for the second read. Without a header old_tag stays
    // empty, so a new tag goes in front and the whole file follows it.
    if (auto h = parse_id3_header(head)) old_tag = read(0, 10 + size_t{h->size});
    out.push_back({splice_geobs(old_tag, geobs), 0, 0});
    // A piece of length 0 stands for literal bytes, so no range is added when nothing follows the
    // tag.
    if (size > old_tag.size()) out.push_back({{}, old_tag.size(), size - old_tag.size()});
    return out;
  }
  const bool wav = home == Id3Home::wav;
  std::string head = read(0, 12);
  if (head.size() < 12 || head.compare(0, 4, wav ? "RIFF" : "FORM") != 0)
    throw std::runtime_error(wav ? "not a RIFF file" : "not an AIFF file");
  // RIFF stores its lengths little-endian, FORM big-endian; the chunk layout is otherwise the
  // same.
  auto len_of = [&](std::string_view b) { return wav ? get_le32(b) : get_be32(b); };
  auto len_text = [&](uint32_t n) { return wav ? le32(n) : be32(n); };
  uint64_t outer_end = std::min<uint64_t>(size, 8 + uint64_t{len_of(std::string_view(head).substr(4, 4))});
  // Walk the chunks; keep every one but the ID3 chunk as a range of the old file.
  struct Range {
    uint64_t at, len;
  };
  std::vector<Range> keep;
  std::optional<Range> id3;
  uint64_t at = 12;
  while (at + 8 <= outer_end) {
    std::string ch = read(at, 8);
    if (ch.size() < 8) break;
    uint64_t len = len_of(std::string_view(ch).substr(4, 4));
    // Chunks start at even offsets, and the pad byte is not part of the stored length: a length of
    // 5 takes 8 + 5 + 1 = 14 bytes. The check below leaves the pad out, so a last chunk without
    // one is still accepted.
    uint64_t total = 8 + len + (len & 1);
    if (at + 8 + len > size) throw std::runtime_error("a chunk runs past the end of the file");
    std::string id = ch.substr(0, 4);
    bool is_id3 = id == "ID3 " || id == "id3 ";
    if (is_id3 && id3) throw UnsafeTag("two ID3 chunks");
    if (is_id3) id3 = Range{at, total};
    else keep.push_back({at, std::min(total, size - at)});
    at += total;
  }
  std::string old_tag = id3 ? read(id3->at + 8, static_cast<size_t>(len_of(std::string_view(read(id3->at + 4, 4))))) : "";
  std::string tag = splice_geobs(old_tag, geobs);
  std::string chunk = (wav ? "id3 " : "ID3 ") + len_text(static_cast<uint32_t>(tag.size())) + tag;
  if (tag.size() & 1) chunk += '\0';
  if (id3) chunk.replace(0, 4, read(id3->at, 4));  // the chunk keeps its own name
  // The outer length covers everything after its own eight-byte header, so the sum starts with the
  // form type and includes pad bytes.
  uint64_t total = 4;  // the form type
  for (const Range& r : keep) total += r.len;
  total += chunk.size();
  if (total > UINT32_MAX) throw UnsafeTag("the file would be too large for its format");
  out.push_back({head.substr(0, 4) + len_text(static_cast<uint32_t>(total)) + head.substr(8, 4), 0, 0});
  bool placed = false;
  for (const Range& r : keep) {
    // The new chunk goes in before the first kept chunk that lay behind the old one. If there is
    // none, or there was no ID3 chunk, it is added after the loop.
    if (id3 && !placed && r.at > id3->at) {
      out.push_back({chunk, 0, 0});
      placed = true;
    }
    out.push_back({{}, r.at, r.len});
  }
  if (!placed) out.push_back({chunk, 0, 0});
  // Bytes after the outer form (some writers leave them) stay where they were.
  if (size > at && at >= outer_end) out.push_back({{}, at, size - at});
  return out;
}

}  // namespace ov::serato
