// The ID3v2 byte-level reader: frame walk rules, text decoding and GEOB bodies.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/scan/id3.h"
#include "core/scan/tags_file.h"
#include "fixtures/fixtures.h"

namespace {

using namespace ovt;

std::string be32(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

std::string raw_frame(const std::string& id, const std::string& size, const std::string& body) {
  return id + size + std::string(2, '\0') + body;
}

// Frame ids the walk yields, joined by spaces.
std::string ids(std::string_view body, int version) {
  std::string out;
  for (const auto& f : ov::parse_id3_frames(body, version)) out += (out.empty() ? "" : " ") + std::string(f.id);
  return out;
}

TEST(TagsId3, FrameWalk) {
  std::string big(300, 'x');  // 300 = 0x12C plain, but 0x00 0x00 0x02 0x2C synchsafe
  struct Case {
    const char* what;
    std::string body;
    int version;
    std::string ids;
  };
  const Case cases[] = {
      {"v3 sizes are plain", raw_frame("TPE1", be32(300), big) + raw_frame("TALB", be32(1), "a"), 3, "TPE1 TALB"},
      {"v4 sizes are synchsafe", raw_frame("TPE1", synchsafe(300), big) + raw_frame("TALB", synchsafe(1), "a"), 4, "TPE1 TALB"},
      {"a synchsafe size read as plain misses the next frame",
       raw_frame("TPE1", synchsafe(300), big) + raw_frame("TALB", synchsafe(1), "a"), 3, "TPE1"},
      {"padding ends the walk", raw_frame("TPE1", be32(1), "a") + std::string(20, '\0') + raw_frame("TALB", be32(1), "a"), 3, "TPE1"},
      {"zero size ends the walk", raw_frame("TPE1", be32(1), "a") + raw_frame("TXXX", be32(0), "") + raw_frame("TALB", be32(1), "a"), 3, "TPE1"},
      {"negative size ends the walk", raw_frame("TPE1", be32(1), "a") + raw_frame("TXXX", be32(0x80000000u), "") + raw_frame("TALB", be32(1), "a"), 3, "TPE1"},
      {"a size past the end keeps the bytes there", raw_frame("TPE1", be32(1), "a") + raw_frame("TALB", be32(5000), "abc"), 3, "TPE1 TALB"},
      {"fewer than 10 bytes left", raw_frame("TPE1", be32(1), "a") + "TALB\0", 3, "TPE1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ids(c.body, c.version), c.ids);
  }
  std::string torn = raw_frame("TALB", be32(5000), "abc");
  auto frames = ov::parse_id3_frames(torn, 3);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].body, "abc");
}

TEST(TagsId3, TextDecoding) {
  struct Case {
    const char* what;
    uint8_t enc;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"Latin-1", 0, "Caf\xE9", "Caf\xC3\xA9"},
      {"UTF-16 little-endian BOM", 1, std::string("\xFF\xFE" "A\0m\0", 6), "Am"},
      {"UTF-16 big-endian BOM", 1, std::string("\xFE\xFF\0A\0m", 6), "Am"},
      {"UTF-16 without BOM reads little-endian", 1, std::string("A\0m\0", 4), "Am"},
      {"UTF-16BE", 2, std::string("\0A\0m", 4), "Am"},
      {"UTF-16BE keeps a BOM as a character", 2, std::string("\xFE\xFF\0A", 4), "\xEF\xBB\xBF" "A"},
      {"surrogate pair", 2, std::string("\xD8\x3D\xDE\x00", 4), "\xF0\x9F\x98\x80"},
      {"lone surrogate dropped", 2, std::string("\xD8\x3D\0A", 4), "A"},
      {"odd last byte dropped", 2, std::string("\0A\0", 3), "A"},
      {"UTF-8", 3, "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"bad UTF-8 bytes dropped", 3, "A\xFF" "B\xC3" "C\xED\xA0\x80" "D\xE2\x82", "ABCD"},
      {"unknown encoding reads as Latin-1", 9, "Am\xB0", "Am\xC2\xB0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ov::decode_id3_text(c.enc, c.bytes), c.text);
  }
}

TEST(TagsId3, TextReadersClean) {
  auto frames_of = [](const std::vector<Frame>& fs) {
    static std::vector<std::string> keep;  // the frame views point into these bytes
    keep.push_back(id3_tag(fs).substr(10));
    return ov::parse_id3_frames(keep.back(), 3);
  };
  // id3_text: BOMs removed anywhere, first of several values, trimmed.
  auto f = frames_of({{"TPE1", "\x01" + std::string("\xFF\xFE \0A\0\xFF\xFE" "B\0\0\0C\0", 14)}});
  EXPECT_EQ(ov::first_text(f, "TPE1"), "AB");
  EXPECT_EQ(ov::first_text(frames_of({{"TPE1", ""}}), "TPE1"), std::nullopt);
  EXPECT_EQ(ov::first_text(frames_of({{"TPE1", text_body("One", Enc::Latin1)}, {"TPE1", text_body("Two", Enc::Latin1)}}), "TPE1"), "One");

  // TBPM/TKEY: zero bytes, spaces and BOMs stripped from the ends only; last frame wins.
  auto t = ov::tempo_key_frames(frames_of({{"TKEY", text_body(" 12A minor", Enc::Latin1)},
                                           {"TBPM", text_body(std::string("\0 128.50 (tap)", 14), Enc::Latin1)},
                                           {"TBPM", text_body("fast", Enc::Latin1)}}));
  EXPECT_EQ(t.key, "12A mi");
  EXPECT_EQ(t.bpm, "128.50");
  t = ov::tempo_key_frames(frames_of({{"TKEY", text_body("Am", Enc::Latin1)}, {"TKEY", text_body("  ", Enc::Latin1)}}));
  EXPECT_TRUE(t.saw_key);
  EXPECT_EQ(t.key, std::nullopt);
  EXPECT_EQ(ov::tempo_key_frames(frames_of({{"TBPM", text_body("128.", Enc::Latin1)}})).bpm, "128");
}

TEST(TagsId3, GeobBodies) {
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::string> description;
    std::string payload;
  };
  const Case cases[] = {
      {"Latin-1", geob_body("Serato Autotags", "\x01\x01" "128"), "Serato Autotags", "\x01\x01" "128"},
      {"UTF-16 with BOM", geob_body("Serato Markers2", "PAY", Enc::Utf16Bom), "Serato Markers2", "PAY"},
      {"UTF-16BE", geob_body("Desc", "PAY", Enc::Utf16Be), "Desc", "PAY"},
      {"UTF-8", geob_body("D\xC3\xA9sc", "PAY", Enc::Utf8), "D\xC3\xA9sc", "PAY"},
      // Description bytes 00 41 01 00 00 00: the zero pair at offset 3 is odd, so the text is
      // U+0041 U+0100 and the terminator the pair at offset 4.
      {"UTF-16 terminator at an even offset", std::string("\x02mime\0\0\0\0A\x01\0\0\0PAY", 17), "A\xC4\x80", "PAY"},
      {"payload may hold zeros", geob_body("D", std::string("\0\0x", 3)), "D", std::string("\0\0x", 3)},
      {"no MIME terminator", std::string("\x00mime", 5), std::nullopt, ""},
      {"no description terminator", std::string("\x00mime\0name\0desc", 15), std::nullopt, ""},
      {"empty", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto g = ov::parse_geob(c.body);
    ASSERT_EQ(g.has_value(), c.description.has_value());
    if (!g) continue;
    EXPECT_EQ(g->description, *c.description);
    EXPECT_EQ(g->payload, c.payload);
  }
}

TEST(TagsId3, GeobMapKeepsWhatCameBeforeABadObject) {
  std::string tag = id3_tag({{"GEOB", geob_body("A", "1")},
                             {"GEOB", geob_body("B", "2")},
                             {"GEOB", geob_body("A", "3")},  // a later description wins
                             {"TIT2", text_body("t", Enc::Latin1)},
                             {"GEOB", std::string("\x00no terminators", 15)},
                             {"GEOB", geob_body("C", "4")}},
                            4);
  auto m = ov::geob_map(std::string_view(tag).substr(10), 4);
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"A", "3"}, {"B", "2"}}));
}

