/*
 * Checks the functions that read a song's file name: which labels it earns, which tempo change it
 * names and the folder for that change, the bare title that copies share, and whether it looks
 * like a copy. Most tests are tables of names with the exact result expected, and a failing row
 * prints its stem, so a new rule is usually one new row. The last test has no table of answers: it
 * builds thousands of names and holds the fast versions against the ones that run every pattern.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "core/scan/labels.h"

using namespace ov;
using V = std::vector<std::string>;

TEST(Labels, LabelRule) {
  struct Case {
    const char* stem;
    // Vectors are compared element by element, so a row fixes the order of the labels as well as
    // the set. "Song (Redrum) (Explicit)" must give edit before dirty, and "Song (Original Intro)"
    // must give the joined label alone, with no extra "intro".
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
    // The pair keeps the order written in the name, so 128 to 100 stays a falling change. In the
    // dash and arrow rows the literal is split before "100" because a hex escape takes every hex
    // digit that follows it.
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

// The slower or faster side is never swapped to the front: the first tempo leads, and the word
// after it tells whether the second is higher. Padding to three digits makes folders sort by tempo
// as text, so 098 comes before 128.
TEST(Labels, TransitionFolder) {
  EXPECT_EQ(transition_folder({98, 120}), "098-120 up");
  EXPECT_EQ(transition_folder({128, 100}), "128-100 down");
  EXPECT_EQ(transition_folder({98.5, 120}), "098-120 up");  // 98.5 rounds to even 98
}

TEST(Labels, BaseTitle) {
  struct Case {
    const char* stem;
    // Words keep their order, so "Song - Artist" and "Artist - Song" stay different titles. A
    // trailing 128 is dropped as a tempo while 2020 stays part of the title, and a name made only
    // of label words gives an empty title, which callers must expect. "Edit" stands in its own
    // literal because its E and d would be read as hex digits of the escape before it.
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
  // The bytes FF and FE occur nowhere in valid UTF-8, so this stem cannot be decoded as it stands.
  // The label must still be found and some title must remain.
  std::string stem = "Artist - Song \xFF\xFE (Dirty Intro)";
  EXPECT_EQ(labels_for(stem), V{"dirty-intro"});
  EXPECT_FALSE(base_title(stem).empty());
}

TEST(Labels, QuickFormsEqualEveryPattern) {
  // Patterns whose words a plain-ASCII name lacks are skipped; labels and titles must come
  // out exactly as when every pattern runs. Names are built from parts that hold each
  // pattern's words in several cases and spellings, words that only look like them, and
  // text outside ASCII (the Kelvin sign and the long s match "k" and "s" caselessly).
  const std::vector<std::string> artists = {
      "Ayla Saint", "Beyonc\xC3\xA9-Lee Vega", "ZO\xC3\x8B", "\xEF\xBC\xA4j Wide", "\xE2\x84\xAA" "elvin", "DJ_Snake",
      "\xC5\xBFtrange", "", "MC 2Tone", "Bad\xFF" "Byte"};
  const std::vector<std::string> seps = {" - ", "_-_", " ", "-", " \xE2\x80\x93 "};
  const std::vector<std::string> titles = {
      "Intro", "Introduction", "Outro", "Clean Bandit", "Og Kush", "Transitional", "Edit Me", "Flip Side",
      "Blended", "Quickhitter", "Trance", "Hyped Up", "Instinct", "Vocal Chords", "Radio Star", "Acca Dacca",
      "Copycat", "Sunset Rain", "Caf\xC3\xA9 del Mar", "HQ Sound"};
  const std::vector<std::string> tags = {
      "", "(Dirty Intro)", "[CLEAN]", "{Radio Edit}", "(Intro & Outro)", "(intro/outro)", "(Intro and Outro)",
      "(Acapella)", "a-cappella", "(A Cappella)", "(No_Vocals)", "(Inst)", "(Instrumentals)", "(Re-Edit)",
      "(reedit)", "(Quick Hit)", "(QUICK-HITTER)", "(Original Mix)", "(Extended)", "(Explicit)", "(Dty)",
      "(Cln Intro)", "Intro Clean", "Intro-Dirty", "(Original Intro)", "(Transition 98-120)", "98 to 120 Trans",
      "(TRN 100-128)", "100\xE2\x86\x92" "128 transition", "Tran 90 > 100", "(Hype)", "(Mashup)", "(Bootleg)",
      "(Rmx)", "(Redrum)", "(Club Edit)", "(Short_Edit)", "(Blend)", "(Flip)", "(OG)", "(Extended Mix)",
      "(\xE2\x84\xAA-Edit)", "(Dirty) (Intro)", "(Remix) [Clean] {Intro}", "(unclosed", "INTRO OUTRO"};
  const std::vector<std::string> tails = {"",     " 8A 124", " 128 BPM", " 95",   " copy", " copy 2", " (2)",
                                          " 2",   " v2",     " 320",     " MP3",  " HQ",   " 192kbps", " 12b 90.5",
                                          "\t",   " 60",     " 199 bpm", " 1A 70"};
  std::vector<std::string> stems;
  // The fixed seed repeats the same sequence on each run, so a failure can be reproduced. Unsigned
  // arithmetic wraps by definition, which the generator relies on.
  uint32_t x = 12345;
  auto pick = [&](const std::vector<std::string>& v) -> const std::string& {
    x = x * 1103515245u + 12345u;
    // The low bits of such a generator repeat after very few steps, the lowest one simply
    // alternating, so they are shifted out before the remainder is taken.
    return v[(x >> 8) % v.size()];
  };
  // The lists allow about 38 million combinations, of which this samples 6000. The order of the
  // pick calls inside the sum is left to the compiler, so another compiler may build other stems
  // from the same seed.
  for (int i = 0; i < 6000; ++i)
    stems.push_back(pick(artists) + pick(seps) + pick(titles) + " " + pick(tags) + " " + pick(tags) + pick(tails));
  // Bare tags and titles put each pattern's words at the very start and end of a name, and the
  // empty tag adds the empty stem.
  for (const auto& t : tags) stems.push_back(t);
  for (const auto& t : titles) stems.push_back(t);
  size_t differ = 0;
  for (const auto& s : stems) {
    if (labels_for(s) != labels_by_every_pattern(s) || base_title(s) != base_title_by_every_pattern(s)) {
      // Only the first ten differences are printed, but all are counted, so one broken pattern
      // does not flood the output.
      if (++differ <= 10)
        ADD_FAILURE() << s << ": labels " << testing::PrintToString(labels_for(s)) << " vs "
                      << testing::PrintToString(labels_by_every_pattern(s)) << ", title \"" << base_title(s)
                      << "\" vs \"" << base_title_by_every_pattern(s) << "\"";
    }
  }
  EXPECT_EQ(differ, 0u);
}
