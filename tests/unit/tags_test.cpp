// Tag and stream readers on files built byte by byte with the ID3 writer, and on real
// audio made by ffmpeg.
#include <gtest/gtest.h>

#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>

#include <cmath>

#include "core/scan/id3.h"
#include "core/scan/mpeg.h"
#include "core/scan/tags.h"
#include "fixtures/fixtures.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace ovt;
using ov::Quality;

// Most significant byte first, the order in which a Xing header stores its numbers: 300 becomes 00
// 00 01 2C. The braces build the string from four chars, so zero bytes stay in it, where a C
// string would end at the first one.
std::string be32(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// One MPEG-1 Layer III frame at 44.1 kHz: header with bitrate index `bri`, then zeros.
std::string mpeg1_frame(int bri, bool mono = false, size_t len = 417) {
  // The bitrate index sits in the high half of the third byte and the low half stays zero, which
  // means 44.1 kHz and no padding. In the fourth byte 0xC0 marks mono. Index 5 stands for 64
  // kbit/s, 9 for 128 and 14 for 320.
  std::string f = {'\xFF', '\xFB', static_cast<char>(bri << 4), static_cast<char>(mono ? 0xC0 : 0x00)};
  // The default 417 bytes is the true frame length at 128 kbit/s (144 * 128000 / 44100 = 417.9,
  // cut to 417). It does not follow `bri`, so a frame with index 14 is shorter than its header
  // implies. A small `len` lets a test end the file just after the header.
  f.resize(len, '\0');
  return f;
}

// A frame carrying a Xing header at `offset` bytes after the frame start.
std::string xing_frame(std::string header, size_t offset, uint32_t flags, uint32_t frames,
                       uint32_t bytes) {
  // `offset` counts from the frame start and includes the 4 header bytes, so it must be at least 4
  // or the subtraction wraps. Stereo MPEG-1 has 32 bytes of side info, which gives 36; mono MPEG-1
  // and stereo MPEG-2 have 17, which gives 21. Both counts are written whatever `flags` says: bit
  // 1 declares the frame count and bit 2 the byte count, so flags of 1 leave a byte count in place
  // that a reader must ignore.
  std::string f = header + std::string(offset - 4, '\0') + "Xing" + be32(flags) + be32(frames) + be32(bytes);
  f.resize(417, '\0');
  return f;
}

// The length is given because the header ends in a zero byte, which would otherwise cut the string
// to 3 bytes and shift everything `xing_frame` puts after it.
const std::string kMpeg1Stereo128("\xFF\xFB\x90\x00", 4);
const std::string kMpeg1Mono128("\xFF\xFB\x90\xC0", 4);
const std::string kMpeg2Stereo64("\xFF\xF3\x84\x00", 4);  // MPEG-2, 24 kHz, 64 kbit/s

// Copies `in` to `out` with these tags added, as ffmpeg writes them.
void remux_with_tags(const std::string& in, const std::string& out,
                     const std::vector<std::pair<std::string, std::string>>& tags) {
  // The streams are copied, not encoded again, so just the tags differ between the two files. `in`
  // and `out` must be different paths, since ffmpeg cannot rewrite its own input in place.
  std::vector<std::string> a = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", in, "-c", "copy"};
  for (const auto& [k, v] : tags) a.insert(a.end(), {"-metadata", k + "=" + v});
  a.push_back(out);
  ov::RunOptions ro;
  ro.timeout_s = 60;
  auto r = ov::run_process(a, ro);
  // An ASSERT in a helper returns from the helper alone. The calling test is marked as failed but
  // goes on, and its later checks may then fail on a missing output file.
  ASSERT_TRUE(r.started && r.status == 0) << r.err;
}

// ffprobe's bit_rate of the format or the first audio stream, in kbit/s (0 when absent).
double ffprobe_kbps(const std::string& path, const std::string& section) {
  std::vector<std::string> a = {"ffprobe", "-v", "error"};
  if (section == "stream") a.insert(a.end(), {"-select_streams", "a:0"});
  // These output options drop the section wrapper and the key, leaving the bare number for `atof`.
  // A text that is not a number, such as N/A, turns into 0 as well.
  a.insert(a.end(), {"-show_entries", section + "=bit_rate", "-of", "default=nw=1:nk=1", path});
  auto r = ov::run_process(a);
  if (!r.started || r.status != 0) return 0;
  return std::atof(r.out.c_str()) / 1000.0;
}

// GoogleTest builds a new fixture object for each test, so tests do not share `dir`. Within one
// test, calling `file` again with the same name replaces the earlier contents, which the table
// loops rely on.
class TagsTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string file(const std::string& name, const std::string& bytes) {
    auto p = dir / name;
    write_file(p, bytes);
    return p.string();
  }
  std::string audio(const std::string& name, const AudioSpec& clip) {
    auto p = dir / name;
    make_audio(p, clip);
    return p.string();
  }
};

