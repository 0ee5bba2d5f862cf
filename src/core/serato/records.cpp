/*
 * Turns records, text and paths into the byte forms of Serato's library files and back. Record
 * values and text are big-endian throughout. Path functions work on the spelling of a path, and
 * crate_rel and absolute_of are counterparts: one cuts the drive root off, the other puts it back.
 */
#include "core/serato/records.h"

#include <algorithm>
#include <filesystem>

#include "core/common/app.h"
#include "core/common/text.h"

namespace fs = std::filesystem;

namespace ov::serato {

// The cast through uint8_t keeps bytes from 0x80 up from being sign-extended into the higher bits.
uint32_t be32(std::string_view b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

namespace {

void put16(std::string& out, uint32_t unit) {
  out += static_cast<char>((unit >> 8) & 0xFF);
  out += static_cast<char>(unit & 0xFF);
}

}  // namespace

// Purely lexical, so symbolic links are not resolved: "/a/b/../c/" gives "/a/c" even where b is a
// link.
std::string absolute_normal(std::string_view path) {
  std::error_code ec;
  fs::path p(path);
  if (!p.is_absolute()) p = fs::absolute(p, ec);
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}


bool is_container(std::string_view tag) {
  return tag == TAG_OTRK || tag == TAG_OENT || tag == TAG_ADAT;
}

bool is_path_tag(std::string_view tag) {
  return tag == TAG_PFIL || tag == TAG_PTRK || tag == TAG_FIELD2;
}

std::string tlv(std::string_view tag, std::string_view value) {
  std::string out;
  out.reserve(8 + value.size());
  out.append(tag.substr(0, 4));
  // A tag under four bytes is filled with NULs, a longer one was cut above, so the header is eight
  // bytes in either case.
  out.append(4 - std::min<size_t>(4, tag.size()), '\0');
  auto n = static_cast<uint32_t>(value.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>((n >> 16) & 0xFF);
  out += static_cast<char>((n >> 8) & 0xFF);
  out += static_cast<char>(n & 0xFF);
  out.append(value);
  return out;
}

std::vector<Tlv> tlv_iter(std::string_view bytes) {
  std::vector<Tlv> out;
  for_each_tlv(bytes, [&](const Tlv& r) { out.push_back(r); });
  return out;
}

std::string decode_utf16be(std::string_view b) {
  return utf16_units_to_utf8(b, true);  // Serato writes no byte-order mark
}

std::string decode_text(std::string_view b) {
  std::string out = decode_utf16be(b);
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return nfc(out);
}

std::string utf16be(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  for (char32_t cp : to_u32(utf8)) {
    // Code points beyond 16 bits become a surrogate pair: U+1F3B5 leaves 0xF3B5, which splits into
    // D83C DFB5.
    if (cp >= 0x10000) {
      uint32_t v = static_cast<uint32_t>(cp) - 0x10000;
      put16(out, 0xD800 + (v >> 10));
      put16(out, 0xDC00 + (v & 0x3FF));
    } else {
      put16(out, static_cast<uint32_t>(cp));
    }
  }
  return out;
}

std::string encode_text(std::string_view utf8) { return utf16be(nfc(utf8)); }

// "/Volumes/USB/_Serato_" gives "/Volumes/USB", while "/Volumes/USB/old/_Serato_" gives "/".
std::string drive_root(std::string_view home) {
  std::string abs = absolute_normal(home);
  std::string root = drive_root_of(abs);
  // Serato keeps its folder at the very top of a drive; one deeper serves no drive.
  return root != "/" && fs::path(abs).parent_path().string() == root ? root : "/";
}

// "/Volumes/USB/Music/a.mp3" becomes "Music/a.mp3".
std::string crate_rel(std::string_view path) {
  std::string abs = absolute_normal(path);
  std::string root = drive_root_of(abs);
  size_t cut = 0;
  if (root != "/" && abs.rfind(root, 0) == 0) cut = root.size();
  while (cut < abs.size() && abs[cut] == '/') ++cut;
  return abs.substr(cut);
}

std::string absolute_of(std::string_view root, std::string_view stored) {
  while (!stored.empty() && stored.front() == '/') stored.remove_prefix(1);
  std::string r(root);
  // The separator is added only when missing, so the root "/" does not yield a double slash.
  if (r.empty() || r.back() != '/') r += '/';
  return nfc(r + std::string(stored));
}

}  // namespace ov::serato
