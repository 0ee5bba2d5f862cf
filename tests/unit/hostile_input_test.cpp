// Requests a page never sends, on the real server: loose ids, texts that are not texts, a
// delete with one confirmation, ids from an earlier scan or from no scan at all. Each is
// answered with its documented error and leaves every file as it was. Also a holding
// folder that is a link, a relative scan folder, and file names that would split the
// action log's lines.
#include <gtest/gtest.h>

#include <map>

#include "api_client.h"
#include "core/common/app.h"
#include "core/moves/protect.h"
#include "core/serato/backups.h"
#include "core/session/cleanup_cases.h"
#include "core/session/request_input.h"
#include "fixtures/fixtures.h"
#include "move_fixture.h"

using namespace ov;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Every file under `dir` with its bytes, links as their targets: what "untouched" compares.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto& p = it->path();
    if (it->is_symlink()) out[p.string()] = "-> " + fs::read_symlink(p).string();
    else if (it->is_regular_file()) out[p.string()] = ovt::read_file(p);
    else out[p.string()] = "/";
  }
  return out;
}

class HostileApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(s.port, 0);
    fs::remove(s.app->journal().path());
    fs::remove_all(serato::backups_dir());
    ovt::make_audio(lib.root / "Artist - Song.mp3", {.format = "mp3", .kbps = 320});
    fs::copy_file(lib.root / "Artist - Song.mp3", lib.root / "Artist - Song (1).mp3");
    ovt::make_audio(lib.root / "x" / "Band - Tune.mp3", {.format = "mp3", .kbps = 256, .tone_hz = 600});
    fs::create_directories(lib.root / "y");
    fs::copy_file(lib.root / "x" / "Band - Tune.mp3", lib.root / "y" / "Band - Tune.mp3");
    lib.name({(lib.root / "Artist - Song.mp3").string(), (lib.root / "Artist - Song (1).mp3").string()});
    scan_no = scan(lib.root);
  }
  // Scans `folder` and answers the loaded scan's number.
  long long scan(const fs::path& folder) {
    auto r = s.post("/scan", json{{"folder", folder.string()}, {"quick", true}}.dump()).j();
    EXPECT_EQ(r["ok"], true) << r.dump();
    auto n = s.get("/data").j()["scan"];
    return n.is_number_integer() ? n.get<long long>() : -1;
  }
  long long id_of(const fs::path& p) {
    auto paths = s.app->state().current()->paths_copy();
    for (size_t i = 0; i < paths.size(); ++i)
      if (paths[i] == p.string()) return static_cast<long long>(i);
    return -1;
  }

  ovt::SeratoLibrary lib;
  ovt::Server s;
  long long scan_no = 0;
};

