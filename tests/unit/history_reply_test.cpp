// The History page's reply is written straight from the journal's index and announced with
// its length before it is sent in pieces. It must say what the journal's own records say
// (sessions, moves, undone marks, the states the disk gives), and the length must match the
// bytes, whatever the names hold, or the browser reads a cut or padded reply. The list is
// taken from the index under the journal's lock and written afterwards, outside it, so
// what the journal does in between must not change or break what is written.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/moves/journal.h"
#include "fixtures/fixtures.h"
#include "server/history_reply.h"

namespace {

using ov::moves::Event;
using ov::moves::Journal;
using ov::moves::MoveState;

std::string sent(const ov::http::Reply& r, size_t fail_after = SIZE_MAX, size_t* calls = nullptr) {
  std::string out;
  size_t n = 0;
  r.stream([&](const char* p, size_t k) {
    ++n;
    if (out.size() >= fail_after) return false;
    out.append(p, k);
    return true;
  });
  if (calls) *calls = n;
  return out;
}

void mark_undone(Journal& j, const std::string& id) {
  Event ev;
  ev["type"] = "undo";
  ev["id"] = id;
  ev["how"] = "moved back";
  j.append(ev);
}

TEST(HistoryReply, SaysWhatTheJournalSaysAndItsLengthMatchesTheBytes) {
  ovt::TempDir t;
  Journal j(t / "history.jsonl");
  const std::string a = (t / "a").string(), held = (t / "Pellwick").string();
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(held);
  const std::vector<std::string> names = {
      "plain.mp3", "quote \" and \\ backslash.mp3", "new\nline\tand tab.mp3", "ctrl \x01\x1f.mp3",
      "café ☕.mp3", std::string("bad \xff\xfe utf8.mp3"), "conflict.mp3", "gone.mp3", "ghost.mp3",
  };
  std::string many = j.new_session("/Music");  // the oldest: listed last
  std::vector<std::pair<std::string, std::string>> lots;
  for (int i = 0; i < 3000; ++i) lots.push_back({a + "/many " + std::to_string(i) + ".mp3", held + "/many.mp3"});
  j.record_moves(many, "b1", lots);
  std::string empty = j.new_session("/Music");
  std::string s = j.new_session("/Music/Caf\u00e9");
  j.record_backup(s, "/Music/_Serato_", "/b/backup \"1\".zip");
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& n : names) pairs.push_back({a + "/" + n, held + "/" + n});
  auto ids = j.record_moves(s, "b1", pairs);
  // On disk: most moved (destination only), one back (source only), one at both, one nowhere.
  for (size_t i = 0; i < names.size(); ++i) {
    const auto& n = names[i];
    if (n != "gone.mp3" && n != "quote \" and \\ backslash.mp3") ovt::write_file(held + "/" + n, "x");
    if (n == "quote \" and \\ backslash.mp3" || n == "conflict.mp3") ovt::write_file(a + "/" + n, "x");
  }
  ovt::write_file(held + "/many.mp3", "x");
  mark_undone(j, ids[0]);
  j.mark_not_moved({ids.back()});

  auto r = ov::history_reply(j.history_json(), R"(,"backups":[],"current":null,"journal":"/h.jsonl"})");
  ASSERT_TRUE(r.stream);
  std::string text = sent(r);
  ASSERT_EQ(text.size(), r.length);
  auto got = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(got.is_discarded()) << text.substr(0, 200);
  EXPECT_EQ(got["journal"], "/h.jsonl");
  EXPECT_TRUE(got["current"].is_null());

