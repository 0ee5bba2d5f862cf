// Reading facts from a song without decoding audio: bitrate and quality text, BPM with key
// and the Serato flag, artist and album, the raw genre. Our own readers handle ID3v2 at the
// start of a file and MPEG/ADTS frame headers; TagLib serves the other formats. No reader
// throws: problems give empty answers. Reads are bounded (2,000,000 bytes of tag for text
// frames, 8,000,000 for object frames, 65,536 bytes after the tag for frame headers).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ov {

struct Quality {
  std::optional<int> kbps;  // 9999 for lossless
  std::string text;         // "lossless", "{k} kbps CBR|VBR", "{k} kbps", "unknown"
};
/// Bitrate and quality text of a song.
Quality quality(const std::string& path, std::string_view ext, uint64_t size);

struct Mp3Rate {
  std::optional<int> kbps;
  std::string mode;  // "CBR", "VBR" or "" when unknown
};
/// Bitrate of an MP3 from its first valid frame header (and Xing header).
Mp3Rate mp3_kbps(const std::string& path, uint64_t size);

/// Stream bitrate of a non-MP3 file in kbit/s, or absent.
std::optional<int> other_kbps(const std::string& path);

struct BpmRead {
  std::optional<double> bpm;        // 40..250
  std::optional<std::string> key;   // at most 6 characters
  bool sbpm = false;                // BPM came from Serato Autotags
};
/// BPM, key and Serato flag from tags, then from the file name.
BpmRead read_bpm(const std::string& path, std::string_view ext, std::string_view stem);

struct PoolTail {
  std::optional<std::string> key;
  std::optional<double> bpm;
};
/// Key and BPM from a record-pool style name tail ("Artist - Title 8A 128").
PoolTail pool_tail(std::string_view stem);

struct SeratoAuto {
  std::optional<double> bpm;
  std::optional<std::string> key;
};
/// BPM from the "Serato Autotags" object and the TKEY text of files that have objects.
SeratoAuto serato_autotags(const std::string& path);

/// Every GEOB frame of the file's ID3v2 tag (start of file, or the ID3 chunk of AIFF/WAV):
/// content description -> payload bytes. Later frames with the same description win.
std::map<std::string, std::string> geob_frames(const std::string& path);

/// First text of a text frame of the start-of-file ID3v2 tag, or absent.
std::optional<std::string> id3_text(const std::string& path, std::string_view frame_id);

struct SongMeta {
  std::string artist;  // at most 120 characters
  std::string album;   // at most 120 characters
};
SongMeta song_meta(const std::string& path, std::string_view ext, std::string_view stem);

/// The genre text as stored; empty when none.
std::string read_genre_raw(const std::string& path);
/// normalize_genre(read_genre_raw(path)).
std::string read_genre(const std::string& path);
/// A display genre name, never empty.
std::string normalize_genre(std::string_view text);

/// Everything the scan reads from one file, with as few reads as the limits allow.
/// Answers exactly what quality, read_bpm, song_meta and read_genre_raw would.
struct SongFacts {
  Quality q;
  BpmRead b;
  SongMeta meta;
  std::optional<std::string> genre;  // raw genre; absent when not asked for
};
SongFacts read_song(const std::string& path, std::string_view ext, std::string_view stem,
                    uint64_t size, bool read_genres);
/// Asks the kernel to start reading what read_song reads of a file not in memory (a hint:
/// nothing is read here).
void read_song_soon(const std::string& path, std::string_view ext);
/// The same for `path` already opened read-only as `fd` with status `st`: the descriptor is
/// taken over and closed.
SongFacts read_song(const std::string& path, int fd, const struct stat& st, std::string_view ext,
                    std::string_view stem, bool read_genres);

}  // namespace ov