TEST_F(HostileApi, LooseIdsTextsConfirmationsAndScanNumbersChangeNothing) {
  const std::string bad = session::BAD_REQUEST, stale = session::STALE_SCAN, boxes = session::BOTH_BOXES;
  long long copy = id_of(lib.root / "Artist - Song (1).mp3");
  ASSERT_GE(copy, 0);
  ASSERT_TRUE(protect::enabled());
  // A delete the page could send, with everything in order; each case spoils one field
  // (merge-patch: a null removes the field). Loosely read, every one of them deletes a file.
  json delete_copy = {{"ids", {copy}}, {"mode", "delete"}, {"confirmed", true}, {"understood", true}, {"scan", scan_no}};
  json move_copy = {{"ids", {copy}}, {"mode", "move"}, {"folder", "Dupes"}, {"scan", scan_no}};
  json preview = {{"ids", {copy}}, {"folder", "Dupes"}, {"scan", scan_no}};
  struct Case {
    const char* what;
    std::string path;
    json base, patch;
    int status;
    std::string error;
  } cases[] = {
      {"a fraction as an id", "/action", delete_copy, {{"ids", {0.99}}}, 400, bad},
      {"a negative fraction", "/action", delete_copy, {{"ids", {-0.5}}}, 400, bad},
      {"false as an id", "/action", delete_copy, {{"ids", {false}}}, 400, bad},
      {"true as an id", "/action", delete_copy, {{"ids", {true}}}, 400, bad},
      {"a list as an id", "/action", delete_copy, {{"ids", json::array({json::array({copy})})}}, 400, bad},
      {"an object as an id", "/action", delete_copy, {{"ids", json::array({json{{"i", copy}}})}}, 400, bad},
      {"a number in exponent form as text", "/action", delete_copy, {{"ids", {"1e0"}}}, 400, bad},
      {"a hexadecimal text", "/action", delete_copy, {{"ids", {"0x1"}}}, 400, bad},
      {"an empty text", "/action", delete_copy, {{"ids", {""}}}, 400, bad},
      {"a huge number", "/action", delete_copy, {{"ids", {1e300}}}, 400, bad},
      {"ids that are not a list", "/action", delete_copy, {{"ids", std::to_string(copy)}}, 400, bad},
      {"a folder that is a list", "/action", move_copy, {{"folder", {1}}}, 400, bad},
      {"a folder that is an object", "/action", move_copy, {{"folder", {{"a", 1}}}}, 400, bad},
      {"a mode that is a list", "/action", delete_copy, {{"mode", {"delete"}}}, 400, bad},
      {"a mode that is a number", "/action", delete_copy, {{"mode", 1}}, 400, bad},
      {"a preview folder that is a list", "/preview", preview, {{"folder", {1}}}, 400, bad},
      {"a preview id that is a fraction", "/preview", preview, {{"ids", {0.5}}}, 400, bad},
      {"a selection id that is a fraction", "/selinfo", preview, {{"ids", {0.5}}}, 400, bad},
      {"a selection id that is true", "/selinfo", preview, {{"ids", {true}}}, 400, bad},
      {"only the first box", "/action", delete_copy, {{"understood", nullptr}}, 200, boxes},
      {"only the second box", "/action", delete_copy, {{"confirmed", nullptr}}, 200, boxes},
      {"boxes as text and number", "/action", delete_copy, {{"confirmed", "true"}, {"understood", 1}}, 200, boxes},
      {"no scan number", "/action", delete_copy, {{"scan", nullptr}}, 409, stale},
      {"another scan's number", "/action", delete_copy, {{"scan", scan_no + 1}}, 409, stale},
      {"an earlier scan's number", "/action", move_copy, {{"scan", scan_no - 1}}, 409, stale},
      {"a scan number that is text", "/action", delete_copy, {{"scan", "latest"}}, 400, bad},
      {"a scan number that is true", "/action", delete_copy, {{"scan", true}}, 400, bad},
      {"a preview without a scan number", "/preview", preview, {{"scan", nullptr}}, 409, stale},
      {"a preview of another scan", "/preview", preview, {{"scan", scan_no + 1}}, 409, stale},
      {"protect without a scan number", "/protect", {{"on", false}}, json::object(), 409, stale},
      {"protect for another scan", "/protect", {{"on", false}, {"scan", scan_no + 1}}, json::object(), 409, stale},
      {"a restore zip that is a list", "/serato/restore", {{"zip", {"/x.zip"}}, {"confirmed", true}}, json::object(),
       400, bad},
      {"a history session that is an object", "/history/undo", {{"session", {{"id", "s"}}}}, json::object(), 400, bad},
      {"a history file that is a number", "/history/undo", {{"file", 1}}, json::object(), 400, bad},
  };
  auto before = snapshot(lib.music);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json body = c.base;
    body.merge_patch(c.patch);
    auto r = s.post(c.path, body.dump());
    EXPECT_EQ(r.status, c.status) << body.dump() << " " << r.body;
    EXPECT_EQ(r.j()["error"], c.error) << body.dump();
    if (c.path == "/action" && c.status != 400) {
      EXPECT_EQ(r.j()["done"], json::array());
      EXPECT_EQ(r.j()["failed"], 0);
    }
    // The program is still there, with the same scan, the switch as it was, every file.
    EXPECT_EQ(s.get("/data").j()["scan"], scan_no);
    EXPECT_TRUE(protect::enabled());
    EXPECT_EQ(snapshot(lib.music), before);
  }
  // The same delete, in order, goes through: the refusals above were the fields alone.
  auto ok = s.post("/action", delete_copy.dump()).j();
  EXPECT_EQ(ok["done"], json({copy})) << ok.dump();
  EXPECT_FALSE(fs::exists(lib.root / "Artist - Song (1).mp3"));
}

