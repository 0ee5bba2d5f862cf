// Serato's record format: every library file (database V2, crates, smart crates, history
// sessions) is a sequence of tag-length-value records, some of whose values are themselves
// record sequences, with UTF-16 big-endian text. Reading never copies a record and keeps its
// raw bytes, so a writer can pass every record it does not change through byte for byte.
// Stored paths are relative to the root of the drive that holds the _Serato_ folder.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ov::serato {

/// The one error of a damaged Serato file (a record running past the end, stray bytes).
/// Readers skip or report such a file as a whole; it is never rewritten.
struct DamagedFile : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Tags whose value is a nested record sequence.
inline constexpr std::string_view TAG_OTRK{"otrk", 4};
inline constexpr std::string_view TAG_OENT{"oent", 4};
inline constexpr std::string_view TAG_ADAT{"adat", 4};
/// Tags whose value is a stored path; the history field 2 is the tag 00 00 00 02.
inline constexpr std::string_view TAG_PFIL{"pfil", 4};
inline constexpr std::string_view TAG_PTRK{"ptrk", 4};
inline constexpr std::string_view TAG_FIELD2{"\0\0\0\2", 4};

bool is_container(std::string_view tag);
bool is_path_tag(std::string_view tag);

/// One record as read: views into the caller's buffer, which must outlive them.
struct Tlv {
  std::string_view tag;    // four bytes
  std::string_view value;  // `length` bytes
  std::string_view raw;    // header and value, exactly as stored
};

/// The bytes of one record. REQUIRES: tag is four bytes, value shorter than 4 GiB.
std::string tlv(std::string_view tag, std::string_view value);

/// The records of a sequence, in order. An empty sequence has none. Throws DamagedFile
/// ("bad crate") when a value runs past the end or 1 to 7 stray bytes follow the last record.
std::vector<Tlv> tlv_iter(std::string_view bytes);

/// The big-endian 32-bit number at `at`. REQUIRES: at + 4 <= b.size().
uint32_t be32(std::string_view b, size_t at);

/// Calls `fn(record)` for each record of a sequence, in order, with the same checks as
/// `tlv_iter`, without a list: a database holds tens of thousands of records of a few
/// fields each. A damaged sequence throws after the records before the damage were visited,
/// so a caller builds into its own result and lets the throw discard it.
template <class Fn>
void for_each_tlv(std::string_view bytes, Fn&& fn) {
  size_t pos = 0;
  while (bytes.size() - pos >= 8) {
    uint32_t len = be32(bytes, pos + 4);
    // Compared as a remainder, never as pos + len, so a huge length cannot wrap.
    if (len > bytes.size() - pos - 8) throw DamagedFile("bad crate");
    fn(Tlv{bytes.substr(pos, 4), bytes.substr(pos + 8, len), bytes.substr(pos, 8 + size_t(len))});
    pos += 8 + size_t(len);
  }
  if (pos != bytes.size()) throw DamagedFile("bad crate");
}

/// UTF-16 big-endian to UTF-8, code units that do not decode (a lone surrogate, an odd last
/// byte) skipped; nothing else changed.
std::string decode_utf16be(std::string_view utf16be);
/// UTF-16 big-endian text to UTF-8: undecodable code units (a lone surrogate, an odd last
/// byte) are skipped, trailing U+0000 removed, the result in NFC. No byte-order mark is
/// interpreted: Serato writes none.
std::string decode_text(std::string_view utf16be);
/// UTF-8 text in NFC, encoded as UTF-16 big-endian without byte-order mark or terminator.
std::string encode_text(std::string_view utf8);
/// UTF-16 big-endian of `utf8` exactly as given (no normalisation).
std::string utf16be(std::string_view utf8);

/// The drive root of a _Serato_ folder: its parent when that parent is a drive root
/// (drive_root_of: /Volumes/<name>, /media/<user>/<name>, /run/media/<user>/<name>), else "/".
std::string drive_root(std::string_view home);
/// The stored form of a file path: absolute, with its drive root (drive_root_of) and the
/// separators after it cut off (on the system drive: the absolute path without its leading "/").
std::string crate_rel(std::string_view path);
/// The absolute NFC form of a stored path under a drive root (a leading "/" is ignored).
std::string absolute_of(std::string_view root, std::string_view stored);

/// Absolute and lexically normal, without a trailing separator ("/" stays "/").
std::string absolute_normal(std::string_view path);

}  // namespace ov::serato
