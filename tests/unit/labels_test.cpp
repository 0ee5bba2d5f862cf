#include <gtest/gtest.h>

#include "core/scan/labels.h"

using namespace ov;
using V = std::vector<std::string>;

TEST(Labels, LabelRule) {
  struct Case {
    const char* stem;
    V labels;
  } cases[] = {
      {"Song (Dirty Intro)", {"dirty-intro"}},
      {"Artist - Song (Clean Intro)", {"clean-intro"}},
      {"Song (Intro) (Outro)", {"intro", "outro"}},
      {"Song (Intro & Outro)", {"intro-outro"}},
      {"Song (Intro-Outro) Clean", {"intro-outro", "clean"}},
      {"Song (Original Intro)", {"original-intro"}},
      {"Song (Transition 98-120)", {"transition"}},
      {"Artist - Song 98-120 Transition", {"transition"}},
      {"Artist - Song (Transition 128-128)", {"edit"}},  // equal numbers: no transition
      {"Song (Acapella)", {"acapella"}},
      {"Song (A Cappella)", {"acapella"}},
      {"Song (Instrumental)", {"instrumental"}},
      {"Song (No Vocals)", {"instrumental"}},
      {"Song (Redrum) (Explicit)", {"edit", "dirty"}},
      {"Song (Radio Edit)", {"edit", "clean"}},
      {"Song (Extended Mix)", {"original"}},
      {"Introduction", {}},
      {"Plain Song", {}},
      {"SONG (DTY INTRO)", {"dirty-intro"}},
  };
  for (auto& c : cases) EXPECT_EQ(labels_for(c.stem), c.labels) << c.stem;
}

TEST(Labels, TransitionOf) {
  struct Case {
    const char* stem;
    std::optional<std::pair<double, double>> t;
  } cases[] = {
      {"Transition 98-120", std::make_pair(98.0, 120.0)},
      {"Trans: (98 > 120)", std::make_pair(98.0, 120.0)},
      {"98-120 BPM Transition", std::make_pair(98.0, 120.0)},
      {"Song 98.5 to 120 trn", std::make_pair(98.5, 120.0)},
      {"Song Transition 128\xE2\x80\x93" "100", std::make_pair(128.0, 100.0)},  // en dash
      {"Song Transition 128\xE2\x86\x92" "100", std::make_pair(128.0, 100.0)},  // arrow
      {"Transition 128-128", std::nullopt},
      {"Transition 50-120", std::nullopt},        // out of range
      {"Transition 98-1200", std::nullopt},       // a number runs on
      {"1.98-120 Transition", std::nullopt},      // lookbehind refuses a digit or dot
      {"Transition 90-95 and Transition 98-120", std::make_pair(90.0, 95.0)},
      {"Song", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(transition_of(c.stem), c.t) << c.stem;
}

TEST(Labels, TransitionFolder) {
  EXPECT_EQ(transition_folder({98, 120}), "098-120 up");
  EXPECT_EQ(transition_folder({128, 100}), "128-100 down");
  EXPECT_EQ(transition_folder({98.5, 120}), "098-120 up");  // 98.5 rounds to even 98
}

TEST(Labels, BaseTitle) {
  struct Case {
    const char* stem;
    const char* title;
  } cases[] = {
      {"Artist - Song (Dirty Intro) 8A 128", "artist song"},
      {"Artist - Song (Clean)", "artist song"},
      {"Song - Artist", "song artist"},
      {"Artist - Song 128", "artist song"},
      {"Artist - Song 2020", "artist song 2020"},
      {"Artist - Song copy", "artist song"},
      {"Artist - Song copy 2", "artist song"},
      {"Artist - Song 128 bpm", "artist song"},
      {"Clean Intro", ""},
      {"Beyonc\xC3\xA9 - Halo", "beyonce halo"},
      {"Beyonce\xCC\x81 - Halo", "beyonce halo"},  // NFD accent
      {"Artist_-_Song [320] {HQ}", "artist song"},
      {"Artist - Song 98-120 Transition", "artist song"},
      {"Artist - Song (Intro) v2 mp3", "artist song"},
      {"Artist - Song\xC2\xA0\xC2\xA0" "Edit", "artist song"},
  };
  for (auto& c : cases) EXPECT_EQ(base_title(c.stem), c.title) << c.stem;
}

TEST(Labels, Copyish) {
  EXPECT_TRUE(copyish("Song copy"));
  EXPECT_TRUE(copyish("Song (1)"));
  EXPECT_TRUE(copyish("Song 2"));
  EXPECT_FALSE(copyish("Song"));
  EXPECT_FALSE(copyish("Song 12"));
  EXPECT_FALSE(copyish("Copyright Song"));
}

TEST(Labels, InvalidUtf8NamesDoNotBreakPatterns) {
  std::string stem = "Artist - Song \xFF\xFE (Dirty Intro)";
  EXPECT_EQ(labels_for(stem), V{"dirty-intro"});
  EXPECT_FALSE(base_title(stem).empty());
}
