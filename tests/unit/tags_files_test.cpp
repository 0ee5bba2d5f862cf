// The readers against files nobody on the project made, hostile bytes, and their bounds;
// and read_song, which must answer exactly what the single readers answer.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/tfilestream.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <regex>

#include "core/common/app.h"
#include "core/common/text.h"
#include "core/scan/tags.h"
#include "core/scan/tags_file.h"
#include "core/scan/tags_taglib.h"
#include "fixtures/fixtures.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace ovt;

// Third-party samples live outside the repository; tests that need them skip without them.
const fs::path kPublic = ovt::public_audio_dir().value_or(fs::path("/nonexistent/public-audio"));
const bool kHavePublic = ovt::public_audio_dir().has_value();

std::string mp3_frame(int bri = 9) {
  std::string f = {'\xFF', '\xFB', static_cast<char>(bri << 4), '\0'};
  f.resize(417, '\0');
  return f;
}


// read_song against the single readers, with and without genres.
void expect_same_as_readers(const std::string& path) {
  SCOPED_TRACE(path);
  fs::path p(path);
  std::string name = p.filename().string();
  std::string ext = ov::ext_of(name);
  std::string stem = name.substr(0, name.size() - ext.size());
  uint64_t size = 0;
  std::error_code ec;
  if (fs::is_regular_file(p, ec)) size = fs::file_size(p, ec);
  ov::Quality q = ov::quality(path, ext, size);
  ov::BpmRead b = ov::read_bpm(path, ext, stem);
  ov::SongMeta m = ov::song_meta(path, ext, stem);
  std::string g = ov::read_genre_raw(path);
  for (bool genres : {true, false}) {
    ov::SongFacts s = ov::read_song(path, ext, stem, size, genres);
    EXPECT_EQ(s.q.kbps, q.kbps);
    EXPECT_EQ(s.q.text, q.text);
    EXPECT_EQ(s.b.bpm, b.bpm);
    EXPECT_EQ(s.b.key, b.key);
    EXPECT_EQ(s.b.sbpm, b.sbpm);
    EXPECT_EQ(s.meta.artist, m.artist);
    EXPECT_EQ(s.meta.album, m.album);
    EXPECT_EQ(s.genre, genres ? std::optional<std::string>(g) : std::nullopt);
  }
}

void expect_sane(const std::string& path, const ov::SongFacts& s) {
  SCOPED_TRACE(path);
  if (s.q.kbps) {
    // Not 8: TagLib's rate of the tiny public MP4 and Ogg files (a second of sound under large
    // tags) is 1 to 4 kbit/s, and ffprobe agrees for the MP4 ones.
    EXPECT_GE(*s.q.kbps, 1);
    EXPECT_LE(*s.q.kbps, 9999);
  }
  static const std::regex quality_text(R"(lossless|unknown|[0-9]+ kbps( CBR| VBR)?)");
  EXPECT_TRUE(std::regex_match(s.q.text, quality_text)) << s.q.text;
  EXPECT_EQ(s.q.text == "unknown", !s.q.kbps);
  if (s.b.bpm) {
    EXPECT_GE(*s.b.bpm, 40);
    EXPECT_LE(*s.b.bpm, 250);
  }
  if (s.b.key) {
    EXPECT_FALSE(s.b.key->empty());
    EXPECT_LE(ov::char_count(*s.b.key), 6u);
  }
  EXPECT_LE(ov::char_count(s.meta.artist), 120u);
  EXPECT_LE(ov::char_count(s.meta.album), 120u);
  EXPECT_TRUE(ov::valid_utf8(s.meta.artist) && ov::valid_utf8(s.meta.album) && ov::valid_utf8(*s.genre));
}

class TagsFiles : public ::testing::Test {
 protected:
  TempDir dir;
  std::string file(const std::string& name, const std::string& bytes) {
    write_file(dir / name, bytes);
    return (dir / name).string();
  }
};

