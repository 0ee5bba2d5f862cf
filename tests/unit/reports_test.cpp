/*
 * Builds small scan results by hand, has write_reports turn them into a CSV and an HTML file in a
 * temporary folder, then reads both back and compares literal text. Tests push a record and then
 * adjust it through records.back(), so each adjustment belongs to the push just before it. Groups
 * hold indexes into records, which makes the push order part of the test data.
 */
#include <gtest/gtest.h>

#include "core/scan/reports.h"
#include "fixtures/fixtures.h"

using namespace ov;
namespace fs = std::filesystem;

namespace {
// Works on the path text alone, so no such file has to exist. kbps stays 320 whatever quality
// says.
FileRecord rec(const std::string& path, uint64_t size, const std::string& quality = "320 kbps CBR") {
  FileRecord r;
  r.path = path;
  r.name = fs::path(path).filename().string();
  r.ext = fs::path(path).extension().string();
  r.size = size;
  r.quality = quality;
  r.kbps = 320;
  return r;
}
// Splits at CRLF. A closing CRLF adds no empty entry, so "a\r\nb\r\n" gives two lines and a CSV
// gives its header plus one line per record.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find("\r\n", i);
    if (j == std::string::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 2;
  }
  return out;
}
}  // namespace

TEST(Reports, GbFormatting) {
  EXPECT_EQ(gb(0), "0.00 GB");
  EXPECT_EQ(gb(1500000000), "1.50 GB");
  EXPECT_EQ(gb(1234567890123ULL), "1234.57 GB");
  EXPECT_EQ(gb(5000000), "0.00 GB");  // an exact half goes to the even neighbour
}

TEST(Reports, CsvColumnsQuotingAndRounding) {
  ovt::TempDir out;
  ScanResult s;
  s.records.push_back(rec("/m/Song, with comma.mp3", 5234567));
  s.records.push_back(rec("/m/say \"hi\".mp3", 1150000));
  s.records.back().bpm = 127.5;
  s.records.back().key = "8A";
  s.records.back().labels = {"dirty-intro", "edit"};
  s.records.back().hits = {"intros", "dirty-intro"};
  s.records.back().below_min = true;
  s.records.back().exact_dupe_of = "/m/Song, with comma.mp3";
  s.records.push_back(rec("/m/bad\xFF.mp3", 0, "unknown"));
  s.records.back().lower_quality_than = "/m/x.mp3";
  s.exact_groups = {{0, 1}};
  auto rp = write_reports("/m", s, {"intros"}, 320, out.path);
  // Counts the copy at index 1 but not the kept file at index 0, whose 5234567 bytes stay out.
  EXPECT_EQ(rp.dupe_bytes, 1150000u);
  EXPECT_EQ(rp.hits, 1u);
  EXPECT_EQ(rp.below_min, 1u);
  auto l = lines(ovt::read_file(rp.csv));
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0], "path,bpm,key,size_mb,quality,labels,checkbox_hits,below_min_kbps,exact_dupe_of,lower_quality_than");
  EXPECT_EQ(l[1], "\"/m/Song, with comma.mp3\",,,5.2,320 kbps CBR,,,,,");
  // 1150000 bytes are 1.15 MB, a tie that must become 1.2. Printing the double 1.15 with one
  // decimal would give 1.1, since its binary value lies just below the tie.
  EXPECT_EQ(l[2], "\"/m/say \"\"hi\"\".mp3\",127.5,8A,1.2,320 kbps CBR,dirty-intro edit,intros dirty-intro,yes,\"/m/Song, with comma.mp3\",");
  EXPECT_EQ(l[3], "/m/bad\xEF\xBF\xBD.mp3,,,0.0,unknown,,,,,/m/x.mp3");
}