TEST(TagsId3, FileBytesViewsMatchTheFileWhereverTheyFall) {
  // Views are served from the head, a read-ahead window, a head-and-rest join or a read of
  // their own; a sequence of views, as the readers make them, must always give the file's
  // own bytes, clipped at its end.
  TempDir dir;
  std::string bytes;
  for (size_t i = 0; i < 200000; ++i) bytes += static_cast<char>((i * 7919) >> 5);
  auto p = dir / "f.bin";
  write_file(p, bytes);
  struct Step {
    uint64_t off;
    size_t len;
    bool load = false;  // loaded into the window rather than viewed
  };
  const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
      {"inside the head", {{0, 10}, {100, 3000}}},
      {"across the end of the head", {{4000, 500}, {10, 70000}}},
      {"a small read, then a large one inside its window", {{100000, 8}, {100008, 50000}, {100000, 65536}}},
      {"a large read running past the window", {{100000, 8}, {150000, 30000}}},
      {"at and past the end", {{199990, 8}, {199995, 100}, {200000, 4}, {250000, 4}, {150000, 1 << 20}}},
      {"a window at the very end", {{199000, 16}, {199500, 500}}},
      {"a large window loaded, then views inside and across it",
       {{120000, 30000, true}, {125000, 100}, {149990, 20}, {120000, 30000, true}, {130000, 8}}},
      {"loads inside the head and past the end", {{100, 200, true}, {199000, 5000, true}, {250000, 4, true}}},
  };
  // Dropped from the page cache first, the file's head comes partly or wholly from the disk
  // after the kernel was asked for its head and tail: the same bytes must come out.
  auto evict = [&] {
    int fd = ::open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  };
  for (ov::ColdRead cold : {ov::ColdRead::kNone, ov::ColdRead::kHead, ov::ColdRead::kHeadAndTail}) {
    for (const auto& [what, steps] : cases) {
      SCOPED_TRACE(what);
      if (cold != ov::ColdRead::kNone) evict();
      ov::FileBytes f(p.string(), 4096, cold);
      ASSERT_TRUE(f.ok());
      std::string scratch;
      for (const auto& st : steps) {
        std::string want = st.off < bytes.size() ? bytes.substr(st.off, st.len) : "";
        if (st.load) {
          EXPECT_EQ(std::string(f.load(st.off, st.len)), want) << "load " << st.off << "+" << st.len;
        }
        EXPECT_EQ(std::string(f.view(st.off, st.len, scratch)), want) << st.off << "+" << st.len;
        EXPECT_EQ(f.read(st.off, st.len), want) << st.off << "+" << st.len;
      }
    }
  }
  // With and without a head of its own (a file read only through the tag library), cold
  // and then warm, when the head comes from the page cache in the first call.
  for (size_t head : {size_t{0}, size_t{4096}}) {
    for (bool cold : {true, false}) {
      if (cold) evict();
      ov::FileBytes f(p.string(), head, ov::ColdRead::kHeadAndTail);
      ASSERT_TRUE(f.ok());
      EXPECT_EQ(f.read(0, 4), bytes.substr(0, 4));
      EXPECT_EQ(f.read(199000, 2000), bytes.substr(199000));
    }
  }
  write_file(dir / "empty.bin", "");
  ov::FileBytes empty((dir / "empty.bin").string(), 4096, ov::ColdRead::kHead);
  EXPECT_TRUE(empty.ok());
  EXPECT_EQ(empty.read(0, 10), "");
}

}  // namespace