// ---- MP3 frame headers ----

struct Mp3Case {
  const char* what;
  std::string bytes;
  // Empty when no frame header is expected to be found. `mode` is then the empty string and the
  // quality text is "unknown".
  std::optional<int> kbps;
  const char* mode;
};

TEST_F(TagsTest, Mp3RateFromHandMadeFrames) {
  std::string tag = id3_tag({{"TIT2", text_body("x", Enc::Latin1)}}, 3, 100);
  // A header lookalike inside the tag must not count: the scan starts after the tag.
  std::string tag_with_sync =
      id3_tag({{"PRIV", std::string("\xFF\xFB\xE0\x00", 4) + std::string(40, '\0')}}, 3);
  // The Xing rate is total bits over playing time: 10,000 frames * 1152 samples / 44100 = 261.2 s,
  // and 6,000,000 * 8 / 261.2 s = 183.75, rounded to 184. When a count is missing, zero or not at
  // the expected offset, the rate is the one in the frame header, reported as CBR. The two cases
  // near 64 KiB pin the edge of the scan: a header at 65,531 ends one byte before 65,536 and
  // counts, while one at 65,532 fills the last four bytes and does not.
  const Mp3Case cases[] = {
      {"320 first frame, no Xing", mpeg1_frame(14) + mpeg1_frame(14), 320, "CBR"},
      {"Xing 10,000 frames 6,000,000 bytes", xing_frame(kMpeg1Stereo128, 36, 3, 10000, 6000000), 184, "VBR"},
      {"Xing after a tag", tag + xing_frame(kMpeg1Stereo128, 36, 3, 10000, 6000000), 184, "VBR"},
      {"Xing without byte count", xing_frame(kMpeg1Stereo128, 36, 1, 10000, 6000000), 128, "CBR"},
      {"Xing with zero frames", xing_frame(kMpeg1Stereo128, 36, 3, 0, 6000000), 128, "CBR"},
      {"mono side info is 17 bytes", xing_frame(kMpeg1Mono128, 21, 3, 10000, 6000000), 184, "VBR"},
      {"Xing at the stereo offset of a mono frame", xing_frame(kMpeg1Mono128, 36, 3, 10000, 6000000), 128, "CBR"},
      // 100,000 bytes over 1,000 frames of 576 samples at 24 kHz: 33.33 kbit/s.
      {"MPEG-2 Xing", xing_frame(kMpeg2Stereo64, 21, 3, 1000, 100000), 33, "VBR"},
      {"Info header is not recognised", std::string("\xFF\xFB\x90\x00", 4) + std::string(32, '\0') + "Info" + be32(3) + be32(10) + be32(1000), 128, "CBR"},
      {"invalid headers are skipped",
       std::string("\xFF\xEB\x90\x00" "\xFF\xFD\x90\x00" "\xFF\xFB\xF0\x00" "\xFF\xFB\x0C\x00" "\xFF\xFB\x9C\x00", 20) +
           mpeg1_frame(5),
       64, "CBR"},
      {"sync inside the tag is ignored", tag_with_sync + mpeg1_frame(9), 128, "CBR"},
      {"header 65,531 bytes in", std::string(65531, '\0') + mpeg1_frame(14, false, 5), 320, "CBR"},
      {"header in the last 4 bytes scanned", std::string(65532, '\0') + mpeg1_frame(14, false, 10), std::nullopt, ""},
      {"header beyond 64 KiB after the tag", tag + std::string(70000, '\0') + mpeg1_frame(14), std::nullopt, ""},
      {"no header at all", std::string(5000, 'x'), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = file("a.mp3", c.bytes);
    auto r = ov::mp3_kbps(p, c.bytes.size());
    EXPECT_EQ(r.kbps, c.kbps);
    EXPECT_EQ(r.mode, c.mode);
    // `quality` must agree with `mp3_kbps` on the same file, so its text is derived from the
    // expected rate and mode instead of being listed in the table.
    Quality q = ov::quality(p, ".mp3", c.bytes.size());
    EXPECT_EQ(q.kbps, c.kbps);
    EXPECT_EQ(q.text, c.kbps ? std::to_string(*c.kbps) + " kbps " + c.mode : "unknown");
  }
}

TEST_F(TagsTest, Mp3RateFromTheFirstBytesIsTheWholeRangesOrNothing) {
  // The first look at an MP3's audio may settle its rate only when no byte past it could
  // change the answer: cut anywhere, a prefix answers exactly what the whole range does.
  std::vector<std::pair<std::string, std::string>> buffers = {
      {"Xing", xing_frame(kMpeg1Stereo128, 36, 3, 10000, 6000000) + mpeg1_frame(9)},
      {"Xing without byte count", xing_frame(kMpeg1Stereo128, 36, 1, 10000, 6000000)},
      {"mono Xing", xing_frame(kMpeg1Mono128, 21, 3, 10000, 6000000)},
      {"MPEG-2 Xing", xing_frame(kMpeg2Stereo64, 21, 3, 1000, 100000)},
      {"CBR after junk", std::string(3000, '\xFF') + mpeg1_frame(14)},
      {"false syncs, then a frame", std::string("\xFF\xEB\x90\x00" "\xFF\xFB\xF0\x00", 8) + mpeg1_frame(5)},
      {"frame at the end of the range", std::string(65531, '\0') + mpeg1_frame(14, false, 5)},
      {"no frame", std::string(9000, 'x')},
  };
  // Real encodes join the hand-made buffers because their frames hold actual audio data, in which
  // chance sync patterns can occur.
  AudioSpec vbr;
  vbr.vbr = true;
  make_audio(dir / "v.mp3", vbr);
  make_audio(dir / "c.mp3", AudioSpec{});
  std::vector<fs::path> real = {dir / "v.mp3", dir / "c.mp3"};
  // The public audio files are optional. Where the directory is absent the test still runs on the
  // two encodes made above.
  if (auto pub = public_audio_dir())
    for (const auto& e : fs::directory_iterator(*pub))
      if (e.path().extension() == ".mp3") real.push_back(e.path());
  for (const fs::path& f : real) {
    std::string bytes = read_file(f);
    auto hdr = ov::parse_id3_header(std::string_view(bytes).substr(0, 10));
    // The size in an ID3v2 header leaves out the header's own 10 bytes, so audio starts at 10 +
    // size. The clamp keeps `substr` from throwing when a tag claims more bytes than the file has;
    // the buffer is then empty.
    buffers.emplace_back(f.filename().string(), bytes.substr(hdr ? std::min<size_t>(10 + hdr->size, bytes.size()) : 0));
  }
  for (const auto& [what, b] : buffers) {
    SCOPED_TRACE(what);
    ov::Mp3Rate whole = ov::mp3_rate_from_buffer(b);
    std::vector<size_t> cuts;
    // Every length up to 600 is tried, since the decisive bytes of a leading frame lie there: the
    // header, the Xing fields (bytes 36 to 51 in stereo) and the end of a 417-byte frame. Beyond
    // that, steps of 997 sample the rest without making long files slow, and the full length is
    // added last.
    for (size_t n = 0; n <= std::min<size_t>(b.size(), 600); ++n) cuts.push_back(n);
    for (size_t n = 600; n < b.size(); n += 997) cuts.push_back(n);
    cuts.push_back(b.size());
    for (size_t n : cuts) {
      auto r = ov::mp3_rate_from_prefix(std::string_view(b).substr(0, n));
      // No answer means that more bytes are needed, which is acceptable at any cut. What must not
      // happen is an answer that differs from the whole buffer's.
      if (!r) continue;
      ASSERT_EQ(r->kbps, whole.kbps) << "cut at " << n;
      ASSERT_EQ(r->mode, whole.mode) << "cut at " << n;
    }
    // A file whose frames follow the tag is settled by the first look.
    if (whole.kbps && b.size() > 8192 && what != "frame at the end of the range") {
      // Without this check a function that never answered would pass the loop above. Buffers of
      // 8192 bytes or less are left out, as is the one whose frame starts at 65,531, far past the
      // first look.
      EXPECT_TRUE(ov::mp3_rate_from_prefix(std::string_view(b).substr(0, 8192)));
    }
  }
}

TEST_F(TagsTest, Mp3RateFromRealEncodes) {
  AudioSpec cbr;
  cbr.kbps = 320;
  cbr.write_xing = false;
  // The size passed to `quality` is read from the disk each time, because `prepend` makes the file
  // grow between the two checks.
  auto p = audio("cbr.mp3", cbr);
  EXPECT_EQ(ov::quality(p, ".mp3", fs::file_size(p)).text, "320 kbps CBR");

  // A real encode behind a large tag (a cover picture) still reads from its first frame.
  prepend(p, id3_tag({{"APIC", std::string(200000, '\x01')}}, 4));
  // The tag is over 200,000 bytes, far more than the 64 KiB that are scanned for a header. The
  // rate is found just because the scan begins after the tag and not at the start of the file.
  EXPECT_EQ(ov::quality(p, ".mp3", fs::file_size(p)).text, "320 kbps CBR");

  AudioSpec vbr;
  vbr.vbr = true;
  vbr.seconds = 4;
  auto v = audio("vbr.mp3", vbr);
  auto r = ov::mp3_kbps(v, fs::file_size(v));
  EXPECT_EQ(r.mode, "VBR");
  ASSERT_TRUE(r.kbps);
  // The average of a VBR encode depends on the encoder, so no exact figure is expected. 32 and 320
  // are the lowest and highest MPEG-1 Layer III bitrates, and a true average over mixed frames
  // lies between them.
  EXPECT_GT(*r.kbps, 32);
  EXPECT_LT(*r.kbps, 320);
}

// The path is never created and the size is given as 0, so the answer can come from the extension
// alone. 9999 stands in for a bitrate and ranks above that of any lossy file.
TEST_F(TagsTest, LosslessNeedsNoReadableFile) {
  for (const char* ext : {".flac", ".wav", ".aiff", ".aif", ".alac"}) {
    SCOPED_TRACE(ext);
    Quality q = ov::quality((dir / (std::string("missing") + ext)).string(), ext, 0);
    EXPECT_EQ(q.kbps, 9999);
    EXPECT_EQ(q.text, "lossless");
  }
}

TEST_F(TagsTest, OtherFormatsUseTheStreamBitrate) {
  struct Case {
    const char* format;
    const char* ext;
    // 0 marks the lossless format. `other_kbps` must still give a stream rate for it, but
    // `quality` answers "lossless" without showing that rate.
    int kbps;
  };
  for (const Case& c : {Case{"m4a", ".m4a", 128}, Case{"ogg", ".ogg", 128}, Case{"mp4", ".mp4", 96},
                        Case{"aac", ".aac", 128}, Case{"flac", ".flac", 0}}) {
    SCOPED_TRACE(c.format);
    AudioSpec s;
    s.format = c.format;
    s.kbps = c.kbps;
    s.seconds = 4;
    auto p = audio(std::string("a") + c.ext, s);
    auto k = ov::other_kbps(p);
    ASSERT_TRUE(k);
    // Second opinion: ffprobe's size-over-duration rate. A 4 s sine leaves the encoder far below
    // the asked rate (Vorbis especially), so the asked rate is no yardstick.
    double probe = ffprobe_kbps(p, "format");
    // The tolerance is a quarter of ffprobe's figure. If ffprobe fails, `probe` is 0 and so is the
    // tolerance, so the check fails instead of passing unnoticed.
    EXPECT_NEAR(*k, probe, probe * 0.25);
    Quality q = ov::quality(p, c.ext, fs::file_size(p));
    EXPECT_EQ(q.text, c.kbps ? std::to_string(*k) + " kbps" : "lossless");
  }
  // Bytes that cannot be parsed as MP4 give no bitrate, and the text falls back to "unknown"
  // instead of an error.
  EXPECT_EQ(ov::quality(file("junk.m4a", std::string(3000, 'j')), ".m4a", 3000).text, "unknown");
}

TEST_F(TagsTest, AdtsBitrateFromFrameLengths) {
  // Ten frames of 400 bytes at 44.1 kHz, one raw block each: 4,000 bytes over 10,240 samples.
  auto frame = [](size_t len) {
    // A 7-byte ADTS header without checksum: 4 << 2 is the index for 44.1 kHz, and the 13-bit
    // frame length, which counts the header too, is spread over three bytes. For 400 the parts are
    // 0, 50 and 0, giving the bytes 0x80, 0x32 and 0x1F. The zero low bits of the last byte mean
    // one raw block, hence 1024 samples per frame.
    std::string f = {'\xFF', '\xF1', static_cast<char>(1 << 6 | 4 << 2), static_cast<char>(0x80 | (len >> 11)),
                     static_cast<char>((len >> 3) & 0xFF), static_cast<char>(((len & 7) << 5) | 0x1F), '\xFC'};
    // The filler 0x55 cannot form the 0xFFF sync word, so the one sync in each frame is its own
    // header.
    f.resize(len, '\x55');
    return f;
  };
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += frame(400);
  EXPECT_EQ(ov::other_kbps(file("ten.aac", ten)), 138);  // 4000*8*44100/10240/1000 = 137.8
  // Junk before the stream and a torn last frame do not count.
  EXPECT_EQ(ov::other_kbps(file("junk.aac", "junk" + ten + frame(400).substr(0, 100))), 138);
  // With no sync word there are no frames and no playing time to divide by, so the result is empty
  // and not 0.
  EXPECT_EQ(ov::other_kbps(file("none.aac", std::string(1000, 'a'))), std::nullopt);
}

// ---- BPM and key ----

std::string serato_tag(const std::string& bpm_text, std::vector<Frame> more = {}) {
  // Serato's object goes in front of the other frames, and `more` is a copy, so the caller's list
  // is unchanged. An out-of-range `bpm_text` lets a test check the fall back to the TBPM frame.
  more.insert(more.begin(), Frame{"GEOB", geob_body("Serato Autotags", serato_autotags_payload(bpm_text))});
  return id3_tag(more, 4);
}

TEST_F(TagsTest, BpmFromTagsThenName) {
  struct Case {
    const char* what;
    std::string tag;
    const char* stem;
    std::optional<double> bpm;
    std::optional<std::string> key;
    bool sbpm;
  };
  auto tbpm = [](const char* t) { return id3_tag({{"TBPM", text_body(t, Enc::Latin1)}}); };
  // The sources are asked in order: Serato's object, then TBPM, then the name. A TBPM of 0 counts
  // as absent and lets the name answer, whereas 300 is a value that is refused and ends the
  // search. TBPM values within 0.05 of a whole number snap to it (127.97 becomes 128) and others
  // keep one decimal; Serato's 127.96 keeps both decimals and is not snapped. A TKEY text is cut
  // to 6 characters, so "11Bmajor" gives "11Bmaj".
  const Case cases[] = {
      {"Serato wins over TBPM", serato_tag("127.96", {{"TBPM", text_body("128", Enc::Latin1)}}), "Song", 127.96, std::nullopt, true},
      {"Serato keeps two decimals", serato_tag("127.955"), "Song", 127.96, std::nullopt, true},
      {"Serato out of range falls to TBPM", serato_tag("300.00", {{"TBPM", text_body("99", Enc::Latin1)}}), "Song", 99, std::nullopt, false},
      {"Serato key comes from TKEY", serato_tag("100.00", {{"TKEY", text_body("11Bmajor", Enc::Latin1)}}), "Song", 100, "11Bmaj", true},
      {"TBPM 0 falls back to the name", tbpm("0"), "Song 128 BPM", 128, std::nullopt, false},
      {"TBPM 300 is out of range; the name is not read", tbpm("300"), "Song 128 BPM", std::nullopt, std::nullopt, false},
      {"127.97 rounds to 128", tbpm("127.97"), "Song", 128, std::nullopt, false},
      {"127.95 is within 0.05", tbpm("127.95"), "Song", 128, std::nullopt, false},
      {"127.5 stays", tbpm("127.5"), "Song", 127.5, std::nullopt, false},
      {"127.45 rounds half to even", tbpm("127.45"), "Song", 127.4, std::nullopt, false},
      {"leading number of a longer text", tbpm(" 126 bpm"), "Song", 126, std::nullopt, false},
      {"40 and 250 are inside", tbpm("40"), "Song", 40, std::nullopt, false},
      {"39.9 is outside", tbpm("39.9"), "Song", std::nullopt, std::nullopt, false},
      {"later TBPM wins", id3_tag({{"TBPM", text_body("90", Enc::Latin1)}, {"TBPM", text_body("91", Enc::Latin1)}}), "Song", 91, std::nullopt, false},
      {"TKEY in big-endian UTF-16", id3_tag({{"TKEY", text_body("Am", Enc::Utf16Be)}}), "Song", std::nullopt, "Am", false},
      {"UTF-16 with BOM", id3_tag({{"TKEY", text_body("F#m", Enc::Utf16Bom)}, {"TBPM", text_body("124", Enc::Utf16Bom)}}), "Song", 124, "F#m", false},
      {"UTF-8 key in a v4 tag", id3_tag({{"TKEY", text_body("Ebm ", Enc::Utf8)}}, 4), "Song", std::nullopt, "Ebm", false},
      {"pool tail gives key and BPM", "", "Artist - Title 8a 128", 128, "8A", false},
      {"tag key beats the name's key", id3_tag({{"TKEY", text_body("Am", Enc::Latin1)}}), "Artist - Title 8a 128", 128, "Am", false},
      {"name with BPM word", "", "Title (96bpm)", 96, std::nullopt, false},
      {"nothing", "", "Title", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = file("s.mp3", c.tag + mpeg1_frame(9));
    // The stem is passed apart from the path, so the cases can vary the name while they all reuse
    // s.mp3. In the cases with an empty tag the file starts directly with the audio frame.
    ov::BpmRead r = ov::read_bpm(p, ".mp3", c.stem);
    EXPECT_EQ(r.bpm, c.bpm);
    EXPECT_EQ(r.key, c.key);
    // `sbpm` tells where the tempo came from, not whether Serato's object exists: with 300.00 in
    // the object and 99 in TBPM it is false.
    EXPECT_EQ(r.sbpm, c.sbpm);
  }
}

TEST_F(TagsTest, ChunkTagsOfAiffAndWav) {
  for (const char* format : {"wav", "aiff"}) {
    SCOPED_TRACE(format);
    AudioSpec s;
    s.format = format;
    s.seconds = 0.5;
    std::string ext = std::string(".") + format;
    auto p = audio(std::string("c") + ext, s);
    add_id3_chunk(p, serato_tag("121.50", {{"TCON", text_body("Deep House", Enc::Utf16Bom)},
                                           {"TKEY", text_body("5A", Enc::Latin1)}}));
    auto objects = ov::geob_frames(p);
    // This separates a chunk that was not found from a tempo that was misread: if the object is
    // missing, the test stops before the tempo checks.
    ASSERT_EQ(objects.count("Serato Autotags"), 1u);
    ov::BpmRead r = ov::read_bpm(p, ext, "x");
    EXPECT_EQ(r.bpm, 121.5);
    EXPECT_TRUE(r.sbpm);
    EXPECT_EQ(r.key, std::nullopt);  // TKEY is read from a start-of-file tag only
    EXPECT_EQ(ov::read_genre_raw(p), "Deep House");  // through TagLib
    // The raw text stays "Deep House"; mapping it to "House" is a separate step that `read_genre`
    // adds.
    EXPECT_EQ(ov::read_genre(p), "House");

    // Without Serato's object the chunk's TBPM and TKEY come through TagLib.
    auto q = audio(std::string("d") + ext, s);
    // A second file is used so that Serato's object from the first cannot answer. 99.96 lies
    // within 0.05 of 100 and snaps to it, and the spaces around the key are trimmed.
    add_id3_chunk(q, id3_tag({{"TBPM", text_body("99.96", Enc::Latin1)}, {"TKEY", text_body(" 10B ", Enc::Latin1)}}, 3));
    r = ov::read_bpm(q, ext, "x");
    EXPECT_EQ(r.bpm, 100);
    EXPECT_EQ(r.key, "10B");
    EXPECT_FALSE(r.sbpm);
  }
}

TEST_F(TagsTest, LibraryTagsOfMp4AndVorbis) {
  AudioSpec s;
  s.format = "m4a";
  auto m4a = audio("t.m4a", s);
  {
    // The inner block closes TagLib's handle before the readers open the same file.
    TagLib::MP4::File f(m4a.c_str());
    f.tag()->setItem("----:com.apple.iTunes:initialkey", TagLib::StringList(TagLib::String(" 12Am ")));
    f.tag()->setItem("tmpo", TagLib::MP4::Item(126));
    // \251 is octal for the byte 0xA9, the first byte of the MP4 genre atom's name. The octal
    // escape stops after three digits, so the "g" that follows stays a letter.
    f.tag()->setItem("\251gen", TagLib::StringList(TagLib::String("hip-hop/rap")));
    ASSERT_TRUE(f.save());
  }
  // The name carries another key and tempo, 8A and 90, so the checks below show that the file's
  // own tags win over it.
  ov::BpmRead r = ov::read_bpm(m4a, ".m4a", "Artist - Title 8A 90");
  EXPECT_EQ(r.bpm, 126);
  EXPECT_EQ(r.key, "12Am");
  EXPECT_EQ(ov::read_genre_raw(m4a), "hip-hop/rap");
  EXPECT_EQ(ov::read_genre(m4a), "Hip Hop");
  EXPECT_EQ(ov::song_meta(m4a, ".m4a", "Artist - Title").album, "");  // other formats' tags not read

  for (const char* format : {"flac", "ogg"}) {
    SCOPED_TRACE(format);
    AudioSpec v;
    v.format = format;
    std::string ext = std::string(".") + format;
    auto p = (dir / (std::string("v") + ext)).string();
    // The untagged file gets a name of its own, such as v.flac.plain.flac, because the remux needs
    // a separate input. The extension is repeated at the end so that ffmpeg can tell the format
    // from the name.
    make_audio(p + ".plain" + ext, v);
    // Vorbis comment names compare without case: ffmpeg writes these in lower case.
    remux_with_tags(p + ".plain" + ext, p, {{"initialkey", "7A"}, {"bpm", "128.2 (tapped)"}, {"genre", "  techno "}});
    ov::BpmRead b = ov::read_bpm(p, ext, "x");
    // The number at the start of the text is taken and the rest ignored. 128.2 is farther than
    // 0.05 from 128, so it keeps its decimal.
    EXPECT_EQ(b.bpm, 128.2);
    EXPECT_EQ(b.key, "7A");
    EXPECT_EQ(ov::read_genre_raw(p), "techno");
  }
}

// ---- texts, meta and genre ----

TEST_F(TagsTest, TextFramesAndMeta) {
  // TALB's text holds a zero: only the first of several values counts.
  std::string tag = id3_tag({{"TPE1", text_body("\xC3\x89" "dith Piaf", Enc::Utf16Bom)},
                 {"TALB", text_body(std::string(" First\0Second", 13), Enc::Latin1)},
                 {"TPE1", text_body("Second artist", Enc::Latin1)}},
                3);
  auto p = file("m.mp3", tag + mpeg1_frame(9));
  // The first of two TPE1 frames is returned, unlike TBPM, where a later frame replaces an earlier
  // one.
  EXPECT_EQ(ov::id3_text(p, "TPE1"), "\xC3\x89" "dith Piaf");
  EXPECT_EQ(ov::id3_text(p, "TALB"), "First");
  EXPECT_EQ(ov::id3_text(p, "TIT2"), std::nullopt);
  ov::SongMeta m = ov::song_meta(p, ".mp3", "Other - Name");
  EXPECT_EQ(m.artist, "\xC3\x89" "dith Piaf");
  EXPECT_EQ(m.album, "First");

  auto bare = file("b.mp3", mpeg1_frame(9));
  m = ov::song_meta(bare, ".mp3", " DJ Name  - Title - Remix");
  // With no tag the artist is the part of the name before the first dash, trimmed; the later dash
  // does not extend it. The album has no such fallback and stays empty.
  EXPECT_EQ(m.artist, "DJ Name");
  EXPECT_EQ(m.album, "");
  std::string long_name(130, 'a');
  auto l = file("l.mp3", id3_tag({{"TPE1", text_body(long_name, Enc::Utf8)}}) + mpeg1_frame(9));
  // Artist names are cut at 120 characters, so ten of the 130 are dropped.
  EXPECT_EQ(ov::song_meta(l, ".mp3", "x").artist, std::string(120, 'a'));
  // Without a dash the name gives no artist, and the result is empty instead of the whole name.
  EXPECT_EQ(ov::song_meta(bare, ".flac", "No dash here").artist, "");
}

TEST_F(TagsTest, RawGenreOfMp3) {
  struct Case {
    const char* what;
    std::string tag;
    // A signed int is needed because 0 is itself a valid genre byte, used in the first case, so it
    // cannot also mean that there is no trailer.
    int v1;  // ID3v1 genre byte, or -1 for none
    std::string raw;
  };
  // Raw values are not interpreted: "(17)" from TCON comes back as written, and turning it into
  // "Rock" is left to normalization. A trailer byte has no text of its own, so it is looked up in
  // the ID3v1 table, and a byte missing there gives an empty string.
  const Case cases[] = {
      {"TCON wins", id3_tag({{"TCON", text_body("(17)", Enc::Latin1)}}), 0, "(17)"},
      {"ID3v1 byte 17", "", 17, "Rock"},
      {"ID3v1 byte 7 reads Hip Hop", "", 7, "Hip Hop"},
      {"ID3v1 byte 200 is unknown", "", 200, ""},
      {"ID3v1 byte 1 is not in the table", "", 1, ""},
      {"empty TCON falls to ID3v1", id3_tag({{"TCON", text_body("", Enc::Latin1)}}), 35, "House"},
      {"nothing", "", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = dir / "g.mp3";
    // Writing the whole file again also removes the trailer of the previous case, which would
    // otherwise answer for the cases without one.
    write_file(p, c.tag + mpeg1_frame(9));
    if (c.v1 >= 0) append_id3v1(p, static_cast<uint8_t>(c.v1));
    EXPECT_EQ(ov::read_genre_raw(p.string()), c.raw);
  }
  // The last 128 bytes are consulted for .mp3 only.
  auto w = dir / "g.ogg";
  write_file(w, std::string(500, 'x'));
  // Byte 17 would read as "Rock" if the trailer were consulted, so the empty result shows that it
  // was not.
  append_id3v1(w, 17);
  EXPECT_EQ(ov::read_genre_raw(w.string()), "");
  EXPECT_EQ(ov::read_genre(w.string()), "Unknown Genre");
}

}  // namespace