  // The records the journal gives for the same file, field by field.
  auto want = j.history();
  ASSERT_EQ(got["sessions"].size(), want.size());
  ASSERT_EQ(want.size(), 3u);
  EXPECT_EQ(got["sessions"][0]["id"], s);
  EXPECT_EQ(got["sessions"][1]["id"], empty);
  EXPECT_TRUE(got["sessions"][1]["files"].empty());
  for (size_t k = 0; k < want.size(); ++k) {
    const auto& gs = got["sessions"][k];
    const auto& ws = want[k];
    EXPECT_EQ(gs["id"], ws.id);
    EXPECT_EQ(gs["root"], ws.root);
    EXPECT_EQ(gs["started"], ws.started);
    EXPECT_EQ(gs["backups"], nlohmann::json(ws.backups));
    ASSERT_EQ(gs["files"].size(), ws.files.size());
    for (size_t i = 0; i < ws.files.size(); ++i) {
      const auto& g = gs["files"][i];
      const auto& w = ws.files[i];
      EXPECT_EQ(g.size(), 7u);
      EXPECT_EQ(g["id"], w.id);
      EXPECT_EQ(g["batch"], w.batch);
      EXPECT_EQ(g["t"], w.t);
      EXPECT_EQ(g["undone"], w.undone);
      EXPECT_EQ(g["state"], ov::moves::state_text(w.state)) << w.src;
      if (w.src.find("bad ") != std::string::npos)
        EXPECT_EQ(g["src"], a + "/bad \xEF\xBF\xBD\xEF\xBF\xBD utf8.mp3");  // replaced, never dropped
      else {
        EXPECT_EQ(g["src"], w.src);
        EXPECT_EQ(g["dst"], w.dst);
      }
    }
  }
  // Every state shows up, each where the disk puts it; the ghost is left out.
  std::map<std::string, std::string> by_name;
  for (const auto& f : got["sessions"][0]["files"])
    by_name[f["dst"].get<std::string>().substr(held.size() + 1)] = f["state"];
  EXPECT_EQ(by_name.count("ghost.mp3"), 0u);
  EXPECT_EQ(by_name["plain.mp3"], "undone");
  EXPECT_EQ(by_name["quote \" and \\ backslash.mp3"], "already back");
  EXPECT_EQ(by_name["conflict.mp3"], "conflict");
  EXPECT_EQ(by_name["gone.mp3"], "missing");
  EXPECT_EQ(by_name["café ☕.mp3"], "can undo");
  EXPECT_EQ(want[2].files.size(), 3000u);
  EXPECT_EQ(got["sessions"][2]["files"][2999]["state"], "can undo");
}

TEST(HistoryReply, AClientThatGoesAwayStopsTheWriting) {
  ovt::TempDir t;
  Journal j(t / "history.jsonl");
  for (int k = 0; k < 20; ++k)
    j.record_moves(j.new_session("/Music"), "b1",
                   std::vector<std::pair<std::string, std::string>>(2000, {"/Music/x.mp3", "/Music/Pellwick/x.mp3"}));
  auto r = ov::history_reply(j.history_json(), "}");
  size_t whole = 0, cut = 0;
  sent(r, SIZE_MAX, &whole);
  ASSERT_GT(whole, 3u) << "the reply must come in several pieces for this test to mean anything";
  sent(r, 1, &cut);
  EXPECT_LT(cut, whole);
  EXPECT_LE(cut, 3u);  // the piece that failed, and at most the one being filled
}

TEST(HistoryReply, WritesWhatItTookWhileTheJournalGrowsAndIsReplaced) {
  ovt::TempDir t;
  const auto path = t / "history.jsonl";
  Journal j(path);
  std::string s = j.new_session("/Music");
  auto ids = j.record_moves(s, "b1", std::vector<std::pair<std::string, std::string>>(
                                         2000, {"/Music/x \"1\".mp3", "/Music/Pellwick/x.mp3"}));
  mark_undone(j, ids[7]);
  auto r = ov::history_reply(j.history_json(), "}");
  const std::string taken = sent(r);
  ASSERT_EQ(taken.size(), r.length);

  // While the reply is written again, another thread adds thousands of moves (the index
  // grows under the reply's pointers), then the file is replaced by another history (the
  // index is read anew while the reply still writes from the old one).
  std::string replaced;
  std::thread other([&] {
    std::string s2 = j.new_session("/Music");
    for (int k = 0; k < 6; ++k)
      j.record_moves(s2, "b" + std::to_string(k), std::vector<std::pair<std::string, std::string>>(
                                                      500, {"/Music/y.mp3", "/Music/Pellwick/y.mp3"}));
    Journal scratch(t / "scratch.jsonl");
    replaced = scratch.new_session("/Elsewhere");
    std::filesystem::rename(scratch.path(), path);
    j.history();  // reads the new file
  });
  std::string during = sent(r);
  other.join();
  EXPECT_EQ(during, taken);
  EXPECT_EQ(sent(r), taken);

  // A list taken now shows the new file only.
  auto now = nlohmann::json::parse(sent(ov::history_reply(j.history_json(), "}")));
  ASSERT_EQ(now["sessions"].size(), 1u);
  EXPECT_EQ(now["sessions"][0]["id"], replaced);
  EXPECT_TRUE(now["sessions"][0]["files"].empty());
  auto then = nlohmann::json::parse(taken);
  ASSERT_EQ(then["sessions"].size(), 1u);
  ASSERT_EQ(then["sessions"][0]["files"].size(), 2000u);
  EXPECT_EQ(then["sessions"][0]["files"][7]["state"], "undone");
  EXPECT_EQ(then["sessions"][0]["files"][8]["state"], "missing");
}

}  // namespace
