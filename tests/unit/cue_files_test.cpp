// Serato's markers inside real song files made by ffmpeg: every container and cue set written
// and read back exactly, with every other frame, atom and comment, the ID3 version and the
// audio unchanged and no ID3v1 added; Serato's own payloads embedded by our writers read as
// Serato meant them; a write that fails at any step leaves the song as it was.
#include <gtest/gtest.h>

#include <taglib/flacfile.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include <map>

#include "core/scan/id3.h"
#include "core/scan/tags_file.h"
#include "core/serato/cue_files.h"
#include "fixtures/fixtures.h"
#include "platform/process.h"

using namespace ov::serato;
namespace fs = std::filesystem;

namespace {

// Sample payloads live outside the temporary folder and may be absent. The tests that read them
// skip themselves then, while the round trip, failure and summary tests still run on generated
// files.
const fs::path SERATO_TAGS = "/work/shared/testdata/serato-tags";

// Runs a tool and turns a failed start, a non-zero exit or the 60-second limit into an exception,
// so a fixture that could not be made stops the suite's set-up instead of leaving a bad file for
// later tests.
void run(const std::vector<std::string>& argv) {
  ov::RunOptions ro;
  ro.timeout_s = 60;
  auto r = ov::run_process(argv, ro);
  if (!r.started || r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.error + r.err);
}

// Hashes the decoded audio, not the file's bytes, so tags may grow or move while the result stays
// equal as long as the sound does. The ffmpeg output line is returned whole, so compare it with
// another result of this function.
std::string audio_md5(const fs::path& p) {
  ov::RunOptions ro;
  ro.timeout_s = 60;
  auto r = ov::run_process({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", p.string(), "-map", "0:a", "-f", "md5", "-"}, ro);
  if (r.status != 0) throw std::runtime_error("ffmpeg md5: " + r.err);
  return r.out;
}

// Removes every PADDING block of a FLAC file and marks the new last block.
void strip_flac_padding(const fs::path& p) {
  std::string b = ovt::read_file(p);
  // ASSERT in a helper returns from the helper alone. The caller carries on, which is why the
  // round-trip test checks the padding of both FLAC fixtures again.
  ASSERT_EQ(b.substr(0, 4), "fLaC");
  std::string out = "fLaC";
  // Metadata blocks start right after the four-byte magic. last_hdr remembers where the header of
  // the latest kept block sits in out, because which block ends up last is known after the walk.
  size_t at = 4, last_hdr = 0;
  bool last = false;
  while (!last) {
    uint8_t h = static_cast<uint8_t>(b[at]);
    last = h & 0x80;
    // A block header is one byte of flag and type, then a 24-bit big-endian length that leaves out
    // the header itself. Length bytes 00 00 22 give 34, so the next header is 38 bytes further on:
    // from offset 4 to 42.
    size_t len = (size_t(uint8_t(b[at + 1])) << 16) | (size_t(uint8_t(b[at + 2])) << 8) | uint8_t(b[at + 3]);
    // The low seven bits are the block type, and type 1 is PADDING. Such a block is stepped over
    // without being copied.
    if ((h & 0x7f) != 1) {
      last_hdr = out.size();
      // The last-block flag is dropped from each copied header. The source may carry it on a
      // padding block that is going away, or on a block kept here, and it is set again once after
      // the loop.
      out += char(h & 0x7f);
      out += b.substr(at + 1, 3 + len);
    }
    at += 4 + len;
  }
  // Without this flag a reader would take the first audio frame for another metadata block.
  out[last_hdr] = char(out[last_hdr] | 0x80);
  // After the loop, at points just behind the last metadata block, so the rest is the audio
  // frames, copied untouched.
  out += b.substr(at);
  ovt::write_file(p, out);
}

// Walks the same chain of block headers as strip_flac_padding, without changing the file. The
// block flagged as last is still examined before the loop ends, since padding is often the last
// one.
bool flac_has_padding(const fs::path& p) {
  std::string b = ovt::read_file(p);
  size_t at = 4;
  for (bool last = false; !last;) {
    uint8_t h = static_cast<uint8_t>(b[at]);
    last = h & 0x80;
    if ((h & 0x7f) == 1) return true;
    at += 4 + ((size_t(uint8_t(b[at + 1])) << 16) | (size_t(uint8_t(b[at + 2])) << 8) | uint8_t(b[at + 3]));
  }
  return false;
}

// Everything a file's tags hold except Serato's Markers2, as comparable text.
struct TagPicture {
  // Stays 0 for containers without ID3 and for files where no tag was found. The round-trip test
  // relies on that to recognise a tag that the write created.
  int id3_version = 0;
  // Kept in the order the reader gives them, with duplicates, so equality also catches a reordered
  // or doubled ID3 frame.
  std::vector<std::pair<std::string, std::string>> entries;
  bool id3v1 = false;
  bool operator==(const TagPicture&) const = default;
};

// Builds the before and after pictures that the round-trip test compares. ID3 tags go through the
// project's own frame parser so that raw bodies are compared: a changed text encoding or a
// converted date frame shows up as a difference. MP4 and FLAC are read through TagLib.
TagPicture picture(const fs::path& p, Container c) {
  TagPicture out;
  std::string bytes = ovt::read_file(p);
  // An ID3v1 tag is the last 128 bytes of a file and begins with TAG. The size check keeps the
  // subtraction from wrapping round on a shorter file.
  out.id3v1 = bytes.size() >= 128 && bytes.compare(bytes.size() - 128, 3, "TAG") == 0;
  if (c == Container::mpeg || c == Container::aiff || c == Container::wav) {
    ov::FileBytes f(p.string(), 10);
    auto tag = ov::object_tag(f, ov::ID3_OBJECT_LIMIT);
    // A file without a tag is a valid picture: version 0, no entries, and the ID3v1 answer already
    // filled in.
    if (!tag) return out;
    out.id3_version = tag->header.version;
    for (const auto& fr : ov::parse_id3_frames(tag->body, tag->header.version)) {
      if (fr.id == "GEOB") {
        auto g = ov::parse_geob(fr.body);
        // One GEOB frame is left out, the one the write is meant to change. Other GEOB frames,
        // such as Serato Autotags or one that does not parse, stay in the picture and must
        // survive.
        if (g && g->description == MARKERS2) continue;
      }
      out.entries.emplace_back(std::string(fr.id), std::string(fr.body));
    }
  } else if (c == Container::mp4) {
    TagLib::MP4::File f(p.c_str(), false);
    for (const auto& [key, item] : f.tag()->itemMap()) {
      if (key == MP4_MARKERS2) continue;
      out.entries.emplace_back(key.to8Bit(true), item.toStringList().toString("|").to8Bit(true));
    }
  } else if (c == Container::flac) {
    TagLib::FLAC::File f(p.c_str(), TagLib::ID3v2::FrameFactory::instance(), false);
    // The vendor string is not a field, so it is added by hand; a writer that put its own name
    // there would otherwise go unnoticed.
    out.entries.emplace_back("vendor", f.xiphComment(false)->vendorID().to8Bit(true));
    for (const auto& [key, values] : f.xiphComment(false)->fieldListMap()) {
      if (key == VORBIS_MARKERS2) continue;
      out.entries.emplace_back(key.to8Bit(true), values.toString("|").to8Bit(true));
    }
  }
  return out;
}

// A tag as DJ software leaves it. The 2.3 tag also holds frames 2.4 has no place for
// (a date split over TYER and TDAT, a relative volume RVAD), which a 2.4 reader drops.
std::string id3_frames_v(int version) {
  using namespace ovt;
  // Mixes text encodings, an unrelated GEOB and a Markers2 without cues. The write therefore has
  // to replace an existing marker frame and leave its neighbours alone.
  std::vector<Frame> frames = {{"TIT2", text_body("Caf\xC3\xA9 del Mar", Enc::Utf16Bom)},
                               {"TPE1", text_body("Energy 52", Enc::Latin1)},
                               {"TBPM", text_body("128", Enc::Latin1)},
                               {"TYER", text_body("1997", Enc::Latin1)},
                               {"TKEY", text_body("Am", Enc::Latin1)},
                               {"GEOB", geob_body("Serato Autotags", serato_autotags_payload("128.00"))},
                               {"GEOB", geob_body(MARKERS2, build_geob(CueSet{}))}};
  if (version == 3) {
    frames.push_back({"TDAT", text_body("1503", Enc::Latin1)});
    // The length is given because the body holds zero bytes; built from the bare literal, the
    // string would stop after two bytes.
    frames.push_back({"RVAD", std::string("\x03\x10\x00\x20\x00\x20\x00\x00\x00\x00", 10)});
  }
  return id3_tag(frames, version, 512);
}

// One prepared song that tests copy before writing to it. The file at path must stay as made,
// because md5 and the before picture describe it.
struct Base {
  std::string name;
  Container container;
  fs::path path;
  std::string md5;
};

// A set meant to show mix-ups. Each cue has its own colour, 0xcc0000 to 0xcc0007, and the names
// include an empty one and characters of two, three and four UTF-8 bytes. Loop indexes are 0, 1
// and 3, so a writer that renumbers them is caught. Cue times run from 1000 to 106000 ms, far past
// the half second of audio, so positions are not tied to the song's length.
CueSet utf8_set() {
  CueSet s;
  const char* names[] = {"Intro", "Drop \xF0\x9F\x94\xA5", "Caf\xC3\xA9", "", "Vocal \xE3\x81\x82", "Break", "Build", "Outro"};
  for (int i = 0; i < 8; ++i) s.cues.push_back({i, uint32_t(1000 + i * 15'000), 0xcc0000u + uint32_t(i), names[i]});
  s.loops = {{0, 100, 4100, 0x27aae1, false, "L\xC3\xB6\xC3\xB6p"}, {1, 8000, 12000, 0x27aae1, true, ""},
             {3, 20000, 28000, 0x112233, false, "Acapella"}};
  s.color = 0xff0000;
  s.bpmlock = true;
  return s;
}

}  // namespace

// The base songs are made once, since ffmpeg runs are slow, and the tests share one folder.
// fs::copy_file throws when the target exists, so each test needs file names that no other test
// uses.
class CueFiles : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ovt::TempDir();
    const fs::path d = dir_->path;
    // The hash is left empty here and filled for all bases at the end of the set-up.
    auto add = [&](const std::string& name, Container c, const fs::path& p) { bases_.push_back({name, c, p, ""}); };
    ovt::AudioSpec one{.seconds = 0.5};
    ovt::make_audio(d / "none.mp3", one);
    add("mp3 without tag", Container::mpeg, d / "none.mp3");
    fs::copy_file(d / "none.mp3", d / "v3.mp3");
    ovt::prepend(d / "v3.mp3", id3_frames_v(3));
    add("mp3 ID3v2.3", Container::mpeg, d / "v3.mp3");
    fs::copy_file(d / "none.mp3", d / "v4.mp3");
    ovt::prepend(d / "v4.mp3", id3_frames_v(4));
    add("mp3 ID3v2.4", Container::mpeg, d / "v4.mp3");

    auto audio = [&](const std::string& f) {
      ovt::AudioSpec s = one;
      s.format = f;
      return s;
    };
    ovt::make_audio(d / "chunk.wav", audio("wav"));
    // This case covers a tag held inside a RIFF chunk, while the AIFF below gets no chunk from the
    // set-up, so the two differ in whether a tag is already there.
    ovt::add_id3_chunk(d / "chunk.wav", id3_frames_v(3));
    add("wav with id3 chunk", Container::wav, d / "chunk.wav");
    ovt::make_audio(d / "plain.aiff", audio("aiff"));
    add("aiff", Container::aiff, d / "plain.aiff");

    // The inner scope closes TagLib's handle before the file is copied, so nopad.flac starts with
    // the saved comments and then differs in its padding alone. With padding a tag can grow in
    // place; without it the audio has to move.
    ovt::make_audio(d / "pad.flac", audio("flac"));
    {
      TagLib::FLAC::File f((d / "pad.flac").c_str(), TagLib::ID3v2::FrameFactory::instance(), false);
      f.xiphComment(true)->addField("TITLE", "Caf\xC3\xA9");
      f.xiphComment(true)->addField("BPM", "128");
      f.save();
    }
    fs::copy_file(d / "pad.flac", d / "nopad.flac");
    strip_flac_padding(d / "nopad.flac");
    add("flac with padding", Container::flac, d / "pad.flac");
    add("flac without padding", Container::flac, d / "nopad.flac");

    ovt::make_audio(d / "tune.m4a", audio("m4a"));
    ovt::make_audio(d / "last.mp4", audio("mp4"));
    for (const char* f : {"tune.m4a", "last.mp4"}) {
      TagLib::MP4::File mp4((d / f).c_str(), false);
      mp4.tag()->setTitle("Caf\xC3\xA9");
      mp4.tag()->setItem("----:com.apple.iTunes:initialkey", TagLib::StringList("Am"));
      mp4.save();
    }
    // Remuxes with stream copy, so the audio packets stay the same while faststart moves the moov
    // atom ahead of mdat. In that layout a growing tag pushes the audio along, and the chunk
    // offsets stored in moov have to follow.
    run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", (d / "last.mp4").string(), "-map", "0", "-c", "copy",
         "-movflags", "+faststart", "-f", "mp4", (d / "first.mp4").string()});
    add("m4a", Container::mp4, d / "tune.m4a");
    add("mp4 moov last", Container::mp4, d / "last.mp4");
    add("mp4 moov first", Container::mp4, d / "first.mp4");
    // Done last, when each base has its final tags and layout. The reference matters: a copy would
    // leave the stored hashes empty.
    for (Base& b : bases_) b.md5 = audio_md5(b.path);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    // The list is static, so without this a repeated run of the suite would add to entries that
    // point into a deleted folder.
    bases_.clear();
  }
  // The fault hook outlives a single test. Clearing it here covers a test that ends early through
  // a failed ASSERT or an exception.
  void TearDown() override { set_cue_write_fault_for_test({}); }

  // A pointer, so that the folder is removed in TearDownTestSuite and not whenever static objects
  // happen to be destroyed.
  static ovt::TempDir* dir_;
  static std::vector<Base> bases_;
};
ovt::TempDir* CueFiles::dir_ = nullptr;
std::vector<Base> CueFiles::bases_;

TEST_F(CueFiles, EveryContainerRoundTripsEveryCueSet) {
  // The fixtures are what their names say.
  std::string last = ovt::read_file(dir_->path / "last.mp4"), first = ovt::read_file(dir_->path / "first.mp4");
  // Checks the order of the atoms by where their names first occur. If ffmpeg laid both files out
  // alike, the two MP4 cases would test the same thing.
  ASSERT_GT(last.find("moov"), last.find("mdat"));
  ASSERT_LT(first.find("moov"), first.find("mdat"));
  ASSERT_TRUE(flac_has_padding(dir_->path / "pad.flac"));
  ASSERT_FALSE(flac_has_padding(dir_->path / "nopad.flac"));

  CueSet named;
  named.cues.push_back({0, 61'234, 0xcc0000, "Drop"});
  CueSet big;
  for (int i = 0; i < 8; ++i) big.cues.push_back({i, uint32_t(i) * 1000, 0x00cc00, std::string(30, char('a' + i))});
  // Guards the long set: if the names or the encoding shrank, this case would silently stop being
  // a long one.
  ASSERT_GT(serato_base64(build_body(big)).size(), 467u);
  const std::vector<std::pair<std::string, CueSet>> sets = {
      {"empty", CueSet{}}, {"one named cue", named}, {"8 cues 3 loops UTF-8", utf8_set()}, {"long base64", big}};

  int n = 0;
  for (const Base& b : bases_) {
    // Taken once per base from the untouched file; every copy made from it below is measured
    // against this picture.
    const TagPicture before = picture(b.path, b.container);
    for (const auto& [set_name, set] : sets) {
      SCOPED_TRACE(b.name + " / " + set_name);
      // The counter gives each of the 40 copies, ten bases times four sets, its own name. The
      // base's extension is kept so that the copy is still named as its container.
      fs::path song = dir_->path / ("case" + std::to_string(n++) + b.path.extension().string());
      fs::copy_file(b.path, song);
      ASSERT_EQ(container_of(song), b.container);
      write_cues(song, CueWrite{set, std::nullopt});
      EXPECT_FALSE(fs::exists(song.string() + CUE_WRITE_SUFFIX));
      auto back = read_cues(song);
      ASSERT_TRUE(back);
      // The expected value goes through build_body and parse_body too. Whatever the marker format
      // itself changes in a set is then the same on both sides, and a difference points at the
      // file layer.
      EXPECT_EQ(*back, parse_body(build_body(set)));
      TagPicture after = picture(song, b.container);
      // A file that had no ID3 tag must get one to hold the markers. The new version is set back
      // to 0 before comparing; a new tag of another version would still fail.
      if (before.id3_version == 0 && after.id3_version == 4) after.id3_version = 0;  // a new tag is 2.4
      EXPECT_EQ(after.id3_version, before.id3_version);
      EXPECT_EQ(after.id3v1, before.id3v1);
      EXPECT_EQ(after.entries, before.entries);
      // The audio check decodes the file: once per container, on the largest change.
      if (set_name == "long base64") {
        // Compares with the hash taken during set-up. Decoding starts ffmpeg each time, so running
        // it for one set keeps this to ten runs instead of forty.
        EXPECT_EQ(audio_md5(song), b.md5);
      }
    }
  }
}

TEST_F(CueFiles, SeratoPayloadsEmbeddedInRealFilesReadAsSeratoMeantThem) {
  if (!fs::exists(SERATO_TAGS)) GTEST_SKIP() << "no Serato sample payloads on this machine";
  auto payload = [](const std::string& rel) { return ovt::read_file(SERATO_TAGS / rel); };
  const fs::path d = dir_->path;

  // ID3 GEOB frames in an MP3 and in an AIFF chunk.
  fs::copy_file(d / "none.mp3", d / "names.mp3");
  ovt::prepend(d / "names.mp3",
               ovt::id3_tag({{"GEOB", ovt::geob_body(MARKERS2, payload("id3/hotcues-with-names/Serato Markers2.octet-stream"))},
                             {"GEOB", ovt::geob_body(MARKERS_LEGACY, payload("id3/hotcues-with-names/Serato Markers_.octet-stream"))}},
                            4));
  auto names = read_cues(d / "names.mp3");
  ASSERT_TRUE(names);
  // ASSERT rather than EXPECT, because the lines below index into the vector and would read past
  // its end if cues were missing.
  ASSERT_EQ(names->cues.size(), 3u);
  EXPECT_EQ(names->cues[0].name, "Hello, World!");
  EXPECT_EQ(names->cues[1].ms, 218456u);

  fs::copy_file(d / "plain.aiff", d / "loops.aiff");
  ovt::add_id3_chunk(d / "loops.aiff",
                     ovt::id3_tag({{"GEOB", ovt::geob_body(MARKERS2, payload("aif/hotcues-and-loops/Serato Markers2.octet-stream"))}}, 3));
  auto aif = read_cues(d / "loops.aiff");
  ASSERT_TRUE(aif);
  EXPECT_EQ(aif->cues.size(), 5u);
  ASSERT_EQ(aif->loops.size(), 3u);
  EXPECT_EQ(aif->loops[2].name, "Locked Loop");
  EXPECT_TRUE(aif->loops[2].locked);

  // An analysed-only Markers2 beside a legacy frame with cues: the legacy frame's cues.
  fs::copy_file(d / "none.mp3", d / "legacy.mp3");
  ovt::prepend(d / "legacy.mp3",
               ovt::id3_tag({{"GEOB", ovt::geob_body(MARKERS2, payload("id3/analyzed/Serato Markers2.octet-stream"))},
                             {"GEOB", ovt::geob_body(MARKERS_LEGACY, payload("id3/hotcue-colors/Serato Markers_.octet-stream"))}},
                            3));
  auto legacy = read_cues(d / "legacy.mp3");
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->cues.size(), 5u);
  // The colour shows that the legacy frame was decoded and not just counted.
  EXPECT_EQ(legacy->cues[1].color, 0xcc8800u);

  // FLAC comment and MP4 freeform atom, set through TagLib; an .m4v name is still MP4.
  fs::copy_file(d / "pad.flac", d / "serato.flac");
  {
    TagLib::FLAC::File f((d / "serato.flac").c_str(), TagLib::ID3v2::FrameFactory::instance(), false);
    // The scope ends after save, so TagLib has closed the file before read_cues opens it.
    f.xiphComment(true)->addField("SERATO_MARKERS_V2", payload("flac/hotcues-and-loops/Serato Markers2.octet-stream"));
    f.save();
  }
  auto flac = read_cues(d / "serato.flac");
  ASSERT_TRUE(flac);
  EXPECT_EQ(flac->cues.size(), 5u);
  EXPECT_EQ(flac->cues[0].name, "Start of Track");

  fs::copy_file(d / "tune.m4a", d / "serato.m4v");
  {
    TagLib::MP4::File f((d / "serato.m4v").c_str(), false);
    f.tag()->setItem(MP4_MARKERS2, TagLib::StringList(payload("mp4/hotcues-and-loops/Serato Markers2.octet-stream")));
    f.save();
  }
  EXPECT_EQ(container_of(d / "serato.m4v"), Container::mp4);
  auto mp4 = read_cues(d / "serato.m4v");
  ASSERT_TRUE(mp4);
  EXPECT_EQ(mp4->cues.size(), 6u);
  EXPECT_EQ(mp4->cues[2].name, "Break");
  EXPECT_EQ(mp4->loops[1].name, "Electric Guitar");

  // Ogg keeps the bare body under its own name: read, never written.
  ovt::AudioSpec ogg_audio{.format = "ogg", .seconds = 1.0};
  ovt::make_audio(d / "serato.ogg", ogg_audio);
  {
    TagLib::Ogg::Vorbis::File f((d / "serato.ogg").c_str(), false);
    f.tag()->addField("serato_markers2", payload("ogg/hotcues-and-loops/serato_markers2.octet-stream"));
    f.save();
  }
  auto ogg = read_cues(d / "serato.ogg");
  ASSERT_TRUE(ogg);
  EXPECT_EQ(ogg->cues.size(), 6u);
  EXPECT_EQ(ogg->cues[2].name, "Main Start");
  // Taken after TagLib has added the comment, so the last check compares against the file as
  // write_cues found it.
  std::string ogg_bytes = ovt::read_file(d / "serato.ogg");
  try {
    // Uses try and catch because the error code matters: the refusal must be ENOTSUP. ADD_FAILURE
    // covers the case where nothing is thrown, which would otherwise pass.
    write_cues(d / "serato.ogg", CueWrite{*ogg, std::nullopt});
    ADD_FAILURE() << "an Ogg file was written";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOTSUP);
  }
  EXPECT_EQ(ovt::read_file(d / "serato.ogg"), ogg_bytes);
}

// The second member of CueWrite holds the legacy payload, and the other tests here pass nullopt.
// Each container gets a sample taken from its own kind, and the bytes must come back unchanged.
TEST_F(CueFiles, LegacyPayloadIsCarriedAlong) {
  if (!fs::exists(SERATO_TAGS)) GTEST_SKIP() << "no Serato sample payloads on this machine";
  std::string legacy = ovt::read_file(SERATO_TAGS / "id3/hotcues-with-names/Serato Markers_.octet-stream");
  std::string mp4_legacy = ovt::read_file(SERATO_TAGS / "mp4/hotcues-and-loops/Serato Markers_.octet-stream");
  CueSet set = parse_geob(ovt::read_file(SERATO_TAGS / "id3/hotcues-with-names/Serato Markers2.octet-stream"));
  const fs::path mp3 = dir_->path / "carry.mp3", m4a = dir_->path / "carry.m4a";
  fs::copy_file(dir_->path / "v3.mp3", mp3);
  fs::copy_file(dir_->path / "tune.m4a", m4a);
  write_cues(mp3, CueWrite{set, legacy});
  write_cues(m4a, CueWrite{set, mp4_legacy});
  EXPECT_EQ(read_cue_tags(mp3, Container::mpeg).legacy, legacy);
  EXPECT_EQ(read_cue_tags(m4a, Container::mp4).legacy, mp4_legacy);
  // With both payloads now in the file, the cues read must still be those of the Markers2 set.
  EXPECT_EQ(read_cues(mp3)->cues, set.cues);
}

TEST_F(CueFiles, AFailedWriteLeavesTheSongAsItWas) {
  const fs::path src = dir_->path / "v3.mp3";
  // Goes through the steps of a write one at a time, from making the copy beside the song to
  // renaming it into place. At each one the song must be unchanged and the copy gone.
  for (CueWriteStep failing : {CueWriteStep::copy, CueWriteStep::save, CueWriteStep::readback, CueWriteStep::rename}) {
    SCOPED_TRACE(static_cast<int>(failing));
    fs::path song = dir_->path / ("fail" + std::to_string(static_cast<int>(failing)) + ".mp3");
    fs::copy_file(src, song);
    std::string before = ovt::read_file(song);
    // A non-zero return makes that step fail with the given errno, and ENOSPC has to reach the
    // caller as the exception's code. The lambda refers to the loop variable, so it must be
    // cleared before the next round.
    set_cue_write_fault_for_test([&](CueWriteStep s, const std::string&) { return s == failing ? ENOSPC : 0; });
    try {
      write_cues(song, CueWrite{utf8_set(), std::nullopt});
      ADD_FAILURE() << "the write went through";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), ENOSPC);
    }
    set_cue_write_fault_for_test({});
    EXPECT_EQ(ovt::read_file(song), before);
    EXPECT_FALSE(fs::exists(song.string() + CUE_WRITE_SUFFIX));
  }
  // A copy left beside the song by a run that died is replaced, never renamed over the song.
  fs::path song = dir_->path / "stale.mp3";
  fs::copy_file(src, song);
  // Stands for what a killed process leaves behind. Had the writer reused this text, the song
  // would not read back with its eight cues.
  ovt::write_file(song.string() + CUE_WRITE_SUFFIX, "half a song");
  write_cues(song, CueWrite{utf8_set(), std::nullopt});
  EXPECT_EQ(read_cues(song)->cues.size(), 8u);
  EXPECT_FALSE(fs::exists(song.string() + CUE_WRITE_SUFFIX));
  // Mode bits stay.
  fs::permissions(song, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The song is replaced by a renamed copy, which has its own mode bits, so 0640 survives only if
  // the writer carries it over.
  write_cues(song, CueWrite{CueSet{}, std::nullopt});
  EXPECT_EQ(fs::status(song).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(CueFiles, ATagTagLibWouldConvertIsRefused) {
  fs::path song = dir_->path / "v2.mp3";
  fs::copy_file(dir_->path / "none.mp3", song);
  // An ID3v2.2 tag: three-letter frame ids, 24-bit sizes.
  std::string body = std::string("TT2\0\0\x05", 6) + std::string("\0Song", 5);
  // Completes the ten-byte header: magic, major version 2, revision and flags zero, then the size
  // as a synchsafe number. The body is 11 bytes: three of id, three of size, and five for the
  // encoding byte and Song.
  std::string tag = std::string("ID3\x02\0\0", 6) + ovt::synchsafe(static_cast<uint32_t>(body.size())) + body;
  ovt::prepend(song, tag);
  std::string before = ovt::read_file(song);
  // The type of error is enough here; the point is the next check, that a refused file keeps every
  // byte.
  EXPECT_THROW(write_cues(song, CueWrite{utf8_set(), std::nullopt}), std::system_error);
  EXPECT_EQ(ovt::read_file(song), before);
}

TEST_F(CueFiles, SafeSummaryNeverFails) {
  const fs::path d = dir_->path;
  // A file that cannot be opened still gives a usable summary with zero cues, plus a bounded error
  // text and the unreadable flag.
  auto missing = safe_summary((d / "missing.mp3").string());
  EXPECT_EQ(missing.summary["n"], 0);
  ASSERT_TRUE(missing.error);
  EXPECT_LE(missing.error->size(), 120u);
  EXPECT_TRUE(missing.unreadable);

  fs::copy_file(d / "none.mp3", d / "corrupt.mp3");
  // The file and its tag can be read but the marker body cannot be parsed. That reports an error
  // with unreadable false, which sets it apart from the missing file above.
  ovt::prepend(d / "corrupt.mp3", ovt::id3_tag({{"GEOB", ovt::geob_body(MARKERS2, std::string("\x01\x01", 2) + "AgE")}}, 3));
  auto corrupt = safe_summary((d / "corrupt.mp3").string());
  EXPECT_EQ(corrupt.summary["n"], 0);
  ASSERT_TRUE(corrupt.error);
  EXPECT_EQ(*corrupt.error, "BadMarkers: not a Markers2 body");
  EXPECT_FALSE(corrupt.unreadable);

  fs::copy_file(d / "v4.mp3", d / "cued.mp3");
  write_cues(d / "cued.mp3", CueWrite{utf8_set(), std::nullopt});
  auto cued = safe_summary((d / "cued.mp3").string());
  EXPECT_FALSE(cued.error);
  EXPECT_EQ(cued.summary["n"], 8);
  EXPECT_EQ(cued.summary["loops"], 3);
  EXPECT_EQ(cued.summary["color"], "ff0000");
  // The length comes from the half-second fixture. The tolerance allows for the silence MP3
  // encoding adds at the ends.
  EXPECT_NEAR(cued.summary["secs"].get<double>(), 0.5, 0.1);
  // A song without cues has no secs entry, so code reading the summary must check for the key
  // first.
  EXPECT_FALSE(safe_summary((d / "none.mp3").string()).summary.contains("secs"));
}
