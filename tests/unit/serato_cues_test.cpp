// Serato's cue markers on bytes: the payloads Serato DJ itself wrote read into the cues,
// loops and colours their folders name and come back byte for byte; the text wrappings and
// their lenient base64; the legacy frame; malformed bodies refused with their reason.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/serato/cues.h"
#include "core/serato/id3_splice.h"
#include "fixtures/fixtures.h"

using namespace ov::serato;
namespace fs = std::filesystem;

namespace {

// The tests that read these payloads skip when the folder is absent. A pass on such a machine
// covers only the bytes built in this file.
const fs::path SERATO_TAGS = "/work/shared/testdata/serato-tags";

// Most significant byte first, whatever the machine's own order: 100 becomes 00 00 00 64.
std::string u32be(uint32_t n) {
  return {char(n >> 24), char((n >> 16) & 0xFF), char((n >> 8) & 0xFF), char(n & 0xFF)};
}
// One entry of a body: the type name, a NUL, the length of the data as four bytes, then the data.
// A COLOR entry with two bytes of data takes 5 + 1 + 4 + 2 = 12 bytes.
std::string entry(const std::string& type, const std::string& data) {
  return type + std::string(1, '\0') + u32be(static_cast<uint32_t>(data.size())) + data;
}
// The index is the second byte and the time the next four. Around the name there are 13 fixed
// bytes, the closing NUL included, so a cue named A has 14 bytes of data.
std::string cue_data(int index, uint32_t ms, const std::string& name) {
  return std::string(1, '\0') + char(index) + u32be(ms) + std::string(1, '\0') + std::string("\xcc\x00\x00", 3) +
         std::string(2, '\0') + name + std::string(1, '\0');
}
const std::string HEAD("\x01\x01", 2);

// An empty cue_colors or cue_names means they are not compared. When filled they need one value
// for each cue, as they are read with the cue's position in the list and not with its index. Cues
// and loops are always compared.
struct Expect {
  std::vector<std::pair<int, uint32_t>> cues;  // index, ms
  std::vector<uint32_t> cue_colors;
  std::vector<std::string> cue_names;
  std::vector<std::tuple<int, uint32_t, uint32_t, bool>> loops;  // index, start, end, locked
  bool bpmlock = false;
};

struct RealCase {
  std::string dir;   // folder under serato-tags
  std::string file;  // payload file
  // Tells how the payload is wrapped, which picks both the parser and the way the test unwraps the
  // body for itself.
  enum Layout { geob, wrapped, ogg } layout;
  Expect want;
};

}  // namespace