// A page left open on one scan after another scan loaded sends the ids it read: they name
// other files now, and the server refuses them by the scan number.
TEST_F(HostileApi, IdsFromAnEarlierScanNeverActOnTheNextOne) {
  ovt::TempDir other;
  ovt::make_audio(other / "Only Copy.mp3", {.format = "mp3", .kbps = 192, .tone_hz = 700});
  long long first = scan_no;
  long long second = scan(other.path);
  ASSERT_NE(second, first);
  std::string bytes = ovt::read_file(other / "Only Copy.mp3");
  for (const char* path : {"/preview", "/action"}) {
    auto r = s.post(path, json{{"ids", json::array({0})}, {"mode", "delete"}, {"confirmed", true}, {"understood", true},
                               {"folder", "Dupes"}, {"scan", first}}.dump());
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_EQ(r.j()["error"], session::STALE_SCAN) << path;
  }
  EXPECT_EQ(ovt::read_file(other / "Only Copy.mp3"), bytes);
  EXPECT_EQ(s.get("/data").j()["scan"], second);
  // The number goes with the data of both replies, and a new scan always gets a new one.
  EXPECT_EQ(s.get("/data?full=1").j()["scan"], second);
  EXPECT_GT(scan(other.path), second);
}

// A link named Pellwick (or one below it) would carry the moved files out of the library.
TEST_F(HostileApi, AHoldingFolderThatIsALinkRefusesTheCleanUp) {
  ovt::TempDir outside;
  long long copy = id_of(lib.root / "Artist - Song (1).mp3");
  struct Case {
    const char* what;
    std::function<void()> make;
    fs::path culprit;
    const char* is;
  } cases[] = {
      {"Pellwick is a link", [&] { fs::create_directory_symlink(outside.path, lib.root / "Pellwick"); },
       lib.root / "Pellwick", "is a link to another place"},
      {"the named folder in it is a link",
       [&] {
         fs::create_directories(lib.root / "Pellwick");
         fs::create_directory_symlink(outside.path, lib.root / "Pellwick" / "Dupes");
       },
       lib.root / "Pellwick" / "Dupes", "is a link to another place"},
      {"Pellwick is a file", [&] { ovt::write_file(lib.root / "Pellwick", "x"); }, lib.root / "Pellwick", "is a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    auto before = snapshot(lib.music);
    std::string error = "The holding folder must be a real folder inside the scanned folder, but " +
                        c.culprit.string() + " " + c.is + ". Nothing was moved.";
    json body = {{"ids", {copy}}, {"mode", "move"}, {"folder", "Dupes"}, {"scan", scan_no}};
    EXPECT_EQ(s.post("/preview", body.dump()).j()["error"], error);
    auto r = s.post("/action", body.dump()).j();
    EXPECT_EQ(r["error"], error) << r.dump();
    EXPECT_EQ(r["done"], json::array());
    EXPECT_EQ(snapshot(lib.music), before);
    EXPECT_TRUE(fs::is_empty(outside.path));
    EXPECT_EQ(serato::list_serato_backups().size(), 0u);
    fs::remove_all(lib.root / "Pellwick");
  }
  // A real holding folder takes the file.
  auto r = s.post("/action", json{{"ids", {copy}}, {"mode", "move"}, {"folder", "Dupes"}, {"scan", scan_no}}.dump()).j();
  EXPECT_EQ(r["done"], json({copy})) << r.dump();
  EXPECT_TRUE(fs::exists(lib.root / "Pellwick" / "Dupes" / "Artist - Song (1).mp3"));
}

// A folder typed without a leading "/" is read from the home folder, as "~/" is: the scan's
// files then lie inside its root and can be cleaned.
TEST_F(HostileApi, ARelativeScanFolderIsTakenFromTheHomeFolder) {
  fs::path rel = lib.root.lexically_relative(home_dir());
  ASSERT_FALSE(rel.empty());
  ASSERT_NE(rel.begin()->string(), "..");
  long long n = scan(rel);
  auto data = s.get("/data").j();
  EXPECT_EQ(data["root"], lib.root.string());
  auto pv = s.post("/preview", json{{"ids", {id_of(lib.root / "Artist - Song (1).mp3")}}, {"folder", "Dupes"},
                                    {"scan", n}}.dump()).j();
  EXPECT_EQ(pv["count"], 1) << pv.dump();
  EXPECT_EQ(pv["skipped"], 0) << pv.dump();
  auto missing = s.post("/scan", json{{"folder", "no such folder"}}.dump()).j();
  EXPECT_EQ(missing["error"], "Folder not found: " + (home_dir() / "no such folder").string() + ".");
}

// A file name may hold a line feed or a tab; in the tab-separated, one-line-per-change
// action log it must neither start a forged entry nor shift the fields.
TEST_F(HostileApi, ControlCharactersInMovedNamesStayInsideTheirLogLine) {
  const std::string forged = "Artist - Song\n2030-01-01 00:00:00\tdelete\tetc passwd.mp3";
  const std::string tabbed = "Band\t- Tune.mp3";
  fs::copy_file(lib.root / "Artist - Song.mp3", lib.root / forged);
  fs::copy_file(lib.root / "x" / "Band - Tune.mp3", lib.root / tabbed);
  scan_no = scan(lib.root);
  std::string log_before = fs::exists(log_path()) ? ovt::read_file(log_path()) : "";
  auto r = s.post("/action", json{{"ids", {id_of(lib.root / forged), id_of(lib.root / tabbed)}}, {"mode", "move"},
                                  {"folder", "Dupes"}, {"scan", scan_no}}.dump()).j();
  ASSERT_EQ(r["done"].size(), 2u) << r.dump();
  std::string added = ovt::read_file(log_path()).substr(log_before.size());
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = added.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(added.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 2u) << added;
  fs::path held = lib.root / "Pellwick" / "Dupes";
  // The escaped names read back to the real ones: \n, \t and \\ as in C.
  auto unescape = [](const std::string& f) {
    std::string out;
    for (size_t i = 0; i < f.size(); ++i) {
      if (f[i] != '\\' || i + 1 == f.size()) {
        out += f[i];
        continue;
      }
      char e = f[++i];
      out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
    }
    return out;
  };
  std::map<std::string, std::string> moved;  // source -> destination, as logged
  for (const auto& line : lines) {
    std::vector<std::string> fields;
    for (size_t at = 0;;) {
      size_t tab = line.find('\t', at);
      fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    ASSERT_EQ(fields.size(), 4u) << line;
    EXPECT_EQ(fields[1], "move");
    moved[unescape(fields[2])] = unescape(fields[3]);
  }
  EXPECT_EQ(moved[(lib.root / forged).string()], (held / forged).string());
  EXPECT_EQ(moved[(lib.root / tabbed).string()], (held / tabbed).string());
  EXPECT_NE(added.find("Artist - Song\\n2030-01-01 00:00:00\\tdelete\\tetc passwd.mp3"), std::string::npos);
  EXPECT_TRUE(fs::exists(held / forged));
}

}  // namespace
