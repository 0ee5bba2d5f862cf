#include <gtest/gtest.h>

#include "core/common/app.h"
#include "core/moves/protect.h"
#include "fixtures/fixtures.h"

using namespace ov;

namespace {
struct Row {
  std::vector<std::string> labels;
  std::string exact_of;
};
}  // namespace

TEST(Protect, SwitchFileIsReadLeniently) {
  auto file = ov_home() / "protect_intros.json";
  std::filesystem::remove(file);
  EXPECT_TRUE(protect::enabled());  // missing
  struct Case {
    const char* body;
    bool on;
  } cases[] = {{"", true}, {"{}", true}, {"[false]", true}, {"garbage", true}, {"{\"on\": false}", false},
               {"{\"on\": 0}", false}, {"{\"on\": null}", false}, {"{\"on\": \"\"}", false}, {"{\"on\": 1}", true},
               {"{\"on\": true}", true}};
  for (auto& c : cases) {
    ovt::write_file(file, c.body);
    EXPECT_EQ(protect::enabled(), c.on) << c.body;
  }
  EXPECT_FALSE(protect::set_enabled(false));
  EXPECT_EQ(ovt::read_file(file), "{\"on\": false}");
  EXPECT_FALSE(protect::enabled());
  protect::set_enabled(true);
  EXPECT_TRUE(protect::enabled());
}

TEST(Protect, Labels) {
  EXPECT_TRUE(protect::is_protected({"edit", "transition"}));
  EXPECT_TRUE(protect::is_protected({"outro"}));
  EXPECT_FALSE(protect::is_protected({"clean", "edit", "acapella", "instrumental"}));
  EXPECT_FALSE(protect::is_protected({}));
}

TEST(Protect, FilterIds) {
  std::vector<Row> files = {
      {{"intro"}, ""},                        // 0 Song (Intro).mp3, kept
      {{"intro"}, "/m/Song (Intro).mp3"},     // 1 its exact copy
      {{}, ""},                               // 2 Song.mp3
      {{"intro"}, "/m/Song.mp3"},             // 3 an intro-named exact copy of Song.mp3
      {{"dirty-intro"}, ""},                  // 4 another intro
      {{"intro"}, "/m/Missing.mp3"},          // 5 kept copy not in the scan
      {{"clean"}, ""},                        // 6 plain
  };
  std::vector<std::string> paths = {"/m/Song (Intro).mp3", "/m/Song (Intro) (2).mp3", "/m/Song.mp3",
                                    "/m/Tune (Intro).mp3", "/m/Other (Dirty Intro).mp3", "/m/Orphan (Intro).mp3",
                                    "/m/Clean.mp3"};
  struct Case {
    std::vector<long long> ids;
    bool on;
    std::vector<long long> allowed, blocked;
  } cases[] = {
      {{4, 0}, true, {}, {0, 4}},               // intros that are not copies: nothing moves
      {{1}, true, {1}, {}},                     // the copy of a kept intro may go
      {{1, 0}, true, {1}, {0}},                 // also beside its kept copy, which is protected itself
      {{3, 2}, true, {2}, {3}},                 // not when the kept plain copy goes too
      {{3}, true, {3}, {}},                     // alone it may
      {{5}, true, {}, {5}},                     // its kept copy is not in the scan
      {{6, 2, 4}, true, {6, 2}, {4}},
      {{4, 0, 5}, false, {4, 0, 5}, {}},        // protection off
  };
  for (auto& c : cases) {
    auto f = protect::filter_ids(c.ids, files, paths, c.on);
    EXPECT_EQ(f.allowed, c.allowed) << ::testing::PrintToString(c.ids);
    EXPECT_EQ(f.blocked, c.blocked) << ::testing::PrintToString(c.ids);
  }
}