TEST(SeratoCues, PayloadsWrittenBySeratoReadAndRoundTrip) {
  if (!fs::exists(SERATO_TAGS)) GTEST_SKIP() << "no Serato sample payloads on this machine";
  const std::vector<std::tuple<int, uint32_t, uint32_t, bool>> aif_loops = {
      {0, 108776, 117124, false}, {2, 92080, 100428, false}, {3, 254, 2341, true}};
  const std::vector<RealCase> cases = {
      {"id3/analyzed", "Serato Markers2", RealCase::geob, Expect{}},
      {"flac/analyzed", "Serato Markers2", RealCase::wrapped, Expect{}},
      {"id3/bpmlock-enabled", "Serato Markers2", RealCase::geob, Expect{{}, {}, {}, {}, true}},
      {"id3/hotcue-00m00s-red", "Serato Markers2", RealCase::geob,
       Expect{{{0, 0}}, {0xcc0000}, {""}, {}, false}},
      {"id3/hotcue-colors",
       "Serato Markers2",
       RealCase::geob,
       Expect{{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}}, {0xcc0000, 0xcc8800, 0x0000cc, 0xcccc00, 0x00cc00, 0xcc00cc, 0x00cccc, 0x8800cc}, {}, {}, false}},
      {"id3/hotcues-with-names",
       "Serato Markers2",
       RealCase::geob,
       Expect{{{0, 0}, {1, 218456}, {2, 60004}}, {}, {"Hello, World!", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F", "\xC3\xA9\xC3\xA8\xC3\xAA"}, {}, false}},
      {"id3/saved-loops",
       "Serato Markers2",
       RealCase::geob,
       Expect{{}, {}, {}, {{0, 0, 2086, false}, {1, 0, 2086, true}, {2, 0, 2086, false}, {3, 0, 2086, false}}, false}},
      {"aif/hotcues-and-loops",
       "Serato Markers2",
       RealCase::geob,
       Expect{{{0, 0}, {1, 254}, {3, 21124}, {4, 58689}, {7, 213391}}, {}, {"Star of Track", "Cue", "", "", "End of Track"}, aif_loops, false}},
      {"flac/hotcues-and-loops",
       "Serato Markers2",
       RealCase::wrapped,
       Expect{{{0, 0}, {1, 254}, {3, 21124}, {5, 125472}, {7, 213391}}, {}, {}, {{0, 142167, 146341, false}, {2, 92080, 100428, false}, {3, 254, 2341, true}}, false}},
      {"mp4/hotcues-and-loops",
       "Serato Markers2",
       RealCase::wrapped,
       Expect{{{0, 254}, {1, 21124}, {3, 125472}, {4, 158863}, {5, 58689}, {7, 213124}}, {}, {"Start", "After Intro", "Break", "", "", "End"}, {{0, 254, 2341, false}, {2, 100428, 108776, false}, {3, 75385, 79559, true}}, false}},
      {"ogg/hotcues-and-loops",
       "serato_markers2",
       RealCase::ogg,
       Expect{{{0, 0}, {1, 254}, {3, 21124}, {4, 125472}, {5, 58689}, {7, 213391}}, {}, {}, {{0, 142167, 146341, false}, {1, 92080, 100428, false}, {3, 254, 2341, true}}, false}},
  };
  for (const RealCase& c : cases) {
    SCOPED_TRACE(c.dir);
    std::string raw = ovt::read_file(SERATO_TAGS / c.dir / (c.file + ".octet-stream"));
    CueSet set = c.layout == RealCase::geob      ? parse_geob(raw)
                 : c.layout == RealCase::wrapped ? parse_wrapped(raw)
                                                 : parse_ogg(raw);
    // Must be an ASSERT: the loop below reads the expected list at the same positions and would
    // run past its end if the sizes differed.
    ASSERT_EQ(set.cues.size(), c.want.cues.size());
    for (size_t i = 0; i < set.cues.size(); ++i) {
      EXPECT_EQ(set.cues[i].index, c.want.cues[i].first);
      EXPECT_EQ(set.cues[i].ms, c.want.cues[i].second);
      if (!c.want.cue_colors.empty()) {
        EXPECT_EQ(set.cues[i].color, c.want.cue_colors[i]);
      }
      if (!c.want.cue_names.empty()) {
        EXPECT_EQ(set.cues[i].name, c.want.cue_names[i]);
      }
    }
    ASSERT_EQ(set.loops.size(), c.want.loops.size());
    for (size_t i = 0; i < set.loops.size(); ++i) {
      auto [index, start, end, locked] = c.want.loops[i];
      EXPECT_EQ(set.loops[i].index, index);
      EXPECT_EQ(set.loops[i].start, start);
      EXPECT_EQ(set.loops[i].end, end);
      EXPECT_EQ(set.loops[i].locked, locked);
      EXPECT_EQ(color_hex(set.loops[i].color), "27aae1");  // Serato's one loop colour
    }
    EXPECT_EQ(set.color, DEFAULT_TRACK_COLOR);
    EXPECT_EQ(set.bpmlock, c.want.bpmlock);
    EXPECT_TRUE(set.other.empty());

    // Our writer gives back the very body Serato wrote.
    std::string body;
    if (c.layout == RealCase::geob) {
      // Two bytes come before the base64 text, and the first NUL ends it. Without a NUL, find
      // gives npos and substr takes all the rest.
      std::string_view p = std::string_view(raw).substr(2);
      body = lenient_base64(p.substr(0, p.find('\0')));
    } else if (c.layout == RealCase::ogg) {
      body = lenient_base64(raw);
    } else {
      // Here base64 is used twice. The outer layer gives a fixed prefix, then the same two bytes
      // and NUL-ended text as in the other form. The view p points into inner, so inner must stay
      // alive until the body is decoded.
      std::string inner = lenient_base64(raw);
      std::string_view p = std::string_view(inner).substr(WRAP_PREFIX.size() + 2);
      body = lenient_base64(p.substr(0, p.find('\0')));
    }
    // Some payloads end right after their last entry, without the final NUL.
    std::string rebuilt = build_body(set);
    EXPECT_TRUE(rebuilt == body || rebuilt == body + std::string(1, '\0')) << testing::PrintToString(rebuilt);
    // Also holds for payloads without the final NUL, where the bytes may differ by that one:
    // reading the rebuilt body must give the same set.
    EXPECT_EQ(parse_body(build_body(set)), set);
  }
}

TEST(SeratoCues, EmptySetIsTheGolden470BytePayload) {
  if (!fs::exists(SERATO_TAGS)) GTEST_SKIP() << "no Serato sample payloads on this machine";
  std::string golden = ovt::read_file(SERATO_TAGS / "id3/analyzed/Serato Markers2.octet-stream");
  ASSERT_EQ(golden.size(), GEOB_PAYLOAD_SIZE);
  // Byte for byte, so the padding up to the fixed size must be right as well, not just the cues.
  EXPECT_EQ(build_geob(CueSet{}), golden);
  // The wrapped form of FLAC files wraps the same payload.
  EXPECT_EQ(parse_wrapped(build_wrapped(CueSet{})), parse_geob(golden));
}

TEST(SeratoCues, LegacyFramesWrittenBySerato) {
  if (!fs::exists(SERATO_TAGS)) GTEST_SKIP() << "no Serato sample payloads on this machine";
  CueSet colors = parse_markers_legacy(ovt::read_file(SERATO_TAGS / "id3/hotcue-colors/Serato Markers_.octet-stream"));
  ASSERT_EQ(colors.cues.size(), 5u);  // the legacy frame has five cue slots
  EXPECT_EQ(colors.cues[2].color, 0x0000ccu);
  EXPECT_EQ(colors.cues[4].color, 0x00cc00u);
  CueSet names = parse_markers_legacy(ovt::read_file(SERATO_TAGS / "id3/hotcues-with-names/Serato Markers_.octet-stream"));
  ASSERT_EQ(names.cues.size(), 3u);
  EXPECT_EQ(names.cues[1].ms, 218456u);
  EXPECT_EQ(names.cues[2].ms, 60004u);
  CueSet loops = parse_markers_legacy(ovt::read_file(SERATO_TAGS / "id3/saved-loops/Serato Markers_.octet-stream"));
  ASSERT_EQ(loops.loops.size(), 4u);
  EXPECT_EQ(loops.loops[0].index, 0);  // the first loop slot follows the five cue slots
  EXPECT_EQ(loops.loops[1].locked, true);
  EXPECT_EQ(loops.loops[3].end, 2086u);
}

TEST(SeratoCues, LegacyEntryRules) {
  // Spreads a number over four bytes with seven bits in each, so the top bit stays clear. 1000
  // becomes 0, 0, 7, 104, since 7 * 128 + 104 = 1000.
  auto packed = [](uint32_t v) {
    return std::string{char((v >> 21) & 0x7f), char((v >> 14) & 0x7f), char((v >> 7) & 0x7f), char(v & 0x7f)};
  };
  // Builds one slot of 1 + 4 + 1 + 4 + 6 + 4 + 1 + 1 = 22 bytes. The byte before each time tells
  // whether that time is set: 0 means it is, 7f means it is not.
  auto entry22 = [&](bool start, uint32_t s, bool end, uint32_t e, uint8_t type, bool locked) {
    std::string x;
    x += start ? '\0' : '\x7f';
    x += packed(s);
    x += end ? '\0' : '\x7f';
    x += packed(e);
    x += std::string(6, '\0');
    x += packed(0x00cc8800 & 0xffffff);
    x += char(type);
    x += char(locked ? 1 : 0);
    return x;
  };
  std::string frame = std::string("\x02\x05", 2) + u32be(9);
  frame += entry22(true, 1000, false, 0, 1, false);   // 0: cue
  frame += entry22(false, 0, false, 0, 1, false);     // 1: cue without a start: skipped
  // Fills slots 2 to 6 with unset entries. Slots 0 to 4 are for cues and loops start at slot 5, so
  // the entry after these, slot 7, is loop 7 - 5 = 2.
  for (int k = 2; k < 7; ++k) frame += entry22(false, 0, false, 0, 0, false);
  frame += entry22(true, 5000, true, 9000, 3, true);  // 7: loop slot 2
  // The header promises 9 entries, but only 10 of the last one's 22 bytes are there. The reader
  // keeps what it has so far and does not throw.
  frame += entry22(true, 1, true, 2, 3, false).substr(0, 10);  // 8: cut short, ends the reading
  CueSet s = parse_markers_legacy(frame);
  ASSERT_EQ(s.cues.size(), 1u);
  EXPECT_EQ(s.cues[0].ms, 1000u);
  EXPECT_EQ(s.cues[0].color, 0xcc8800u);
  ASSERT_EQ(s.loops.size(), 1u);
  EXPECT_EQ(s.loops[0].index, 2);
  EXPECT_EQ(s.loops[0].start, 5000u);
  EXPECT_EQ(s.loops[0].end, 9000u);
  EXPECT_TRUE(s.loops[0].locked);
  // This frame gives neither a track colour nor a BPM lock, so both stay unset and the colour does
  // not fall back to the default.
  EXPECT_FALSE(s.color);
  EXPECT_FALSE(s.bpmlock);
}

TEST(SeratoCues, UnknownEntriesPassThroughBetweenCues) {
  std::string flip = entry("FLIP", std::string("\x00\x01\x02\xff", 4));
  // The entries stand in the order the writer uses: colour, cues, unknown ones, BPM lock, closing
  // NUL. Only because of that can the rewrite be compared byte for byte.
  std::string body = HEAD + entry("COLOR", std::string("\x00\x11\x22\x33", 4)) + entry("CUE", cue_data(0, 100, "A")) +
                     entry("CUE", cue_data(1, 200, "B")) + flip + entry("BPMLOCK", std::string(1, '\x01')) +
                     std::string(1, '\0');
  CueSet s = parse_body(body);
  ASSERT_EQ(s.cues.size(), 2u);
  EXPECT_EQ(s.cues[1].name, "B");
  ASSERT_EQ(s.other.size(), 1u);
  EXPECT_EQ(s.other[0].type, "FLIP");
  EXPECT_EQ(build_body(s), body);
  // A flip between the cues still gives both, and the rewrite keeps its bytes.
  std::string between = HEAD + entry("CUE", cue_data(0, 100, "A")) + flip + entry("CUE", cue_data(1, 200, "B"));
  CueSet t = parse_body(between);
  EXPECT_EQ(t.cues.size(), 2u);
  // Only the presence of the bytes is asked for. The writer may put the unknown entry in another
  // place than between the two cues.
  EXPECT_NE(build_body(t).find(flip), std::string::npos);
}

TEST(SeratoCues, MalformedBodiesAreRefusedWithTheirReason) {
  const std::string cue = entry("CUE", cue_data(0, 100, "A"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "not a Markers2 body"},
      {"\x01", "not a Markers2 body"},
      {"\x02\x01" + cue, "not a Markers2 body"},
      {HEAD + "CUE", "truncated entry"},                         // no NUL after the name
      {HEAD + std::string("CUE\0\0\0", 6), "truncated entry"},   // inside the length
      {HEAD + cue.substr(0, cue.size() - 3), "truncated entry"},  // inside the data
      {HEAD + std::string("CUE\0\xff\xff\xff\xff", 8) + "x", "truncated entry"},  // a length past the end
  };
  for (const auto& [body, reason] : cases) {
    SCOPED_TRACE(testing::PrintToString(body));
    // EXPECT_THROW cannot look at the message, so the exception is caught by hand and its reason
    // compared.
    try {
      parse_body(body);
      ADD_FAILURE() << "accepted";
    } catch (const BadMarkers& e) {
      EXPECT_EQ(std::string(e.what()), reason);
    }
  }
  // Entries shorter than their minimum are skipped, not fatal; a NUL where a name starts ends the body.
  CueSet s = parse_body(HEAD + entry("CUE", std::string(12, '\0')) + entry("LOOP", std::string(20, '\0')) +
                        entry("COLOR", "ab") + std::string(1, '\0') + "garbage");
  EXPECT_TRUE(s.cues.empty());
  EXPECT_TRUE(s.loops.empty());
  EXPECT_FALSE(s.color);
  // Sound base64, but the decoded text lacks the expected prefix.
  EXPECT_THROW(parse_wrapped(serato_base64("just some text")), BadMarkers);
  EXPECT_THROW(parse_markers_legacy("\x02\x05\x00"), BadMarkers);
  // A header of full length with a count of zero is still refused when its first byte is not 02.
  EXPECT_THROW(parse_markers_legacy(std::string("\x01\x05\0\0\0\0", 6)), BadMarkers);
  // Leniency covers padding, line breaks and a stray last character. A character outside the
  // alphabet in the middle is still an error.
  EXPECT_THROW(lenient_base64("AQ*D"), BadMarkers);
}

TEST(SeratoCues, LenientBase64AndPayloadLength) {
  CueSet drop;
  drop.cues.push_back({0, 61'234, 0xcc0000, "Drop"});
  std::string geob = build_geob(drop);
  EXPECT_EQ(geob.size(), GEOB_PAYLOAD_SIZE);
  CueSet back = parse_geob(geob);
  ASSERT_EQ(back.cues.size(), 1u);
  EXPECT_EQ(back.cues[0], drop.cues[0]);

  // Trailing "=", carriage returns and a stray last character read as the clean text does.
  std::string b64 = serato_base64(build_body(drop));
  const std::vector<std::string> variants = {b64 + "==", "\r\n " + b64 + "\r\n", b64 + "Q", b64 + std::string(3, '\0')};
  for (const std::string& v : variants) EXPECT_EQ(parse_ogg(v), parse_ogg(b64)) << v;
  // Lines are 72 characters long, so the newlines stand at 72, 145 and so on, 73 apart. The last
  // line has none.
  for (size_t i = 72; i < b64.size(); i += 73) EXPECT_EQ(b64[i], '\n');
  EXPECT_NE(b64.back(), '\n');

  // A set whose base64 passes 467 characters ends with exactly one NUL.
  CueSet big;
  // Each cue takes 8 bytes for type, NUL and length plus 13 + 30 bytes of data, 51 in all. Eight
  // make 408 bytes, which is at least 544 base64 characters and so over the 467 that fit.
  for (int i = 0; i < 8; ++i) big.cues.push_back({i, uint32_t(i) * 1000, 0x00cc00, std::string(30, char('a' + i))});
  std::string long_geob = build_geob(big);
  EXPECT_GT(long_geob.size(), GEOB_PAYLOAD_SIZE);
  EXPECT_EQ(long_geob.back(), '\0');
  // The byte before the final NUL is text, which shows that a long payload gets its terminator and
  // no padding.
  EXPECT_NE(long_geob[long_geob.size() - 2], '\0');
  EXPECT_EQ(parse_geob(long_geob).cues, big.cues);
}

TEST(SeratoCues, SummaryKeepsTheFirstEightDotsByIndex) {
  CueSet s;
  // Added from 9 down to 0, so a summary that kept the order of insertion would start with the
  // wrong dot.
  for (int i = 9; i >= 0; --i) s.cues.push_back({i, uint32_t(i) * 100, 0x0000cc, ""});
  CueSet sorted = parse_body(build_body(s));
  nlohmann::json j = summary(sorted);
  EXPECT_EQ(j["n"], 10);
  // The count stays at 10 while the dots stop at eight, each a time and a colour. The summary must
  // still carry all the cues, since from_summary gives back all ten below.
  ASSERT_EQ(j["dots"].size(), 8u);
  EXPECT_EQ(j["dots"][0], nlohmann::json::array({0, "0000cc"}));
  EXPECT_EQ(j["dots"][7], nlohmann::json::array({700, "0000cc"}));
  EXPECT_EQ(from_summary(j).cues, sorted.cues);
  EXPECT_EQ(summary(std::nullopt), nlohmann::json({{"n", 0}, {"loops", 0}, {"dots", nlohmann::json::array()}}));
  // A track colour alone is not a cue or a loop, so the summary is the same as for a file with no
  // markers.
  CueSet only_color;
  only_color.color = 0x123456;
  EXPECT_EQ(summary(only_color), summary(std::nullopt));
}

TEST(SeratoCues, TagSpliceChangesOnlyTheCueFrames) {
  using ovt::Enc;
  std::string markers = ovt::geob_body(MARKERS2, build_geob(CueSet{}));
  std::string auto_tags = ovt::geob_body("Serato Autotags", ovt::serato_autotags_payload("128.00"));
  std::string title = ovt::text_body("Song", Enc::Latin1);
  for (int version : {3, 4}) {
    SCOPED_TRACE(version);
    // The 1024 bytes of padding leave room for the new frame, so the tag can keep its size. The
    // other GEOB frame has a different description and must not be taken for the cue frame.
    std::string old = ovt::id3_tag({{"TIT2", title}, {"GEOB", markers}, {"GEOB", auto_tags}}, version, 1024);
    CueSet drop;
    drop.cues.push_back({0, 61'234, 0xcc0000, "Drop"});
    std::string tag = splice_geobs(old, {{MARKERS2, build_geob(drop)}});
    // Same version, same size (the new frame fits in the padding), frames in their places.
    EXPECT_EQ(tag.size(), old.size());
    // Covers the ID3 mark, the version and the flags. The size field comes after them and is
    // covered by comparing the sizes above.
    EXPECT_EQ(tag.substr(0, 6), old.substr(0, 6));
    std::string want = ovt::id3_tag({{"TIT2", title}, {"GEOB", ovt::geob_body(MARKERS2, build_geob(drop))}, {"GEOB", auto_tags}},
                                    version, 0);
    // The ten header bytes are left out because the wanted tag is built without padding and so
    // states another size. The frames after them must match up to where the padding starts.
    EXPECT_EQ(tag.substr(10, want.size() - 10), want.substr(10));
  }
  // A tag without room grows with padding; a file without a tag gets a 2.4 tag.
  std::string tight = ovt::id3_tag({{"TIT2", title}}, 3, 0);
  std::string grown = splice_geobs(tight, {{MARKERS2, build_geob(CueSet{})}});
  EXPECT_GT(grown.size(), tight.size() + GEOB_PAYLOAD_SIZE);
  // Byte 3 of a tag is its major version. An existing tag keeps the one it has, and only a new tag
  // is given 4.
  EXPECT_EQ(grown[3], 3);
  EXPECT_EQ(splice_geobs("", {{MARKERS2, "x"}})[3], 4);

  // Tags a rewrite would change beyond the cues are refused.
  std::string v3 = ovt::id3_tag({{"TIT2", title}}, 3, 16);
  std::string unsync = v3;
  // Sets the top bit of the flags byte, which in ID3v2 means unsynchronisation.
  unsync[5] = '\x80';
  std::string stray = v3;
  stray[stray.size() - 3] = 'x';  // bytes in the padding
  std::string cut = v3;
  // The first frame starts after the 10 header bytes, with four for its name and four for its
  // size, so this is the lowest byte of the size. A frame of 100 bytes would run past the short
  // title and the 16 bytes of padding.
  cut[10 + 7] = 100;  // the frame claims more bytes than the tag holds
  // The MIME type has no closing NUL, so the description that tells one GEOB frame from another
  // cannot be read.
  std::string bad_geob = ovt::id3_tag({{"GEOB", std::string("\0application", 12)}}, 3, 0);
  for (const std::string& t : {unsync, stray, cut, bad_geob, std::string("ID3\x02\0\0\0\0\0\0", 10)})
    EXPECT_THROW(splice_geobs(t, {{MARKERS2, "x"}}), UnsafeTag) << testing::PrintToString(t);
}