TEST_F(TagsFiles, HostileBytes) {
  std::mt19937 rng(20240521);
  std::string noise(20000, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  std::string tag = id3_tag({{"TPE1", text_body("Kept", Enc::Latin1)}, {"TALB", text_body("Album", Enc::Latin1)}});
  std::string real = kHavePublic ? read_file(kPublic / "silence-44-s.mp3") : std::string();
  struct Case {
    const char* what;
    std::string name;
    std::string bytes;
    std::string quality;
    std::string artist;
    std::string album;
  };
  const Case cases[] = {
      {"zero bytes", "Artist - Zero.mp3", "", "unknown", "Artist", ""},
      {"random bytes", "Noise.mp3", noise, "", "", ""},
      {"only a tag header", "Head.mp3", "ID3\x03", "unknown", "", ""},
      {"truncated real MP3", "Cut.mp3", real.substr(0, real.size() / 3), "", "piman", "Quod Libet Test Data"},
      {"truncated inside its tag", "Cut2.mp3", real.substr(0, 300), "unknown", "piman", "Quod Libet Test Data"},
      // The header claims more than the file holds: what is there is still read.
      {"tag size past the end", "Past.mp3", tag.substr(0, 6) + synchsafe(900000) + tag.substr(10), "unknown", "Kept", "Album"},
      {"frame size zero", "Zero.mp3",
       id3_tag({{"TPE1", text_body("Kept", Enc::Latin1)}}).substr(0, 10 + 15) + std::string("TXXX\0\0\0\0\0\0", 10) +
           std::string(id3_tag({{"TALB", text_body("Lost", Enc::Latin1)}}).substr(10)) + mp3_frame(),
       "128 kbps CBR", "Kept", ""},
      {"GEOB without terminators", "Geob.mp3",
       id3_tag({{"GEOB", std::string("\x00mime", 5)}, {"TPE1", text_body("Kept", Enc::Latin1)}}) + mp3_frame(),
       "128 kbps CBR", "Kept", ""},
      {"AIFF with a chunk running past the end", "Odd.aiff", std::string("FORM\0\0\0\x20" "AIFFCOMM\x7F\xFF\xFF\xFF", 20), "lossless", "", ""},
      {"WAV with zero-length chunks", "Tiny.wav", "RIFF\x10\0\0\0WAVE" + std::string(8000, '\0'), "lossless", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!kHavePublic && std::string(c.name).rfind("Cut", 0) == 0) continue;  // made from a public sample
    std::string p = file(c.name, c.bytes);
    std::string ext = ov::ext_of(c.name), stem = c.name.substr(0, c.name.size() - ext.size());
    ov::SongFacts s = ov::read_song(p, ext, stem, c.bytes.size(), true);
    expect_sane(p, s);
    if (!c.quality.empty()) {
      EXPECT_EQ(s.q.text, c.quality);
    }
    if (!c.artist.empty() || c.quality == "unknown") {
      EXPECT_EQ(s.meta.artist, c.artist);
    }
    EXPECT_EQ(s.meta.album, c.album);
    expect_same_as_readers(p);
    (void)ov::geob_frames(p);
    (void)ov::read_genre(p);
  }
}

TEST_F(TagsFiles, UnopenablePathsGiveEmptyAnswers) {
  // Running as root reads anything, so a folder and a dangling link stand in for a file
  // without permission.
  fs::create_directory(dir / "Artist - Folder 8A 124.mp3");
  fs::create_directory(dir / "Folder.flac");
  fs::create_symlink(dir / "nowhere.mp3", dir / "Artist - Link.mp3");
  for (const char* name : {"Artist - Folder 8A 124.mp3", "Folder.flac", "Artist - Link.mp3"}) {
    SCOPED_TRACE(name);
    std::string p = (dir / name).string();
    std::string ext = ov::ext_of(name), stem = std::string(name).substr(0, std::strlen(name) - ext.size());
    ov::SongFacts s = ov::read_song(p, ext, stem, 0, true);
    EXPECT_EQ(s.q.text, ext == ".flac" ? "lossless" : "unknown");
    EXPECT_EQ(s.meta.album, "");
    EXPECT_EQ(s.genre, "");
    EXPECT_TRUE(ov::geob_frames(p).empty());
    EXPECT_EQ(ov::id3_text(p, "TPE1"), std::nullopt);
    expect_same_as_readers(p);
  }
  // The name still speaks when the file cannot.
  ov::SongFacts s = ov::read_song((dir / "Artist - Folder 8A 124.mp3").string(), ".mp3", "Artist - Folder 8A 124", 0, true);
  EXPECT_EQ(s.b.bpm, 124);
  EXPECT_EQ(s.b.key, "8A");
  EXPECT_EQ(s.meta.artist, "Artist");
}

TEST_F(TagsFiles, ReadLimitsOfTextAndObjectFrames) {
  auto serato = Frame{"GEOB", geob_body("Serato Autotags", serato_autotags_payload("125.00"))};
  auto tkey = Frame{"TKEY", text_body("Am", Enc::Latin1)};
  // Past 2,000,000 tag bytes the text readers stop; Serato's objects are read to 8,000,000.
  std::string p = file("big.mp3", id3_tag({{"APIC", std::string(2100000, 'p')}, tkey, serato}, 4) + mp3_frame(14));
  EXPECT_EQ(ov::id3_text(p, "TKEY"), std::nullopt);
  EXPECT_EQ(ov::geob_frames(p).count("Serato Autotags"), 1u);
  ov::BpmRead b = ov::read_bpm(p, ".mp3", "x");
  EXPECT_EQ(b.bpm, 125);
  EXPECT_TRUE(b.sbpm);
  EXPECT_EQ(b.key, std::nullopt);
  EXPECT_EQ(ov::quality(p, ".mp3", 0).text, "320 kbps CBR");
  expect_same_as_readers(p);

  std::string q = file("huge.mp3", id3_tag({{"APIC", std::string(8100000, 'p')}, serato}, 4) + mp3_frame(14));
  EXPECT_TRUE(ov::geob_frames(q).empty());
  EXPECT_FALSE(ov::read_bpm(q, ".mp3", "x").sbpm);
  EXPECT_EQ(ov::quality(q, ".mp3", 0).text, "320 kbps CBR");
  expect_same_as_readers(q);

  // A tag that ends just past the first read, and one whose frame headers start inside it.
  for (size_t art : {60000u, 69000u, 70000u, 140000u}) {
    std::string r = file("mid" + std::to_string(art) + ".mp3",
                         id3_tag({{"APIC", std::string(art, 'p')}, tkey, serato}, 3) + mp3_frame(12));  // 224 kbit/s
    expect_same_as_readers(r);
    EXPECT_EQ(ov::read_song(r, ".mp3", "x", 0, true).q.text, "224 kbps CBR");
  }
}

// The tag walk reads a frame's body only when asked. Against the walk of the whole body it
// replaced: the same frames and bodies for every limit, and the same objects, wherever the
// head, the read-ahead window and the frames fall, and whatever the tag gets wrong.
TEST(TagWalk, FramesBodiesAndObjectsAsTheWholeBodyGivesThem) {
  ovt::TempDir t;
  auto be32 = [](uint32_t n) {
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
  };
  // A GEOB body with a file name too long for the part read to name it.
  auto long_named = [](const std::string& desc, const std::string& payload) {
    return std::string(1, '\0') + "application/octet-stream" + std::string(1, '\0') + std::string(3000, 'n') +
           std::string(1, '\0') + desc + std::string(1, '\0') + payload;
  };
  const std::string overview_path = "/work/shared/testdata/serato-tags/id3/analyzed/Serato Overview.octet-stream";
  const std::string overview = fs::exists(overview_path) ? ovt::read_file(overview_path) : std::string(3842, 'o');
  const std::string autotags = ovt::serato_autotags_payload("128.00");
  const ovt::Frame title{"TIT2", ovt::text_body("A Title", ovt::Enc::Latin1)};
  const ovt::Frame artist{"TPE1", ovt::text_body("Ártist", ovt::Enc::Utf16Bom)};
  const ovt::Frame bpm{"TBPM", ovt::text_body("126", ovt::Enc::Latin1)};
  const ovt::Frame key{"TKEY", ovt::text_body("8A", ovt::Enc::Latin1)};
  const ovt::Frame auto_geob{"GEOB", ovt::geob_body("Serato Autotags", autotags)};
  const ovt::Frame over_geob{"GEOB", ovt::geob_body("Serato Overview", overview)};
  const std::string audio = mp3_frame(9) + mp3_frame(9) + std::string(20000, '\x55');

  std::vector<std::pair<std::string, std::string>> files = {
      {"small.mp3", ovt::id3_tag({title, artist, bpm, key, auto_geob, over_geob}, 3) + audio},
      {"private-between.mp3",
       ovt::id3_tag({title, bpm, {"PRIV", std::string(100000, 'p')}, auto_geob, key, over_geob}, 3, 500) + audio},
      {"v4-picture-first.mp3",
       ovt::id3_tag({{"APIC", std::string(200000, 'a')}, artist, key, over_geob, auto_geob}, 4) + audio},
      {"long-names.mp3",
       ovt::id3_tag({{"GEOB", long_named("Other", std::string(5000, 'x'))},
                     {"GEOB", long_named("Serato Autotags", autotags)}, bpm},
                    3) + audio},
      {"bad-object-in-the-middle.mp3",
       ovt::id3_tag({auto_geob, {"GEOB", std::string("\0abc", 4)}, over_geob}, 3) + audio},
      {"same-name-twice-and-utf16.mp3",
       ovt::id3_tag({auto_geob, {"GEOB", ovt::geob_body("Serato Overview", "first", ovt::Enc::Utf16Bom)},
                     {"GEOB", ovt::geob_body("Serato Autotags", "second")}, over_geob},
                    3) + audio},
      {"zero-size-frame.mp3", ovt::id3_tag({title, {"TXXX", ""}, key}, 3) + audio},
      {"runs-past-its-tag.mp3",
       [&] {
         std::string tag = ovt::id3_tag({title, {"PRIV", std::string(40000, 'p')}, key}, 3);
         size_t priv = 10 + 10 + title.body.size();
         tag.replace(priv + 4, 4, be32(90000));  // claims more than the tag holds
         return tag + audio;
       }()},
      {"negative-size.mp3",
       [&] {
         std::string tag = ovt::id3_tag({title, key, auto_geob}, 3);
         tag.replace(10 + 10 + title.body.size() + 4, 4, be32(0x80000010u));
         return tag + audio;
       }()},
      {"cut-short.mp3", ovt::id3_tag({title, {"PRIV", std::string(300000, 'p')}, auto_geob}, 3).substr(0, 50000)},
      {"no-tag.mp3", audio},
  };
  // WAV and AIFF keep their tag in a chunk after the audio.
  auto chunked = [&](const std::string& name, bool aiff, const std::string& tag) {
    std::string fmt(16, '\1'), data(70001, '\2');
    std::string le_fmt = {16, 0, 0, 0}, le_data = {static_cast<char>(0x71), static_cast<char>(0x11), 1, 0};
    std::string b = aiff ? "FORM" + be32(0) + "AIFFCOMM" + be32(18) + std::string(18, '\1') + "SSND" + be32(70001) +
                               data + std::string(1, '\0')
                         : "RIFF" + std::string(4, '\0') + "WAVEfmt " + le_fmt + fmt + "data" + le_data + data +
                               std::string(1, '\0');
    ovt::write_file(t / name, b);
    ovt::add_id3_chunk(t / name, tag);
    return name;
  };
  std::vector<fs::path> paths;
  for (const auto& [name, bytes] : files) {
    ovt::write_file(t / name, bytes);
    paths.push_back(t / name);
  }
  paths.push_back(t / chunked("chunk.wav", false, ovt::id3_tag({artist, auto_geob, {"PRIV", std::string(90000, 'p')}, over_geob}, 3)));
  paths.push_back(t / chunked("chunk.aiff", true, ovt::id3_tag({key, over_geob, auto_geob}, 4)));
  if (kHavePublic)
    for (const auto& e : fs::directory_iterator(kPublic)) paths.push_back(e.path());

  const size_t limits[] = {0, 9, 10, 11, 64, 1000, 40000, 150000, ov::ID3_OBJECT_LIMIT};
  size_t walked = 0, objects = 0;
  for (const auto& path : paths) {
    const std::string whole = ovt::read_file(path);
    for (size_t head : {size_t{10}, size_t{4096}, size_t{32768}}) {
      SCOPED_TRACE(path.string() + ", head " + std::to_string(head));
      ov::FileBytes f(path.string(), head);
      ASSERT_TRUE(f.ok());
      auto at = ov::object_tag_at(f);
      auto ref_tag = ov::object_tag(f, ov::ID3_OBJECT_LIMIT);
      if (!at || !ref_tag) {
        EXPECT_FALSE(at && ov::TagWalk::at(f, *at, ov::ID3_OBJECT_LIMIT)) << "a walk without a tag";
        continue;
      }
      for (size_t limit : limits) {
        auto walk = ov::TagWalk::at(f, *at, limit);
        ASSERT_TRUE(walk);
        EXPECT_EQ(walk->header().version, ref_tag->header.version);
        // The reference: the whole body as the file holds it, cut at the limit.
        std::string body = whole.substr(std::min<size_t>(whole.size(), *at + 10));
        body = body.substr(0, std::min<size_t>(ref_tag->header.size, limit));
        for (size_t within : limits) {
          if (within > limit) continue;
          auto ref = ov::parse_id3_frames(std::string_view(body).substr(0, within), ref_tag->header.version);
          size_t n = walk->count_within(within);
          ASSERT_EQ(n, ref.size()) << "limit " << limit << ", within " << within;
          for (size_t i = 0; i < n; ++i) {
            const auto& fr = walk->frames()[i];
            std::string scratch;
            EXPECT_EQ(fr.id_view(), ref[i].id) << "frame " << i;
            EXPECT_EQ(walk->body(f, fr, within, scratch), ref[i].body) << "frame " << i << ", within " << within;
            EXPECT_EQ(walk->body_prefix(f, fr, within, 7, scratch), ref[i].body.substr(0, 7));
          }
          walked += n;
        }
      }
      auto walk = ov::TagWalk::at(f, *at, ov::ID3_OBJECT_LIMIT);
      auto all = ov::geob_map(ref_tag->body, ref_tag->header.version);
      for (std::string only : {"", "Serato Autotags", "Serato Overview", "Other", "missing"}) {
        auto want = all;
        if (!only.empty())
          for (auto& [desc, payload] : want)
            if (desc != only) payload.clear();
        EXPECT_EQ(ov::tag_objects(f, *walk, only), want) << "only \"" << only << "\"";
      }
      objects += all.size();
    }
  }
  EXPECT_GT(walked, 1000u);
  EXPECT_GT(objects, 20u);
}

// A file left out of the tag library for the tempo reader (key and BPM) or the genre
// reader must be one in which the library finds none of those; and read_song must agree with
// the single readers on it.
void expect_left_out_rightly(const fs::path& p, bool for_tempo, bool for_genre) {
  ov::LibraryFacts lib = ov::library_facts(p.string());
  if (for_tempo) {
    EXPECT_FALSE(lib.key.present);
    EXPECT_FALSE(lib.bpm.present);
  }
  if (for_genre) {
    EXPECT_FALSE(lib.genre.present);
  }
  expect_same_as_readers(p.string());
}

// A WAV or AIFF file the tag library opens: 16-bit stereo at 44.1 kHz, `frames` sample
// frames, then `tail` (further chunks, or junk).
std::string riff_song(bool aiff, uint32_t frames, const std::string& tail = "") {
  auto le = [](uint32_t n, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>(n >> (8 * i));
    return s;
  };
  auto be = [](uint32_t n, int bytes) {
    std::string s;
    for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>(n >> (8 * i));
    return s;
  };
  std::string sound(frames * 4, '\x11');
  std::string b;
  if (aiff) {
    b = "FORM" + be(0, 4) + "AIFF" + "COMM" + be(18, 4) + be(2, 2) + be(frames, 4) + be(16, 2) +
        std::string("\x40\x0E\xAC\x44\0\0\0\0\0\0", 10) + "SSND" + be(8 + static_cast<uint32_t>(sound.size()), 4) +
        be(0, 4) + be(0, 4) + sound + tail;
    b.replace(4, 4, be(static_cast<uint32_t>(b.size() - 8), 4));
  } else {
    b = "RIFF" + le(0, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(2, 2) + le(44100, 4) + le(176400, 4) +
        le(4, 2) + le(16, 2) + "data" + le(static_cast<uint32_t>(sound.size()), 4) + sound + tail;
    b.replace(4, 4, le(static_cast<uint32_t>(b.size() - 8), 4));
  }
  return b;
}

// A WAV or AIFF file goes to the tag library only for its key, tempo and genre, which that
// library takes from the frames of an ID3 chunk. A file is left out when its chunks plainly
// hold no such frame: the library must then find none, and every doubtful file must go to it.
TEST(RiffTags, LeftOutOnlyWhenTheTagLibraryFindsNothing) {
  ovt::TempDir t;
  const ovt::Frame artist{"TPE1", ovt::text_body("An Artist", ovt::Enc::Latin1)};
  const ovt::Frame genre{"TCON", ovt::text_body("House", ovt::Enc::Latin1)};
  const ovt::Frame key{"TKEY", ovt::text_body("8A", ovt::Enc::Latin1)};
  const ovt::Frame bpm{"TBPM", ovt::text_body("124", ovt::Enc::Latin1)};
  const ovt::Frame autotags{"GEOB", ovt::geob_body("Serato Autotags", ovt::serato_autotags_payload("124.00"))};
  const ovt::Frame priv{"PRIV", std::string(90000, 'p')};
  auto with_tag = [&](bool aiff, const std::vector<ovt::Frame>& frames, int version = 3) {
    fs::path p = t / "tmp.bin";
    ovt::write_file(p, riff_song(aiff, 1000));
    ovt::add_id3_chunk(p, ovt::id3_tag(frames, version));
    return ovt::read_file(p);
  };
  // A version 2.2 tag: three-letter ids and three-byte sizes.
  std::string v22 = std::string("ID3\x02\0\0\0\0\0\x0D", 10) + "TCO" + std::string("\0\0\x07\0House!", 10);
  std::string wav_v22 = riff_song(false, 1000, "id3 " + std::string("\x14\0\0\0", 4) + v22 + std::string(1, '\0'));
  wav_v22.replace(4, 4, std::string{static_cast<char>((wav_v22.size() - 8) & 0xFF), static_cast<char>((wav_v22.size() - 8) >> 8), 0, 0});
  std::string odd_pad = riff_song(false, 1000, "junk" + std::string("\x03\0\0\0abc", 7) + "X");  // pad byte not zero
  std::string past_end = riff_song(false, 1000);
  past_end.replace(40, 4, std::string("\xFF\xFF\0\0", 4));  // the sound chunk claims more than there is
  std::string not_a_tag = riff_song(false, 1000, "id3 " + std::string("\x08\0\0\0", 4) + "xxxxTCON");
  std::string mp3_named_wav = ovt::id3_tag({genre}, 3) + mp3_frame(9) + mp3_frame(9);

  // Whether the file is left out for the tempo reader (TKEY, TBPM) and the genre reader (TCON).
  const struct {
    const char* name;
    std::string bytes;
    bool for_tempo, for_genre;
  } cases[] = {
      {"plain.wav", riff_song(false, 1001), true, true},
      {"plain.aiff", riff_song(true, 1001), true, true},
      {"objects-only.wav", with_tag(false, {artist, autotags, priv}), true, true},
      {"objects-only.aiff", with_tag(true, {artist, autotags}, 4), true, true},
      {"genre.wav", with_tag(false, {artist, genre}), true, false},
      {"key.aiff", with_tag(true, {key}), false, true},
      {"tempo.wav", with_tag(false, {bpm}, 4), false, true},
      {"genre-after-a-picture.wav", with_tag(false, {priv, autotags, genre}), true, false},
      {"version-2.2.wav", wav_v22, true, false},
      {"non-zero-pad.wav", odd_pad, false, false},
      {"chunk-past-the-end.wav", past_end, false, false},
      {"chunk-that-is-no-tag.wav", not_a_tag, true, true},
      {"mp3-named.wav", mp3_named_wav, false, false},
      {"empty.wav", "", false, false},
  };
  // Bits of riff_tag_ids for the ids the readers ask for, with the 2.2 ids they start.
  auto found = [](const fs::path& p) {
    ov::FileBytes f(p.string(), 4096);
    return ov::riff_tag_ids(f, {"TKE", "TBP", "TCO"});
  };
  const uint32_t kTempo = 1 | 2, kGenre = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = t / c.name;
    ovt::write_file(p, c.bytes);
    uint32_t ids = found(p);
    bool for_tempo = !(ids & kTempo), for_genre = !(ids & kGenre);
    EXPECT_EQ(for_tempo, c.for_tempo);
    EXPECT_EQ(for_genre, c.for_genre);
    expect_left_out_rightly(p, for_tempo, for_genre);
  }
  // The library's own answers where the file goes to it.
  EXPECT_EQ(ov::read_genre_raw((t / "genre.wav").string()), "House");
  EXPECT_EQ(ov::read_genre_raw((t / "genre-after-a-picture.wav").string()), "House");
  EXPECT_EQ(ov::read_bpm((t / "key.aiff").string(), ".aiff", "x").key, "8A");
  EXPECT_EQ(ov::read_bpm((t / "tempo.wav").string(), ".wav", "x").bpm, 124);
  // Real WAV and AIFF files.
  if (kHavePublic)
    for (const auto& e : fs::directory_iterator(kPublic)) {
      std::string ext = ov::ext_of(e.path().filename().string());
      if (ext != ".wav" && ext != ".aif" && ext != ".aiff") continue;
      SCOPED_TRACE(e.path().string());
      ov::LibraryFacts lib = ov::library_facts(e.path().string());
      uint32_t ids = found(e.path());
      if (!(ids & kTempo)) {
        EXPECT_FALSE(lib.key.present || lib.bpm.present);
      }
      if (!(ids & kGenre)) {
        EXPECT_FALSE(lib.genre.present);
      }
    }
}

// A FLAC file's metadata blocks (type, body) and the audio after them.
struct FlacParts {
  std::vector<std::pair<int, std::string>> blocks;
  std::string audio;
};
FlacParts flac_parts(const std::string& b) {
  FlacParts p;
  size_t pos = 4;
  for (bool last = false; !last && pos + 4 <= b.size();) {
    last = (static_cast<uint8_t>(b[pos]) & 0x80) != 0;
    size_t len = size_t(static_cast<uint8_t>(b[pos + 1])) << 16 | size_t(static_cast<uint8_t>(b[pos + 2])) << 8 |
                 static_cast<uint8_t>(b[pos + 3]);
    p.blocks.emplace_back(static_cast<uint8_t>(b[pos]) & 0x7F, b.substr(pos + 4, len));
    pos += 4 + len;
  }
  p.audio = b.substr(pos);
  return p;
}
std::string flac_join(const FlacParts& p) {
  std::string b = "fLaC";
  for (size_t i = 0; i < p.blocks.size(); ++i) {
    const auto& [type, body] = p.blocks[i];
    b += static_cast<char>(type | (i + 1 == p.blocks.size() ? 0x80 : 0));
    b += {static_cast<char>(body.size() >> 16), static_cast<char>(body.size() >> 8), static_cast<char>(body.size())};
    b += body;
  }
  return b + p.audio;
}
// A Vorbis comment block body holding `fields` ("NAME=value").
std::string vorbis_comments(const std::vector<std::string>& fields) {
  auto le32 = [](size_t n) {
    return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
  };
  std::string b = le32(4) + "test" + le32(fields.size());
  for (const auto& f : fields) b += le32(f.size()) + f;
  return b;
}

// The same for FLAC files, whose key, tempo and genre the library takes from Vorbis comments.
TEST(FlacTags, LeftOutOnlyWhenTheTagLibraryFindsNothing) {
  ovt::TempDir t;
  ovt::make_audio(t / "base.flac", {.format = "flac", .seconds = 1});
  const FlacParts base = flac_parts(ovt::read_file(t / "base.flac"));
  ASSERT_FALSE(base.blocks.empty());
  auto with = [&](const std::vector<std::pair<int, std::string>>& extra) {
    FlacParts p = base;
    for (auto it = p.blocks.begin(); it != p.blocks.end();)
      it = it->first == 4 ? p.blocks.erase(it) : it + 1;  // the encoder's own comments out
    p.blocks.insert(p.blocks.end(), extra.begin(), extra.end());
    return flac_join(p);
  };
  auto comments = [&](const std::vector<std::string>& fields) { return with({{4, vorbis_comments(fields)}}); };
  std::string comment_first = comments({"GENRE=House"});
  {
    FlacParts p = flac_parts(comment_first);
    std::rotate(p.blocks.begin(), p.blocks.end() - 1, p.blocks.end());
    comment_first = flac_join(p);
  }
  std::string cut_short = comments({"ARTIST=" + std::string(3000, 'a')});
  cut_short.resize(cut_short.size() - base.audio.size() - 100);

  const struct {
    const char* name;
    std::string bytes;
    bool for_tempo, for_genre;
  } cases[] = {
      {"untagged.flac", with({}), true, true},
      {"title-and-artist.flac", comments({"TITLE=A Song", "ARTIST=Someone"}), true, true},
      {"genre.flac", comments({"TITLE=A Song", "GENRE=House"}), true, false},
      {"lower-case-tempo.flac", comments({"bpm=124"}), false, true},
      {"initial-key.flac", comments({"INITIALKEY=8A"}), false, true},
      {"words-in-a-value.flac", comments({"TITLE=Genre Keys"}), false, false},
      {"picture-block-only.flac", with({{6, std::string("GENRE=House BPM=124 KEY", 23)}}), true, true},
      {"comments-before-the-stream-info.flac", comment_first, false, false},
      {"an-empty-block.flac", with({{2, ""}}), false, false},
      {"cut-inside-the-blocks.flac", cut_short, false, false},
      {"a-tag-in-front.flac", ovt::id3_tag({{"TCON", ovt::text_body("House", ovt::Enc::Latin1)}}) + with({}), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = t / c.name;
    ovt::write_file(p, c.bytes);
    ov::FileBytes f(p.string(), 16384);
    uint32_t in = ov::flac_tag_ids(f, {"KEY", "BPM", "TMPO", "GEN", "TCON"});
    bool for_tempo = !(in & 7), for_genre = !(in & 24);
    EXPECT_EQ(for_tempo, c.for_tempo);
    EXPECT_EQ(for_genre, c.for_genre);
    expect_left_out_rightly(p, for_tempo, for_genre);
  }
  EXPECT_EQ(ov::read_genre_raw((t / "genre.flac").string()), "House");
  EXPECT_EQ(ov::read_bpm((t / "lower-case-tempo.flac").string(), ".flac", "x").bpm, 124);
  EXPECT_EQ(ov::read_bpm((t / "initial-key.flac").string(), ".flac", "x").key, "8A");
}

TEST(BlockStream, GivesTagLibTheBytesItsOwnStreamGives) {
  // The scan's stream must answer every seek and read as TagLib's own file stream does:
  // reads inside, across and past its block, large reads, seeks from each end and before
  // the start, on real files and on small ones.
  ovt::TempDir t;
  std::vector<fs::path> files;
  std::string bytes;
  for (int i = 0; i < 70000; ++i) bytes += static_cast<char>((i * 7919) % 251);
  ovt::write_file(t / "big.bin", bytes);
  ovt::write_file(t / "small.bin", "RIFF\x04\x00\x00\x00WAVE");
  ovt::write_file(t / "empty.bin", "");
  files = {t / "big.bin", t / "small.bin", t / "empty.bin"};
  if (kHavePublic)
    for (const auto& e : fs::directory_iterator(kPublic)) files.push_back(e.path());
  std::mt19937 rng(7);
  const unsigned long lengths[] = {0, 1, 4, 8, 1024, 4096, 16383, 16384, 16385, 70000, 1u << 22};
  // Also borrowing the scan's open file, whose head and read-ahead window serve what they
  // hold: a head of 4 KiB and a window in the middle of the file.
  for (const auto& f : files)
    for (bool borrowed : {false, true}) {
      SCOPED_TRACE(f.string() + (borrowed ? ", borrowed" : ""));
      TagLib::FileStream theirs(f.c_str(), true);
      ov::FileBytes held(f.string(), 4096);
      if (held.ok()) (void)held.read(held.size() / 2, 16);
      std::optional<ov::BlockStream> stream;
      if (borrowed && held.ok()) stream.emplace(f.string(), held.fd(), static_cast<long>(held.size()), &held);
      else if (borrowed) continue;
      else stream.emplace(f.string());
      ov::BlockStream& ours = *stream;
      ASSERT_EQ(ours.isOpen(), theirs.isOpen());
      ASSERT_EQ(ours.length(), theirs.length());
      const long size = theirs.length();
      for (int step = 0; step < 300; ++step) {
        switch (rng() % 3) {
          case 0: {
            auto where = static_cast<TagLib::IOStream::Position>(rng() % 3);
            long off = static_cast<long>(rng() % static_cast<unsigned long>(size + 40000 + 1)) - 20000;
            ours.seek(off, where);
            theirs.seek(off, where);
            break;
          }
          default: {
            unsigned long n = lengths[rng() % std::size(lengths)];
            ASSERT_EQ(ours.readBlock(n), theirs.readBlock(n)) << "step " << step << ", read " << n;
          }
        }
        ASSERT_EQ(ours.tell(), theirs.tell()) << "step " << step;
      }
    }
  ov::BlockStream gone((t / "missing.bin").string());
  EXPECT_FALSE(gone.isOpen());
  EXPECT_EQ(gone.readBlock(10).size(), 0u);
}

TEST(BlockStream, ABorrowedFileReadsTheSameAndStaysOpen) {
  // The scan hands TagLib the descriptor its own reader opened, and the bytes that reader
  // holds (its head, and a read-ahead window wherever its last small read fell): the facts
  // must not change, and the descriptor must outlive TagLib's stream for the reads after it.
  if (!kHavePublic) GTEST_SKIP() << "no public-audio samples on this machine (set ORVANTA_PUBLIC_AUDIO)";
  size_t opened = 0;
  for (const auto& e : fs::directory_iterator(kPublic)) {
    const std::string path = e.path().string();
    ov::LibraryFacts own = ov::library_facts(path);
    opened += own.opened;
    for (size_t head : {size_t{10}, size_t{4096}, size_t{16384}}) {
      for (int window : {0, 1, 2}) {  // none, near the start, near the end
        SCOPED_TRACE(path + ", head " + std::to_string(head) + ", window " + std::to_string(window));
        ov::FileBytes bytes(path, head);
        if (!bytes.ok()) continue;
        if (window == 1) (void)bytes.read(std::min<uint64_t>(head + 100, bytes.size()), 8);
        if (window == 2) (void)bytes.read(bytes.size() > 2000 ? bytes.size() - 2000 : 0, 8);
        ov::LibraryFacts lent = ov::library_facts(path, bytes);
        EXPECT_EQ(lent.opened, own.opened);
        EXPECT_EQ(lent.kbps, own.kbps);
        EXPECT_EQ(lent.key.present, own.key.present);
        EXPECT_EQ(lent.key.text, own.key.text);
        EXPECT_EQ(lent.bpm.text, own.bpm.text);
        EXPECT_EQ(lent.bpm.number, own.bpm.number);
        EXPECT_EQ(lent.genre.text, own.genre.text);
        EXPECT_NE(::fcntl(bytes.fd(), F_GETFD), -1) << "the lent descriptor was closed";
        EXPECT_EQ(bytes.read(0, 4).size(), std::min<uint64_t>(4, bytes.size()));
      }
    }
  }
  EXPECT_GT(opened, 0u);
}

TEST_F(TagsFiles, PublicAudioReadsSanely) {
  if (!kHavePublic) GTEST_SKIP() << "no public-audio samples on this machine (set ORVANTA_PUBLIC_AUDIO)";
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(kPublic)) {
    std::string p = e.path().string(), name = e.path().filename().string();
    std::string ext = ov::ext_of(name), stem = name.substr(0, name.size() - ext.size());
    expect_sane(p, ov::read_song(p, ext, stem, e.file_size(), true));
    expect_same_as_readers(p);
    (void)ov::read_genre(p);
    (void)ov::geob_frames(p);
    ++n;
  }
  EXPECT_GT(n, 0u);
}

// ffprobe's rate of the audio stream in kbit/s, rounded, as a second opinion.
std::optional<int> ffprobe_stream_kbps(const fs::path& p) {
  auto r = ov::run_process({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                            "stream=bit_rate", "-of", "default=nw=1:nk=1", p.string()});
  if (!r.started || r.status != 0 || r.out.empty()) return std::nullopt;
  return static_cast<int>(std::lround(std::atof(r.out.c_str()) / 1000.0));
}

TEST_F(TagsFiles, PublicAudioKnownFacts) {
  if (!kHavePublic) GTEST_SKIP() << "no public-audio samples on this machine (set ORVANTA_PUBLIC_AUDIO)";
  // Xing and plain CBR files: ffprobe reads the same headers and agrees.
  struct Rate {
    const char* file;
    const char* text;
  };
  for (const Rate& r : {Rate{"lame.mp3", "160 kbps VBR"}, Rate{"no-tags.mp3", "192 kbps VBR"},
                        Rate{"silence-44-s-mpeg2.mp3", "18 kbps VBR"}, Rate{"silence-44-s-mpeg25.mp3", "9 kbps VBR"},
                        Rate{"xing.mp3", "32 kbps CBR"}, Rate{"silence-44-s-v1.mp3", "32 kbps CBR"}}) {
    SCOPED_TRACE(r.file);
    auto q = ov::quality((kPublic / r.file).string(), ".mp3", 0);
    EXPECT_EQ(q.text, r.text);
    EXPECT_EQ(ffprobe_stream_kbps(kPublic / r.file), q.kbps);
  }
  // A VBRI header is not read: the first frame's rate stands, where ffprobe averages.
  auto vbri = ov::quality((kPublic / "vbri.mp3").string(), ".mp3", 0);
  EXPECT_EQ(vbri.text, "160 kbps CBR");
  EXPECT_NE(ffprobe_stream_kbps(kPublic / "vbri.mp3"), vbri.kbps);

  auto meta = ov::song_meta((kPublic / "silence-44-s.mp3").string(), ".mp3", "silence-44-s");
  EXPECT_EQ(meta.artist, "piman");
  EXPECT_EQ(meta.album, "Quod Libet Test Data");
  EXPECT_EQ(ov::read_genre_raw((kPublic / "vbri.mp3").string()), "(3)Dance");
  EXPECT_EQ(ov::read_genre((kPublic / "vbri.mp3").string()), "Dance");
  // WAV keeps its ID3 tag in a chunk: the genre comes through TagLib.
  EXPECT_EQ(ov::read_genre_raw((kPublic / "silence-2s-PCM-44100-16-ID3v23.wav").string()), "Silence");
  EXPECT_EQ(ov::quality((kPublic / "emptyfile.mp3").string(), ".mp3", 0).text, "unknown");
}

TEST_F(TagsFiles, ReadSongMatchesReadersOnGeneratedFiles) {
  auto serato = Frame{"GEOB", geob_body("Serato Autotags", serato_autotags_payload("126.00"))};
  std::vector<std::string> paths;
  auto made = [&](const std::string& name, const AudioSpec& s) {
    make_audio(dir / name, s);
    paths.push_back((dir / name).string());
    return dir / name;
  };
  AudioSpec mp3;
  mp3.seconds = 1;
  prepend(made("Artist - Tagged 8A 128.mp3", mp3),
          id3_tag({{"TPE1", text_body("Someone", Enc::Utf16Bom)}, {"TBPM", text_body("0", Enc::Latin1)},
                   {"TCON", text_body("deep_house", Enc::Latin1)}}, 4));
  prepend(made("Serato.mp3", mp3), id3_tag({serato, {"TKEY", text_body("Gm", Enc::Utf16Be)}}, 3));
  append_id3v1(made("Old - Genre.mp3", mp3), 17);
  AudioSpec vbr = mp3;
  vbr.vbr = true;
  made("Vbr 95 bpm.mp3", vbr);
  for (const char* f : {"wav", "aiff"}) {
    AudioSpec s;
    s.format = f;
    s.seconds = 0.3;
    add_id3_chunk(made(std::string("Chunk.") + f, s), id3_tag({serato, {"TCON", text_body("Techno", Enc::Latin1)}}));
    add_id3_chunk(made(std::string("Plain - Chunk 7B 99.") + f, s), id3_tag({{"TBPM", text_body("101", Enc::Latin1)}}));
  }
  for (const char* f : {"flac", "ogg", "m4a", "mp4", "aac"}) {
    AudioSpec s;
    s.format = f;
    s.seconds = 1;
    made(std::string("Artist - Lib 5A 120.") + f, s);
  }
  {
    AudioSpec s;
    s.format = "m4a";
    auto p = made("Tagged.m4a", s);
    TagLib::MP4::File f(p.c_str());
    f.tag()->setItem("----:com.apple.iTunes:initialkey", TagLib::StringList(TagLib::String("1A")));
    f.tag()->setItem("tmpo", TagLib::MP4::Item(0));  // zero: the name decides
    f.tag()->setItem("\251gen", TagLib::StringList(TagLib::String("Latin")));
    ASSERT_TRUE(f.save());
  }
  for (const auto& p : paths) {
    expect_same_as_readers(p);
    std::string name = fs::path(p).filename().string();
    std::string ext = ov::ext_of(name);
    expect_sane(p, ov::read_song(p, ext, name.substr(0, name.size() - ext.size()), 0, true));
  }
  auto t = ov::read_song((dir / "Artist - Tagged 8A 128.mp3").string(), ".mp3", "Artist - Tagged 8A 128", 0, true);
  EXPECT_EQ(t.b.bpm, 128);
  EXPECT_EQ(t.b.key, "8A");
  EXPECT_EQ(t.meta.artist, "Someone");
  EXPECT_EQ(t.genre, "deep_house");
  auto s = ov::read_song((dir / "Serato.mp3").string(), ".mp3", "Serato", 0, false);
  EXPECT_EQ(s.b.bpm, 126);
  EXPECT_EQ(s.b.key, "Gm");
  EXPECT_TRUE(s.b.sbpm);
  EXPECT_EQ(s.genre, std::nullopt);
  EXPECT_EQ(ov::read_song((dir / "Old - Genre.mp3").string(), ".mp3", "Old - Genre", 0, true).genre, "Rock");
}

}  // namespace