TEST(Reports, HtmlEscapesAndShowsEmptySections) {
  ovt::TempDir out;
  ScanResult s;
  s.records.push_back(rec("/m/<i>tag.mp3", 100));
  s.records.back().hits = {"intros"};
  s.records.push_back(rec("/m/it's\xFF & <b>.mp3", 100));  // not UTF-8: shown with a replacement
  s.records.back().hits = {"intros", "mp4"};
  // Neither "new" nor "dir" exists yet, so write_reports has to create both levels.
  auto rp = write_reports("/m & co", s, {"intros", "mp4"}, 0, out / "new/dir");
  std::string h = ovt::read_file(rp.html);
  EXPECT_NE(h.find("&lt;i&gt;tag.mp3"), std::string::npos);
  // Hits are joined with a comma here but with a space in the CSV.
  EXPECT_NE(h.find("<tr><td>intros, mp4</td><td>it&#x27;s\xEF\xBF\xBD &amp; &lt;b&gt;.mp3</td>"), std::string::npos);
  EXPECT_EQ(h.find("<i>tag"), std::string::npos);
  EXPECT_NE(h.find("Scanned /m &amp; co"), std::string::npos);
  EXPECT_NE(h.find("<title>Orvanta report</title>"), std::string::npos);
  EXPECT_NE(h.find("v1.9.11"), std::string::npos);
  EXPECT_NE(h.find("Read-only scan. Nothing was moved or deleted."), std::string::npos);
  EXPECT_NE(h.find("0.00 GB"), std::string::npos);
  EXPECT_NE(h.find("below - kbps"), std::string::npos);
  EXPECT_NE(h.find("No minimum set (use --min-kbps 320)."), std::string::npos);
  size_t none = 0;
  for (size_t p = h.find("None found."); p != std::string::npos; p = h.find("None found.", p + 1)) ++none;
  // The section for low bitrates is not among these two: with a minimum of 0 it shows the "No
  // minimum set" text instead.
  EXPECT_EQ(none, 2u);
  EXPECT_NE(h.find("\xE2\x98\x91 Intros only"), std::string::npos);
  EXPECT_NE(h.find("\xE2\x98\x90 Instrumentals"), std::string::npos);
  EXPECT_NE(h.find("Full list in report.csv."), std::string::npos);
}

TEST(Reports, HtmlListsAreCappedCsvIsNot) {
  ovt::TempDir out;
  ScanResult s;
  for (int i = 0; i < 2500; ++i) {
    s.records.push_back(rec("/m/hit" + std::to_string(i) + ".mp3", 10));
    s.records.back().hits = {"intros"};
  }
  auto rp = write_reports("/m", s, {"intros"}, 0, out.path);
  std::string h = ovt::read_file(rp.html);
  // Hits are numbered from 0, so a cap of 2000 ends at hit1999. The CSV still has all 2500 rows
  // and its header.
  EXPECT_NE(h.find("hit1999.mp3"), std::string::npos);
  EXPECT_EQ(h.find("hit2000.mp3"), std::string::npos);
  EXPECT_EQ(lines(ovt::read_file(rp.csv)).size(), 2501u);
}

TEST(Reports, VersionGroupsLargestFirst) {
  ovt::TempDir out;
  ScanResult s;
  for (const char* p : {"/m/a1.mp3", "/m/a2.mp3", "/m/b1.mp3", "/m/b2.mp3", "/m/b3.mp3"}) s.records.push_back(rec(p, 1));
  s.records[0].title = "small group";
  s.records[2].title = "big group";
  s.records[3].labels = {"clean"};
  s.version_groups = {{0, 1}, {2, 3, 4}};
  auto rp = write_reports("/m", s, {}, 0, out.path);
  std::string h = ovt::read_file(rp.html);
  // The group of three comes second in version_groups, so input order alone would fail here.
  EXPECT_LT(h.find("big group"), h.find("small group"));
  EXPECT_NE(h.find("b1.mp3 \xC2\xB7 320 kbps CBR \xC2\xB7 no label"), std::string::npos);
  EXPECT_NE(h.find("b2.mp3 \xC2\xB7 320 kbps CBR \xC2\xB7 clean"), std::string::npos);
}

TEST(Reports, UnwritableOutputFails) {
  ovt::TempDir out;
  // A regular file stands where a parent folder is needed, so the output folder cannot be created.
  ovt::write_file(out / "file", "x");
  ScanResult s;
  EXPECT_THROW(write_reports("/m", s, {}, 0, out / "file/sub"), std::exception);
}
