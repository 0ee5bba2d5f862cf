// The bar, the smoothed time left and the learned time-left estimate, with an injected clock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/scan/progress.h"
#include "fixtures/fixtures.h"

using namespace ov;

namespace {
// A fresh record scanning `total` songs, bar started at t=1000.
void scanning(Progress& p, long long total) {
  p.start(990);
  p.eta_begin("/nonexistent", false);
  p.set_counted(total, 1000);
  p.phase_begin("tags", total, 1000);
}
}  // namespace

TEST(Progress, PercentBands) {
  Progress p;
  scanning(p, 200);
  p.seen = 50;
  EXPECT_DOUBLE_EQ(p.percent(), 22);  // a quarter of 0..88
  p.seen = 400;
  EXPECT_DOUBLE_EQ(p.percent(), 88);  // capped
  p.phase_begin("hash", 3, 1001);
  p.n = 1;
  EXPECT_DOUBLE_EQ(p.percent(), 89.67);  // 88 + 5/3, two decimals
  p.phase_begin("group", 0, 1002);
  EXPECT_DOUBLE_EQ(p.percent(), 93);  // no units: the band's start
  p.phase_begin("build", 10, 1003);   // no fake-320 check: jumps over its band
  p.n = 5;
  EXPECT_DOUBLE_EQ(p.percent(), 98.75);
  Progress empty;
  scanning(empty, 0);
  EXPECT_DOUBLE_EQ(empty.percent(), 0);
  auto s = empty.snapshot(1010);
  EXPECT_EQ(s.pct, 0);
  EXPECT_FALSE(s.eta_s);
}

TEST(Progress, EnoughSamples) {
  struct Case {
    long long total, need;
  } cases[] = {{50, 50}, {2000, 100}, {20000, 600}, {100000, 1500}, {1000000, 1500}};
  for (auto& c : cases) {
    Progress p;
    scanning(p, c.total);
    p.seen = c.need - 1;
    EXPECT_FALSE(p.enough_samples()) << c.total;
    p.seen = c.need;
    EXPECT_TRUE(p.enough_samples()) << c.total;
  }
  Progress p;
  scanning(p, 100000);
  p.phase_begin("hash", 10, 1001);
  EXPECT_TRUE(p.enough_samples());  // after reading tags: always
}

TEST(Progress, TimeLeftHiddenThenSmoothed) {
  Progress p;
  scanning(p, 1000);
  p.seen = 500;  // 44 % at t=1002: fast, but the bar is only 2 s old
  auto s = p.snapshot(1002);
  EXPECT_FALSE(s.eta_s);
  EXPECT_EQ(s.label, "500 of 1,000 songs");
  EXPECT_TRUE(s.scanning);
  // First rate: 44 % in 2 s = 22 %/s. At t=1004, 8.8 % more in 2 s = 4.4 %/s momentary.
  p.seen = 600;
  s = p.snapshot(1004);
  double w = 1 - std::exp(-2.0 / 6.0);
  double rate = 22 + w * (4.4 - 22);
  ASSERT_TRUE(s.eta_s);
  EXPECT_NEAR(*s.eta_s, (100 - 52.8) / rate, 0.051);
  EXPECT_EQ(s.eta_text, "less than a minute left");
  // A second poller 0.1 s later changes nothing.
  p.seen = 700;
  auto s2 = p.snapshot(1004.1);
  Progress q;
  scanning(q, 1000);
  q.seen = 500;
  q.snapshot(1002);
  q.seen = 600;
  q.snapshot(1004);
  q.seen = 700;
  auto lone = q.snapshot(1004.1);
  EXPECT_EQ(s2.eta_s, lone.eta_s);
  p.seen = 800;
  q.seen = 800;
  EXPECT_EQ(p.snapshot(1006).eta_s, q.snapshot(1006).eta_s);
}

TEST(Progress, NoTimeLeftWithTooFewSamples) {
  Progress p;
  scanning(p, 100000);
  p.seen = 1000;  // needs 1,500
  p.snapshot(1000.5);
  EXPECT_FALSE(p.snapshot(1010).eta_s);
  p.seen = 1500;
  EXPECT_TRUE(p.snapshot(1020).eta_s);
}

