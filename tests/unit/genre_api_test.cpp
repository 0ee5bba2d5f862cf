// The genre agreement and Help Mode routes on the real server, and the scan reading
// genres only after the agreement.
#include <gtest/gtest.h>

#include "core/common/app.h"
#include "core/results/genre.h"
#include "fixtures/fixtures.h"
#include "api_client.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ovt::Server;

// The support folder (the test run's own, see test_main) without the two state files,
// before and after each test.
class GenreApi : public ::testing::Test {
 protected:
  // The state files outlive a test, so an agreement saved by one test would make the next one
  // start as agreed. Clearing first also covers files left by a run that stopped before its
  // TearDown.
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    // With an error code, remove does not throw, and a file that is already missing is no error,
    // so tests that store nothing pass through here too.
    std::error_code ec;
    fs::remove(ov::ov_home() / "genre_agreement.json", ec);
    fs::remove(ov::ov_home() / "help_seen.json", ec);
  }
};

TEST_F(GenreApi, AgreementStateAndAgree) {
  Server s;
  auto fresh = s.get("/genre/state").j();
  EXPECT_EQ(fresh["agreed"], false);
  EXPECT_TRUE(fresh["at"].is_null());
  EXPECT_EQ(fresh["title"], "Genre Breakdown");
  EXPECT_EQ(fresh["label"], "I understand. Show my genre breakdown.");
  EXPECT_EQ(fresh["text"], ov::genre::AGREE_TEXT);

  // Anything but a JSON true is a refusal that stores nothing.
  for (const std::string body : {"{}", R"({"agree": "true"})", R"({"agree": 1})", R"({"agree": false})"}) {
    auto r = s.post("/genre/agree", body).j();
    EXPECT_EQ(r["error"], "Tick the box first.") << body;
    EXPECT_EQ(r["agreed"], false) << body;
    // Looks at the disk as well as the reply, so a refusal that still wrote the file would fail.
    EXPECT_FALSE(fs::exists(ov::ov_home() / "genre_agreement.json")) << body;
  }

  auto ok = s.post("/genre/agree", R"({"agree": true})").j();
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["agreed"], true);
  EXPECT_EQ(ok["app_version"], ov::VERSION);
  auto state = s.get("/genre/state").j();
  EXPECT_EQ(state["agreed"], true);
  // The state must report the time given in the agree reply, not a new one made for each request.
  EXPECT_EQ(state["at"], ok["at"]);

  // A damaged file reads as never agreed.
  ovt::write_file(ov::ov_home() / "genre_agreement.json", "{\"agreed\": tr");
  // The same server is still running, so this passes only if the state follows the file and not an
  // answer remembered from the agree call.
  auto damaged = s.get("/genre/state").j();
  EXPECT_EQ(damaged["agreed"], false);
  EXPECT_TRUE(damaged["at"].is_null());
}

TEST_F(GenreApi, AgreeThatCannotBeSavedSaysSo) {
  Server s;
  // The hook makes the atomic write fail with ENOSPC, as a full disk would. It is cleared right
  // after the request because it would otherwise still be set for later saves in this process.
  ov::set_atomic_write_fault_for_test([](const fs::path&, const fs::path&) { return ENOSPC; });
  auto r = s.post("/genre/agree", R"({"agree": true})").j();
  ov::set_atomic_write_fault_for_test({});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["agreed"], false);
  EXPECT_NE(r["error"].get<std::string>().find("Could not save the agreement"), std::string::npos) << r.dump();
  EXPECT_EQ(s.get("/genre/state").j()["agreed"], false);
}

TEST_F(GenreApi, HelpSeenIsRemembered) {
  Server s;
  EXPECT_EQ(s.get("/help/state").j(), (json{{"seen", false}}));
  EXPECT_EQ(s.post("/help/seen").j(), (json{{"seen", true}}));
  EXPECT_EQ(s.get("/help/state").j(), (json{{"seen", true}}));
  EXPECT_EQ(json::parse(ovt::read_file(ov::ov_home() / "help_seen.json")), (json{{"seen", true}}));
  EXPECT_EQ(s.post("/help/seen").j(), (json{{"seen", true}}));  // again: still fine
}

TEST_F(GenreApi, ScanReadsGenresOnlyAfterTheAgreement) {
  ovt::TempDir lib;
  ovt::make_audio(lib / "House/a.mp3", {.format = "mp3", .seconds = 1.0, .tone_hz = 300});
  ovt::prepend(lib / "House/a.mp3", ovt::id3_tag({{"TCON", ovt::text_body("Deep House", ovt::Enc::Latin1)}}));
  ovt::make_audio(lib / "Salsa/b.mp3", {.format = "mp3", .seconds = 1.0, .tone_hz = 400});
  ovt::make_audio(lib / "c.mp3", {.format = "mp3", .seconds = 1.0, .tone_hz = 500});
  Server s;
  auto scan = [&] {
    // ASSERT returns only from this lambda, so after a failed scan the test itself goes on.
    auto r = s.post("/scan", json{{"folder", lib.path.string()}, {"quick", true}}.dump()).j();
    ASSERT_FALSE(r.contains("error")) << r.dump();
  };
  auto genres = [&] {
    std::map<std::string, std::string> by_name;
    // The reply needs a name of its own: looping over ["rows"] of a temporary would leave the loop
    // reading a destroyed object.
    json reply = s.post("/rows", json{{"tab", "all"}}.dump()).j();
    for (const auto& r : reply["rows"]) by_name[r["name"].get<std::string>()] = r.value("gn", "");
    return by_name;
  };

  scan();
  auto off = s.get("/data").j();
  EXPECT_TRUE(off["genre"].is_null());
  EXPECT_EQ(off["genre_notes"], json::array({ov::genre::NOTE_1, ov::genre::note_2(0)}));
  for (const auto& [name, gn] : genres()) EXPECT_EQ(gn, "") << name;

  ASSERT_EQ(s.post("/genre/agree", R"({"agree": true})").j()["ok"], true);
  // Genres are read during a scan, so the folder is scanned again now that the agreement is
  // stored.
  scan();
  auto on = s.get("/data").j();
  ASSERT_TRUE(on["genre"].is_object()) << on.dump();
  // a.mp3 has its own tag and b.mp3 takes its genre from the Salsa folder, which gives 2 tagged
  // with 1 of them from a folder. c.mp3 has neither and is the 1 untagged.
  EXPECT_EQ(on["genre"]["tagged"], 2);
  EXPECT_EQ(on["genre"]["untagged"], 1);
  EXPECT_EQ(on["genre"]["from_folder"], 1);
  EXPECT_EQ(on["genre_notes"][1], ov::genre::note_2(1));
  auto g = genres();
  EXPECT_EQ(g["a.mp3"], "House / Dance");
  EXPECT_EQ(g["b.mp3"], "Latin");
  EXPECT_EQ(g["c.mp3"], "");
  // The list filters by bucket.
  auto latin = s.post("/rows", json{{"tab", "all"}, {"gn", "Latin"}}.dump()).j();
  ASSERT_EQ(latin["rows"].size(), 1u);
  EXPECT_EQ(latin["rows"][0]["name"], "b.mp3");
}

}  // namespace
