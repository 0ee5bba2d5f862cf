// The genre vocabulary: display names for common genre texts, the classic ID3v1 genre
// numbers that music files still carry, and the name used when a file has no genre.
#pragma once

#include <map>
#include <string>

namespace ov {

/// Lower-cased genre text -> display genre (29 keys).
extern const std::map<std::string, std::string> GENRE_ALIASES;
/// ID3v1 genre number -> name; only these numbers are known.
extern const std::map<int, std::string> ID3V1_GENRES;
/// Shown when a file has no usable genre.
inline constexpr const char* UNKNOWN_GENRE = "Unknown Genre";

}  // namespace ov