TEST(Progress, StagesAndTexts) {
  Progress p;
  EXPECT_EQ(p.snapshot(1).stage, "idle");
  p.start(1000);
  p.counted = 12345;
  auto c = p.snapshot(1001);
  EXPECT_EQ(c.stage, "counting");
  EXPECT_EQ(c.label, "Counting songs\u2026 12,345 found");
  EXPECT_FALSE(c.pct);
  p.set_counted(12345, 1002);
  p.done(1075.4);
  auto d = p.snapshot(1076);
  EXPECT_EQ(d.stage, "done");
  EXPECT_EQ(d.pct, 100);
  EXPECT_EQ(d.done, 12345);
  EXPECT_EQ(d.elapsed_text, "1 min 15 s");
  EXPECT_EQ(d.label, "Done in 1 min 15 s");
  EXPECT_FALSE(d.scanning);

  struct Left {
    double s;
    const char* text;
  } lefts[] = {{59.4, "less than a minute left"}, {90, "about 2 min left"}, {150, "about 2 min left"},
               {3600, "about 1 hr left"}, {5400, "about 1 hr 30 min left"}, {60, "about 1 min left"}};
  for (auto& l : lefts) EXPECT_EQ(fmt_left(l.s), l.text) << l.s;
  EXPECT_EQ(fmt_elapsed(42.5), "42 s");
  EXPECT_EQ(fmt_elapsed(75.4), "1 min 15 s");
  EXPECT_EQ(fmt_elapsed(3725), "1 hr 2 min");
}

TEST(Eta, EstimateThroughThePhases) {
  Progress p;
  scanning(p, 1000);
  p.n = 19;
  EXPECT_FALSE(p.estimate(1001));  // fewer than 20 files: no tag cost
  p.n = 100;
  p.seen = 100;
  p.collide = 0;
  // 100 files in 10 s: 0.1 s each; 900 left, then group and build over 1000 units.
  auto e = p.estimate(1010);
  ASSERT_TRUE(e);
  EXPECT_NEAR(*e, 900 * 0.1 + 1000 * 0.02 * 0.1 + 1000 * 0.06 * 0.1, 1e-9);
  p.collide = 20;  // 20 % of files share a size: hashing is expected
  EXPECT_NEAR(*p.estimate(1010), 90 + 200 * 0.15 * 0.1 + 2 + 6, 1e-9);
  p.c320 = 500;  // no fake-320 phase when it is off
  EXPECT_NEAR(*p.estimate(1010), 90 + 3 + 2 + 6, 1e-9);
  p.fake_on = true;
  EXPECT_NEAR(*p.estimate(1010), 90 + 3 + 2 + 5000 * 0.018 + 6, 1e-9);
}

TEST(Eta, FinishLearnsOnlyFromLongPhases) {
  ovt::TempDir home;
  Progress p;
  p.start(0);
  p.eta_begin(home.path.string(), false);
  p.set_counted(1000, 0);
  p.phase_begin("tags", 1000, 0);       // 100 s: 0.1 s per file
  p.phase_begin("hash", 100, 100);      // 3 s for 100: 0.03 = 0.3 x the tag cost, twice the default
  p.phase_begin("group", 40, 103);      // below 50 units: not learned
  p.phase_begin("build", 1000, 104);
  auto r = p.eta_finish(home.path.string(), 110);
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->hash, 0.15 * 1.5, 1e-12);
  EXPECT_DOUBLE_EQ(r->group, 0.02);
  EXPECT_NEAR(r->build, 0.5 * 0.06 + 0.5 * 0.06, 1e-12);  // 6 s / 1000 / 0.1 = 0.06
  auto saved = nlohmann::json::parse(ovt::read_file(home / "eta_rates.json"));
  EXPECT_NEAR(saved["hash"].get<double>(), 0.225, 1e-12);
  EXPECT_NEAR(load_rates(home.path.string()).hash, 0.225, 1e-12);
}

TEST(Eta, RatesFileIsReadLeniently) {
  struct Case {
    const char* body;
    double hash;
  } cases[] = {
      {"{\"hash\":0.3,\"group\":0.01,\"build\":0.05,\"fake320\":0.02}", 0.3},
      {"{\"hash\":-1,\"group\":0.01,\"build\":0.05,\"fake320\":0.02}", 0.15},  // not above 0: default
      {"{\"hash\":0.3,\"group\":0.01,\"build\":0.05}", 0.15},                  // a key missing
      {"{\"hash\":\"x\",\"group\":0.01,\"build\":0.05,\"fake320\":0.02}", 0.15},
      {"[1,2]", 0.15},
      {"garbage", 0.15},
  };
  for (auto& c : cases) {
    ovt::TempDir home;
    ovt::write_file(home / "eta_rates.json", c.body);
    EXPECT_DOUBLE_EQ(load_rates(home.path.string()).hash, c.hash) << c.body;
  }
}
