// Every test runs with HOME and OV_HOME pointed at a temporary folder, so nothing a test
// does can reach the real home folder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/common/app.h"
#include "fixtures/fixtures.h"

namespace {
class TempHome : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<ovt::TempDir>();
    ::setenv("HOME", home_->path.c_str(), 1);
    ::setenv("OV_HOME", (home_->path / "ov-home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_->path / ".local/share").c_str(), 1);
    ov::set_log_path_override(home_->path / "pellwick_actions.log");
  }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<ovt::TempDir> home_;
};
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new TempHome);
  return RUN_ALL_TESTS();
}
