// Choose Folder over the API: /pick answers what the window's folder dialog chose, with a
// fake dialog standing in for the GTK one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/native.h"
#include "api_client.h"

using namespace ov;
using json = nlohmann::json;

namespace {

constexpr const char* kNotMac = "Choose Folder works on Mac. Type or paste the folder path instead.";

// Lends NATIVE a pick hook for one test and takes it back, whatever the test does.
struct FakeDialog {
  explicit FakeDialog(Native::Pick p) { NATIVE.set_pick(std::move(p)); }
  ~FakeDialog() { NATIVE.set_pick(nullptr); }
};

TEST(PickRoute, AnswersWhatTheDialogChose) {
  struct Case {
    const char* name;
    Native::Pick pick;
    json path, error;
  };
  const Case cases[] = {
      {"no dialog in this window", nullptr, nullptr, kNotMac},
      {"trailing slash dropped", [] { return std::optional<std::string>("/a/b/"); }, "/a/b", nullptr},
      {"several trailing slashes", [] { return std::optional<std::string>("/Volumes/DJ//"); }, "/Volumes/DJ", nullptr},
      {"root stays root", [] { return std::optional<std::string>("/"); }, "/", nullptr},
      {"root written twice", [] { return std::optional<std::string>("//"); }, "/", nullptr},
      {"plain path unchanged", [] { return std::optional<std::string>("/m/Ünïcode & 'quotes'"); },
       "/m/Ünïcode & 'quotes'", nullptr},
      {"cancelled", [] { return std::optional<std::string>(); }, nullptr, nullptr},
      {"empty choice counts as cancelled", [] { return std::optional<std::string>(""); }, nullptr, nullptr},
      {"dialog failed", []() -> std::optional<std::string> { throw std::runtime_error("no portal"); }, nullptr,
       kNotMac},
  };
  ovt::Server s;
  for (const auto& c : cases) {
    FakeDialog d(c.pick);
    auto r = s.post("/pick");
    EXPECT_EQ(r.status, 200) << c.name;
    auto j = r.j();
    ASSERT_TRUE(j.is_object()) << c.name;
    EXPECT_EQ(j["path"], c.path) << c.name;
    EXPECT_EQ(j["error"], c.error) << c.name;
    EXPECT_EQ(j.size(), 2u) << c.name;
  }
}

// The dialog blocks only its own request: the page keeps polling while it is open.
TEST(PickRoute, OpenDialogDoesNotStopOtherRequests) {
  std::promise<void> opened, close;
  auto closed = close.get_future().share();
  FakeDialog d([&opened, closed]() -> std::optional<std::string> {
    opened.set_value();
    closed.wait();
    return "/chosen/";
  });
  ovt::Server s;
  auto pending = std::async(std::launch::async, [&s] { return s.post("/pick"); });
  ASSERT_EQ(opened.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(s.get("/progress").status, 200);
  EXPECT_EQ(s.get("/data").status, 200);
  EXPECT_NE(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
  close.set_value();
  EXPECT_EQ(pending.get().j()["path"], "/chosen");
}

}  // namespace
