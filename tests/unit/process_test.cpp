#include <gtest/gtest.h>

#include <string>

#include "platform/process.h"

using namespace ov;

TEST(Process, DiscardedOutputWaitsOnlyForTheChildsExit) {
  // The child leaves a helper behind that keeps the output open, as clipboard tools do.
  RunOptions captured;
  captured.timeout_s = 1;
  auto held = run_process({"sh", "-c", "sleep 3 & echo started"}, captured);
  EXPECT_TRUE(held.timed_out);  // waiting for the helper's end of the pipe

  RunOptions discarded = captured;
  discarded.discard_output = true;
  auto r = run_process({"sh", "-c", "sleep 3 & echo started; echo err >&2"}, discarded);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(Process, TimeLimitHoldsAfterTheChildClosesItsOutput) {
  RunOptions ro;
  ro.timeout_s = 0.5;
  auto r = run_process({"sh", "-c", "exec >&- 2>&-; sleep 30"}, ro);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, -1);
}

TEST(Process, InputNobodyReadsDoesNotKillUs) {
  RunOptions ro;
  ro.timeout_s = 10;
  ro.input = std::string(1 << 20, 'x');  // more than a pipe holds
  auto r = run_process({"true"}, ro);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.status, 0);
  auto cat = run_process({"sh", "-c", "head -c 5"}, ro);
  EXPECT_EQ(cat.out, "xxxxx");
}
