/*
 * Checks a cache of audio facts per path, kept in scan_cache.json, that answers only when the
 * stored time and size match as well. Most tests fill one ScanCache in an inner scope, save it and
 * open another on the same folder, so the answers have gone through the file. The file holds a
 * version under _v and, under e, one array per path. A get() that hits also marks its entry as
 * seen, and save() with a root drops the unseen entries below that root.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/scan/scan_cache.h"
#include "fixtures/fixtures.h"

using namespace ov;
namespace fs = std::filesystem;

namespace {
// The quotes in the album make each round trip go through JSON escaping. A genre of nullopt is a
// missing value, which is not the same as an empty string.
CachedFacts facts(const std::string& artist, std::optional<std::string> genre = "House") {
  CachedFacts f;
  f.kbps = 320;
  f.quality = "320 kbps CBR";
  f.bpm = 127.96;
  f.key = "8A";
  f.artist = artist;
  f.album = "Alb \"q\"";
  f.genre = genre;
  f.sbpm = true;
  return f;
}
}  // namespace

TEST(ScanCache, RoundTripKeepsValuesAndOrder) {
  ovt::TempDir home;
  {
    ScanCache c(home.path, "/music");
    ASSERT_TRUE(c.enabled());
    EXPECT_FALSE(c.get("/music/a.mp3", 10, 5));
    c.put("/music/z.mp3", 10, 5, facts("Zed"));
    c.put("/music/a.mp3", 11, 6, facts("Ay", std::nullopt));
    c.put("/music/z.mp3", 12, 7, facts("Zed2"));  // rewritten: keeps its place
    EXPECT_TRUE(c.save());
  }
  auto text = ovt::read_file(home / "scan_cache.json");
  // None of the stored values contains a comma or colon followed by a space, so a match could only
  // come from the layout.
  EXPECT_EQ(text.find(", "), std::string::npos);  // no spaces between tokens
  EXPECT_EQ(text.find(": "), std::string::npos);
  // Order is checked on the raw text because nlohmann::json sorts object keys when it parses. z
  // was put first and stays first, although a sorts before it.
  EXPECT_LT(text.find("z.mp3"), text.find("a.mp3"));
  auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["_v"], 2);
  // Time and size come first, then the eight facts: kbps, quality, bpm, key, artist, album, genre,
  // sbpm.
  EXPECT_EQ(j["e"]["/music/z.mp3"].size(), 10u);

  ScanCache c(home.path, "/music");
  auto z = c.get("/music/z.mp3", 12, 7);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->artist, "Zed2");
  EXPECT_EQ(*z->kbps, 320);
  EXPECT_DOUBLE_EQ(*z->bpm, 127.96);
  EXPECT_EQ(*z->key, "8A");
  EXPECT_EQ(z->album, "Alb \"q\"");
  EXPECT_TRUE(z->sbpm);
  auto a = c.get("/music/a.mp3", 11, 6);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->genre);
  // A changed time or size is a miss.
  EXPECT_FALSE(c.get("/music/z.mp3", 12, 8));
  EXPECT_FALSE(c.get("/music/z.mp3", 13, 7));
  // The counters belong to this object: z and a hit, the two changed stamps missed. The miss on
  // the empty cache above was counted by the earlier one.
  EXPECT_EQ(c.hits(), 2);
  EXPECT_EQ(c.misses(), 2);
}

TEST(ScanCache, PrunesOnlyUnseenEntriesUnderTheRoot) {
  ovt::TempDir home;
  {
    ScanCache c(home.path);
    for (const char* p : {"/music/sub/a.mp3", "/music/sub/b.mp3", "/music/other.mp3", "/music/subway.mp3",
                          "/Volumes/T7/x.mp3"})
      c.put(p, 1, 1, facts("x"));
    ASSERT_TRUE(c.save());
  }
  {
    ScanCache c(home.path, "/music/sub");
    // This lookup is what saves a.mp3 from pruning; b.mp3 is loaded but never asked for.
    EXPECT_TRUE(c.get("/music/sub/a.mp3", 1, 1));
    // The root may end in a slash here though the constructor got it without one.
    ASSERT_TRUE(c.save("/music/sub/"));
  }
  ScanCache c(home.path);
  EXPECT_TRUE(c.get("/music/sub/a.mp3", 1, 1));
  EXPECT_FALSE(c.get("/music/sub/b.mp3", 1, 1));  // under the root, not seen: dropped
  EXPECT_TRUE(c.get("/music/other.mp3", 1, 1));
  EXPECT_TRUE(c.get("/music/subway.mp3", 1, 1));   // a sibling that shares the prefix stays
  EXPECT_TRUE(c.get("/Volumes/T7/x.mp3", 1, 1));
}

TEST(ScanCache, SaveWithoutRootKeepsEverything) {
  ovt::TempDir home;
  {
    ScanCache c(home.path);
    c.put("/m/a.mp3", 1, 1, facts("a"));
    c.put("/m/b.mp3", 1, 1, facts("b"));
    c.save();
  }
  {
    ScanCache c(home.path, "/m");
    // The answer is not needed. The call marks a.mp3 as seen and leaves b.mp3 unseen, so b.mp3
    // would go if this save pruned.
    c.get("/m/a.mp3", 1, 1);
    c.put("/m/c.mp3", 1, 1, facts("c"));
    c.save();  // a cancelled scan saves without pruning
  }
  ScanCache c(home.path);
  EXPECT_EQ(c.size(), 3u);
}

TEST(ScanCache, TrimsToTheLimitDroppingTheOldest) {
  ovt::TempDir home;
  {
    ScanCache c(home.path);
    // Runs from 0 to MAX_ENTRIES inclusive, one entry over the limit, so exactly the first one put
    // has to go.
    for (size_t i = 0; i < ScanCache::MAX_ENTRIES + 1; ++i)
      c.put("/m/" + std::to_string(i) + ".mp3", 1, 1, facts(""));
    ASSERT_TRUE(c.save());
  }
  ScanCache c(home.path);
  EXPECT_EQ(c.size(), ScanCache::MAX_ENTRIES);
  EXPECT_FALSE(c.get("/m/0.mp3", 1, 1));
  EXPECT_TRUE(c.get("/m/1.mp3", 1, 1));
  // This path was put only if MAX_ENTRIES is at least 600000, so lowering the limit means changing
  // this line too.
  EXPECT_TRUE(c.get("/m/600000.mp3", 1, 1));
}

TEST(ScanCache, DamagedOrForeignFilesReadAsEmpty) {
  // The entry under version 1 is otherwise well formed, so the version alone rejects it. The sixth
  // body breaks off inside its entry, and what came before is not used either.
  const char* bodies[] = {
      "", "not json", "{\"_v\":1,\"e\":{\"/a\":[1,1,320,\"q\",null,null,\"\",\"\",null,false]}}",
      "{\"_v\":2}", "{\"_v\":2,\"e\":[]}", "{\"_v\":2,\"e\":{\"/a\":[1,1,320,\"q\",null,null,\"\",\"\",null",
      "[1,2,3]",
      // Well laid out, but a name that is not UTF-8 makes the text not JSON at all.
      "{\"_v\":2,\"e\":{\"/a\xff\":[1,1,320,\"q\",null,null,\"\",\"\",null,false]}}",
  };
  for (const char* b : bodies) {
    ovt::TempDir home;
    ovt::write_file(home / "scan_cache.json", b);
    ScanCache c(home.path);
    EXPECT_EQ(c.size(), 0u) << b;
    EXPECT_FALSE(c.get("/a", 1, 1)) << b;
  }
  // Entries of the wrong length or type never answer; good ones beside them do.
  ovt::TempDir home;
  // /short has three items instead of ten and /bad has its time as a string. /good has a null
  // kbps, which is allowed, and an empty genre, which must come back as a value.
  ovt::write_file(home / "scan_cache.json",
                  "{\"_v\":2,\"e\":{\"/short\":[1,1,320],\"/bad\":[\"1\",1,320,\"q\",null,null,\"\",\"\",null,false],"
                  "\"/good\":[1,1,null,\"unknown\",null,null,\"\",\"\",\"\",false]}}");
  ScanCache c(home.path);
  EXPECT_FALSE(c.get("/short", 1, 1));
  EXPECT_FALSE(c.get("/bad", 1, 1));
  auto g = c.get("/good", 1, 1);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->quality, "unknown");
  EXPECT_EQ(*g->genre, "");
}

TEST(ScanCache, TheWrittenLayoutAndAnyOtherReadTheSame) {
  // The cache is read fast in the layout it is written in and leniently in any other: both
  // must answer the same, for escapes, non-ASCII names, missing values and a repeated key.
  ovt::TempDir home;
  std::vector<std::pair<std::string, CachedFacts>> put;
  CachedFacts odd = facts("Tab\there \"quoted\" \\ slash", std::nullopt);
  odd.kbps.reset();
  odd.bpm = 128;
  odd.key.reset();
  // Holds a four-byte character, a two-byte one and a control character, which JSON allows only as
  // an escape.
  odd.album = "\xf0\x9f\x8e\xb5 Caf\xc3\xa9 \x01";
  put.emplace_back("/music/Caf\xc3\xa9 \"B\".mp3", facts("Ay"));
  put.emplace_back("/music/\xe2\x80\x94 dash\\x.flac", odd);
  {
    ScanCache c(home.path);
    // The second stamp is negative, -5 and then -6. The cast keeps the subtraction signed, as i is
    // a size_t.
    for (size_t i = 0; i < put.size(); ++i) c.put(put[i].first, 100 + i, -5 - static_cast<int64_t>(i), put[i].second);
    ASSERT_TRUE(c.save());
  }
  const std::string written = ovt::read_file(home / "scan_cache.json");
  // The same entries, spaced out and with the first one repeated (the last one wins).
  auto j = nlohmann::json::parse(written);
  std::string spaced = j.dump(2);
  // Dumped as a JSON string, with quotes and escapes, so it can be spliced into the text as a key.
  const std::string first = nlohmann::json(put[0].first).dump();
  // The last brace closes the document and the one before it closes e, which sorts after _v. The
  // repeat therefore lands at the end of e.
  spaced.insert(spaced.rfind('}', spaced.rfind('}') - 1), ",\n" + first + ": [1, 2, 7, \"x\", null, null, \"Last\", \"\", null, false]\n");
  // Loads the text in a folder of its own and asks for each entry under its original stamps. One
  // more slot, at put.size(), asks for the first path under 1 and 2, the stamps of the repeat.
  auto answers = [&](const std::string& text) {
    ovt::TempDir h;
    ovt::write_file(h / "scan_cache.json", text);
    ScanCache c(h.path);
    std::vector<std::optional<CachedFacts>> out;
    for (size_t i = 0; i < put.size(); ++i) out.push_back(c.get(put[i].first, 100 + i, -5 - static_cast<int64_t>(i)));
    out.push_back(c.get(put[0].first, 1, 2));
    return out;
  };
  auto fast = answers(written), lenient = answers(spaced);
  for (size_t i = 0; i < put.size(); ++i) {
    ASSERT_TRUE(fast[i]) << i;
    EXPECT_EQ(fast[i]->artist, put[i].second.artist);
    EXPECT_EQ(fast[i]->album, put[i].second.album);
    EXPECT_EQ(fast[i]->kbps, put[i].second.kbps);
    EXPECT_EQ(fast[i]->bpm, put[i].second.bpm);
    EXPECT_EQ(fast[i]->key, put[i].second.key);
    EXPECT_EQ(fast[i]->genre, put[i].second.genre);
  }
  EXPECT_FALSE(fast[put.size()]);
  ASSERT_FALSE(lenient[0]);  // replaced by the repeat
  ASSERT_TRUE(lenient[1]);
  EXPECT_EQ(lenient[1]->artist, put[1].second.artist);
  EXPECT_EQ(lenient[1]->album, put[1].second.album);
  EXPECT_EQ(lenient[1]->bpm, put[1].second.bpm);
  ASSERT_TRUE(lenient[put.size()]);
  EXPECT_EQ(lenient[put.size()]->artist, "Last");
  // The written layout with the repeat reads the same way.
  std::string repeated = written;
  // The written text ends in two closing braces with no newline, so size() - 2 is just inside the
  // end of e.
  repeated.insert(repeated.size() - 2, "," + first + ":[1,2,7,\"x\",null,null,\"Last\",\"\",null,false]");
  auto fast_repeated = answers(repeated);
  EXPECT_FALSE(fast_repeated[0]);
  ASSERT_TRUE(fast_repeated[put.size()]);
  EXPECT_EQ(fast_repeated[put.size()]->artist, "Last");
}

TEST(ScanCache, DisabledInsideTheScannedFolderOrByEnvironment) {
  ovt::TempDir root;
  fs::create_directories(root / "support");
  ScanCache inside_root(root / "support", root.path);
  EXPECT_FALSE(inside_root.enabled());
  // put() on a disabled cache must be harmless, and save() must return false and write nothing
  // into the scanned folder.
  inside_root.put("/x", 1, 1, facts("x"));
  EXPECT_FALSE(inside_root.save());
  EXPECT_FALSE(fs::exists(root / "support/scan_cache.json"));

  ovt::TempDir home;
  ::setenv("PWK_NO_SCAN_CACHE", "1", 1);
  ScanCache off(home.path, "/music");
  ::unsetenv("PWK_NO_SCAN_CACHE");
  // The variable is already unset here, so the constructor must have read it and kept the result.
  EXPECT_FALSE(off.enabled());
  ::setenv("PWK_NO_SCAN_CACHE", "", 1);
  // Set but empty counts as not set.
  ScanCache on(home.path, "/music");
  ::unsetenv("PWK_NO_SCAN_CACHE");
  EXPECT_TRUE(on.enabled());
}

TEST(ScanCache, NamesThatAreNotUtf8AreNeverStored) {
  ovt::TempDir home;
  {
    ScanCache c(home.path);
    // The byte FF never occurs in UTF-8. Written out, this name would make the whole file
    // unreadable, so it is left out while save() still succeeds for the other entry.
    c.put("/m/bad\xFF.mp3", 1, 1, facts("x"));
    c.put("/m/ok.mp3", 1, 1, facts("x"));
    ASSERT_TRUE(c.save());
  }
  ScanCache c(home.path);
  EXPECT_FALSE(c.get("/m/bad\xFF.mp3", 1, 1));
  EXPECT_TRUE(c.get("/m/ok.mp3", 1, 1));
}
