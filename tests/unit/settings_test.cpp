/*
 * Checks how settings are resolved and stored: built-in defaults lie at the bottom, the JSON
 * settings file goes over them, and environment variables win over both. Fixture tests write the
 * file by hand or through save_setting and set_prefs, then compare what settings() answers with
 * the bytes on disk. The two can differ, because a value from the environment hides the saved one.
 * The tests share the process environment and one app home, so the fixture clears both around
 * them. The address rule has its own table, which needs neither.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "core/common/app.h"
#include "core/reliability/crash.h"
#include "core/settings/settings.h"
#include "fixtures/fixtures.h"

using namespace ov;
namespace fs = std::filesystem;

namespace {

// The variables that clean() unsets. A test that sets a further variable must add it here, or the
// value leaks into the tests that run later in the same process.
const char* ENV_KEYS[] = {"PWK_UPDATE_URL", "PWK_THEME", "PWK_ONBOARDED", "PWK_DEFAULT_KBPS", "PWK_DIAG_PATHS"};

class SettingsStore : public ::testing::Test {
 protected:
  // Cleaning before the test as well drops variables inherited from the shell and files left by a
  // run that was aborted.
  void SetUp() override { clean(); }
  void TearDown() override { clean(); }
  static void clean() {
    for (auto* k : ENV_KEYS) ::unsetenv(k);
    std::error_code ec;
    // The error_code overloads report failure without throwing, so a file that was never created
    // does not fail the fixture.
    fs::remove(settings_path(), ec);
    fs::remove(crash_marker(app_home()), ec);
  }
  static void file(const std::string& text) { ovt::write_file(settings_path(), text); }
  // Reads the raw file, without defaults or environment, and throws if it is absent or damaged.
  static nlohmann::json on_disk() { return nlohmann::json::parse(ovt::read_file(settings_path())); }
};

}  // namespace

TEST_F(SettingsStore, DefaultsWhenTheFileIsMissingDamagedOrNotAnObject) {
  Settings defaults = default_settings();
  EXPECT_EQ(defaults.at("theme"), "auto");
  EXPECT_EQ(defaults.at("onboarded"), "");
  EXPECT_EQ(defaults.at("default_kbps"), "320");
  EXPECT_EQ(defaults.at("diag_paths"), "0");
  EXPECT_EQ(defaults.size(), SETTING_KEYS.size());
  EXPECT_EQ(settings(), defaults);
  // The array and the quoted string are valid JSON, so a successful parse alone is not enough: the
  // top level must be an object.
  for (const char* text : {"{not json", "[\"theme\", \"cue\"]", "\"cue\"", "", "\xff\xfe{}"}) {
    file(text);
    EXPECT_EQ(settings(), defaults) << text;
  }
}

TEST_F(SettingsStore, FileOverDefaultsWithItsRules) {
  // Entries are judged one by one: the number and the null fall back to their defaults while their
  // neighbours still apply.
  file(R"({"theme": "cue", "default_kbps": 256, "onboarded": "1", "diag_paths": null, "extra": "kept"})");
  Settings s = settings();
  EXPECT_EQ(s.at("theme"), "cue");
  EXPECT_EQ(s.at("onboarded"), "1");
  EXPECT_EQ(s.at("default_kbps"), "320");  // not a text: ignored
  EXPECT_EQ(s.at("diag_paths"), "0");
  EXPECT_EQ(s.count("extra"), 0u);  // unknown keys are never read
  // 1,999 characters are taken, 2,000 are not (characters, not bytes).
  std::string e = "\xC3\xA9";
  // The letter takes two bytes, so the accepted text is 3,998 bytes long; a limit counted in bytes
  // would refuse it.
  std::string fits, too_long;
  for (int i = 0; i < 1999; ++i) fits += e;
  too_long = fits + e;
  file(nlohmann::json({{"onboarded", fits}, {"default_kbps", too_long}}).dump());
  s = settings();
  EXPECT_EQ(s.at("onboarded"), fits);
  EXPECT_EQ(s.at("default_kbps"), "320");
}

TEST_F(SettingsStore, ThemeOutsideThemesIsAuto) {
  // The capitalised name shows that matching is case-sensitive, as its lower-case form is accepted
  // from the environment below.
  for (const char* theme : {"dark", "", "Serato"}) {
    file(nlohmann::json({{"theme", theme}}).dump());
    EXPECT_EQ(settings().at("theme"), "auto") << theme;
  }
  for (const auto& theme : THEMES) {
    file(nlohmann::json({{"theme", theme}}).dump());
    EXPECT_EQ(settings().at("theme"), theme);
  }
}

TEST_F(SettingsStore, EnvironmentWinsEvenWhenEmpty) {
  file(R"({"theme": "cue", "onboarded": "1", "default_kbps": "192"})");
  ::setenv("PWK_THEME", "serato", 1);
  ::setenv("PWK_ONBOARDED", "", 1);
  std::string long_value(3000, '9');
  ::setenv("PWK_DEFAULT_KBPS", long_value.c_str(), 1);  // no length rule for the environment
  Settings s = settings();
  EXPECT_EQ(s.at("theme"), "serato");
  EXPECT_EQ(s.at("onboarded"), "");
  EXPECT_EQ(s.at("default_kbps"), long_value);
  // Saving another theme writes the file, but the environment still answers.
  auto saved = save_setting("theme", "cue");
  EXPECT_EQ(saved.error, "");
  // The returned settings are the effective ones, so a caller can see a theme other than the one
  // it just saved.
  EXPECT_EQ(saved.settings.at("theme"), "serato");
  EXPECT_EQ(on_disk().at("theme"), "cue");
  ::setenv("PWK_THEME", "neon", 1);
  EXPECT_EQ(settings().at("theme"), "auto");  // the theme rule applies to the environment too
}

TEST_F(SettingsStore, UnsafeUpdateAddressFallsBackToASafeDefault) {
  Settings defaults = default_settings();
  defaults["update_url"] = "https://updates.example.com/manifest.json";
  file(R"({"update_url": "http://updates.example.com/m.json"})");
  // The file's address is plain http to a remote host, so the default passed in is used instead.
  EXPECT_EQ(settings_over(defaults).at("update_url"), "https://updates.example.com/manifest.json");
  defaults["update_url"] = "ftp://nope";
  // Now the file's address and the default both break the rule, which leaves the empty string.
  EXPECT_EQ(settings_over(defaults).at("update_url"), "");
  ::setenv("PWK_UPDATE_URL", "http://localhost:8080/", 1);
  EXPECT_EQ(settings_over(defaults).at("update_url"), "http://localhost:8080/");
  ::setenv("PWK_UPDATE_URL", "", 1);
  EXPECT_EQ(settings_over(defaults).at("update_url"), "");  // empty is not "unsafe": it stays
}

TEST(SafeUrl, Table) {
  struct Case {
    const char* url;
    bool safe;
  } cases[] = {
      {"https://updates.example.com/m.json", true},
      {"https://", true},
      {"http://localhost:8080/", true},
      {"http://localhost", true},
      {"http://127.0.0.1/m.json", true},
      {"http://127.0.0.1:9/x", true},
      {"http://localhost.evil.com/", false},
      {"http://127.0.0.1.evil.com/", false},
      {"http://localhost:80x/", false},
      {"http://localhost:/", false},  // a colon needs its port
      {"http://example.com/", false},
      {"HTTPS://example.com/", false},
      {"ftp://example.com/", false},
      {"https://example.com/a b", false},
      {"https://example.com/\xC2\xA0", false},  // a no-break space is white space
      {"https://example.com/\"", false},
      {"https://example.com/'", false},
      {"https://example.com/<x>", false},
      {"https://example.com/`", false},
      {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(safe_url(c.url), c.safe) << c.url;
}

TEST_F(SettingsStore, SaveKeepsUnknownKeysAndRefusesUnknownSettings) {
  // The keys are deliberately not in alphabetical order. on_disk() sorts keys, so only the
  // comparison of raw text below can prove that the order survives and that a new key goes last.
  file("{\n \"zeta\": {\"nested\": [1, 2]},\n \"theme\": \"cue\",\n \"alpha\": 5\n}");
  auto r = save_setting("default_kbps", "192");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.settings.at("default_kbps"), "192");
  EXPECT_EQ(r.settings.at("theme"), "cue");
  // Unknown entries stay untouched and in place; one-space indentation.
  EXPECT_EQ(ovt::read_file(settings_path()),
            "{\n \"zeta\": {\n  \"nested\": [\n   1,\n   2\n  ]\n },\n \"theme\": \"cue\",\n \"alpha\": 5,\n"
            " \"default_kbps\": \"192\"\n}");
  auto bad = save_setting("colour", "red");
  EXPECT_EQ(bad.error, "unknown setting");
  EXPECT_FALSE(on_disk().contains("colour"));
  // A damaged file is replaced by a fresh object.
  file("{broken");
  save_setting("onboarded", "1");
  // Equality with a single entry also shows that defaults are not written out along with the saved
  // key.
  EXPECT_EQ(on_disk(), nlohmann::json({{"onboarded", "1"}}));
  // Non-ASCII text is written with escapes and read back the same.
  save_setting("onboarded", "\xC3\xA9");
  EXPECT_NE(ovt::read_file(settings_path()).find("\\u00e9"), std::string::npos);
  EXPECT_EQ(settings().at("onboarded"), "\xC3\xA9");
}

TEST_F(SettingsStore, SaveCreatesTheFolderAndFailsOnAFileError) {
  std::error_code ec;
  fs::remove_all(app_home(), ec);
  EXPECT_EQ(save_setting("onboarded", "1").error, "");
  EXPECT_TRUE(fs::exists(settings_path()));
  fs::remove(settings_path());
  fs::create_directory(settings_path());  // a folder where the file should be
  // A disk failure is thrown, whereas an unknown key comes back in the error field, so callers
  // have to handle both.
  EXPECT_THROW(save_setting("onboarded", "1"), std::system_error);
  // The fixture's fs::remove deletes a folder only when it is empty; remove_all works whatever is
  // inside.
  fs::remove_all(settings_path());
}

TEST_F(SettingsStore, PrefsViewAndItsRules) {
  Prefs p = get_prefs();
  EXPECT_EQ(p.to_json(), nlohmann::json({{"onboarded", ""}, {"default_kbps", "320"}, {"diag_paths", "0"},
                                         {"theme", "auto"}, {"crashed", false}}));
  record_crash("E", "x", "", app_home(), "startup", true);
  // Entries that are refused are skipped silently and do not stop the valid ones in the same call.
  p = set_prefs({{"onboarded", "1"},
                 {"default_kbps", "123456789012345"},    // 15 characters: saved
                 {"diag_paths", "1234567890123456"},     // 16: ignored
                 {"theme", "serato"},                    // not a preference key
                 {"update_url", "https://evil.example/"},
                 {"onboarded_extra", "1"}});
  EXPECT_EQ(p.onboarded, "1");
  EXPECT_EQ(p.default_kbps, "123456789012345");
  EXPECT_EQ(p.diag_paths, "0");
  EXPECT_EQ(p.theme, "auto");
  EXPECT_TRUE(p.crashed);  // reading the view does not clear the marker
  EXPECT_FALSE(on_disk().contains("theme"));
  EXPECT_FALSE(on_disk().contains("update_url"));
  p = set_prefs({{"default_kbps", 192}});  // not a text: ignored
  EXPECT_EQ(p.default_kbps, "123456789012345");
  // The key's presence counts, not its value, so even false deletes the marker file.
  p = set_prefs({{"crash_seen", false}});  // any value dismisses the notice
  EXPECT_FALSE(p.crashed);
  EXPECT_FALSE(fs::exists(crash_marker(app_home())));
  // The call still returns the current view, here with the value stored by the first set_prefs.
  EXPECT_EQ(set_prefs(nlohmann::json::array()).onboarded, "1");  // not an object: nothing applied
}
