// Reading tempo, key and genre from texts alone: record-pool name tails and genre names.
#include <gtest/gtest.h>

#include "core/common/genres.h"
#include "core/scan/tags.h"

namespace {

TEST(TagsPoolTail, NameTails) {
  struct Case {
    const char* stem;
    std::optional<std::string> key;
    std::optional<double> bpm;
  };
  const Case cases[] = {
      {"Artist - Title 8A 128", "8A", 128},
      {"Artist - Title 8a 128", "8A", 128},
      {"Artist - Title (Clean) 95", std::nullopt, 95},
      {"Artist - Title 45", std::nullopt, std::nullopt},
      {"Title 128", std::nullopt, std::nullopt},
      {"Artist - Title 8A 45", "8A", 45},               // a key vouches for any number
      {"Artist - Title 45 BPM", std::nullopt, 45},      // so does a trailing "bpm"
      {"Artist - Title 45bpm  ", std::nullopt, 45},
      {"Artist - Title 60", std::nullopt, 60},
      {"Artist - Title 200", std::nullopt, 200},
      {"Artist - Title 201", std::nullopt, std::nullopt},
      {"Artist - Title 128.5", std::nullopt, 128.5},
      {"Artist - Title [8A 128]", std::nullopt, std::nullopt},  // bracketed groups are not tails
      {"Artist - Title2023", std::nullopt, std::nullopt},      // the number must stand alone
      {"Artist - Title 1280", std::nullopt, std::nullopt},
      // A transition's numbers are not a tail, but its first BPM answers when nothing else does.
      {"Artist - Song (Transition 95-128)", std::nullopt, 95},
      {"Song Transition 95-128", std::nullopt, 95},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    ov::PoolTail t = ov::pool_tail(c.stem);
    EXPECT_EQ(t.key, c.key);
    EXPECT_EQ(t.bpm, c.bpm);
  }
}

TEST(TagsGenre, NormalizedNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"(17)", "Rock"},
      {"17", "Rock"},
      {" (7) ", "Hip Hop"},
      {"(200)", "Unknown Genre"},
      {"(1)", "Unknown Genre"},
      {"(12)", "Unknown Genre"},  // "Other" is not a genre name
      {"hip-hop/rap", "Hip Hop"},
      {"deep_house", "House"},
      {"drum & bass", "Drum & Bass"},
      {"N/A", "Unknown Genre"},
      {"n/a", "Unknown Genre"},
      {"", "Unknown Genre"},
      {"   ", "Unknown Genre"},
      {"(35)House", "House"},
      {"(35)", "House"},
      {"Hip   Hop", "Hip Hop"},
      {"House; Techno", "House"},
      {"Techno | House", "Techno"},
      {"reggaeton, latin", "Reggaeton"},
      {std::string("Dance\0Pop", 9), "Dance"},
      {"other", "Unknown Genre"},
      {"GENRE", "Unknown Genre"},
      {"none", "Unknown Genre"},
      {"...", "Unknown Genre"},
      {"R&B", "R&B"},
      {"rhythm and blues", "R&B"},
      {"UK Garage", "UK Garage"},
      {"uk garage", "Uk Garage"},
      {"rock'n'roll", "Rock'N'Roll"},
      {"jazz:fusion", "Jazz Fusion"},
      {"\xC3\xA9lectro swing", "\xC3\x89lectro Swing"},
      {"McCoy Tyner", "McCoy Tyner"},
      {std::string(50, 'z'), "Z" + std::string(39, 'z')},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(ov::normalize_genre(in), out);
  }
}

TEST(TagsGenre, Vocabulary) {
  EXPECT_EQ(ov::GENRE_ALIASES.size(), 29u);
  EXPECT_EQ(ov::ID3V1_GENRES.size(), 18u);
  EXPECT_EQ(ov::ID3V1_GENRES.at(7), "Hip Hop");
  EXPECT_STREQ(ov::UNKNOWN_GENRE, "Unknown Genre");
}

}  // namespace
