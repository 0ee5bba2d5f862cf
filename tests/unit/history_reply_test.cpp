// The history reply is announced with its length before it is written in pieces: the two
// must agree byte for byte, whatever the names hold, or the browser reads a cut or padded reply.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server/history_reply.h"

namespace {

using ov::moves::HistoryMove;
using ov::moves::HistorySession;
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

HistorySession session_of(const std::string& id, std::vector<std::string> names) {
  HistorySession s{id, "/Music", "2026-01-02 10:00:00", {"/b/backup \"1\".zip"}, {}};
  int i = 0;
  for (const auto& name : names) {
    HistoryMove m;
    m.id = id + "-" + std::to_string(i++);
    m.batch = "b1";
    m.src = "/Music/a/" + name;
    m.dst = "/Music/Pellwick/Dupes/" + name;
    m.t = "2026-01-02 10:00:01";
    m.undone = i % 2 == 0;
    m.state = m.undone ? MoveState::undone : MoveState::can_undo;
    s.files.push_back(m);
  }
  return s;
}

TEST(HistoryReply, LengthMatchesTheBytesAndTheTextIsTheHistory) {
  const std::vector<std::string> names = {
      "plain.mp3",      "quote \" and \\ backslash.mp3", "new\nline\tand tab.mp3", "ctrl \x01\x1f.mp3",
      "café ☕.mp3",    std::string("bad \xff\xfe utf8.mp3"),  "",
  };
  std::vector<HistorySession> sessions = {session_of("s2", names), session_of("s1", {}),
                                          session_of("s0", std::vector<std::string>(3000, "many.mp3"))};
  auto r = ov::history_reply(sessions, R"(,"backups":[],"current":null,"journal":"/h.jsonl"})");
  ASSERT_TRUE(r.stream);
  std::string text = sent(r);
  ASSERT_EQ(text.size(), r.length);
  auto j = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << text.substr(0, 200);
  ASSERT_EQ(j["sessions"].size(), 3u);
  EXPECT_EQ(j["journal"], "/h.jsonl");
  EXPECT_TRUE(j["current"].is_null());
  const auto& s2 = j["sessions"][0];
  EXPECT_EQ(s2["id"], "s2");
  EXPECT_EQ(s2["backups"], nlohmann::json::array({"/b/backup \"1\".zip"}));
  ASSERT_EQ(s2["files"].size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const auto& f = s2["files"][i];
    if (i == 5) EXPECT_EQ(f["src"], "/Music/a/bad \xEF\xBF\xBD\xEF\xBF\xBD utf8.mp3");  // replaced, never dropped
    else EXPECT_EQ(f["src"], "/Music/a/" + names[i]);
    EXPECT_EQ(f["undone"], sessions[0].files[i].undone);
    EXPECT_EQ(f["state"], sessions[0].files[i].undone ? "undone" : "can undo");
    EXPECT_EQ(f["batch"], "b1");
  }
  EXPECT_TRUE(j["sessions"][1]["files"].empty());
  EXPECT_EQ(j["sessions"][2]["files"].size(), 3000u);
}

TEST(HistoryReply, AClientThatGoesAwayStopsTheWriting) {
  std::vector<HistorySession> sessions;
  for (int i = 0; i < 20; ++i) sessions.push_back(session_of("s" + std::to_string(i), std::vector<std::string>(2000, "x.mp3")));
  auto r = ov::history_reply(sessions, "}");
  size_t whole = 0, cut = 0;
  sent(r, SIZE_MAX, &whole);
  ASSERT_GT(whole, 3u) << "the reply must come in several pieces for this test to mean anything";
  sent(r, 1, &cut);
  EXPECT_LT(cut, whole);
  EXPECT_LE(cut, 3u);  // the piece that failed, and at most the one being filled
}

}  // namespace
