#include "core/scan/reports.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <span>
#include <system_error>

#include "core/common/app.h"
#include "core/common/huge_pages.h"
#include "core/common/numbers.h"
#include "core/common/side_thread.h"
#include "core/common/text.h"
#include "core/scan/grouping.h"
#include "core/scan/labels.h"

namespace fs = std::filesystem;

namespace ov {

std::string gb(uint64_t n) { return fixed_text(static_cast<int64_t>(n), 1000000000LL, 2) + " GB"; }

namespace {

// Appends one CSV field, quoted when it holds a comma, a quote or a line break.
void append_csv_field(std::string& out, std::string_view s) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += s;
    return;
  }
  out += '"';
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// A text as the reports show it: in place when it is UTF-8 already, as nearly every path
// is, else the cleaned copy made in `scratch`.
std::string_view shown_utf8(std::string_view s, std::string& scratch) {
  if (valid_utf8(s)) return s;
  scratch = display_utf8(s);
  return scratch;
}

}  // namespace

std::string csv_field(const std::string& s) {
  std::string out;
  append_csv_field(out, s);
  return out;
}

namespace {

// Appends `in` as HTML text: as display_utf8 shows it, with the five special characters
// escaped.
void append_html(std::string& out, std::string_view text) {
  std::string scratch;
  for (char c : shown_utf8(text, scratch)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
}

// Appends the words of `v` with `sep` between them.
void append_joined(std::string& out, const std::vector<std::string>& v, std::string_view sep) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
}

}  // namespace

std::string html_escape(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  append_html(out, in);
  return out;
}

namespace {

std::string_view folder_of(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes the parts, one after the other, as the file's whole content.
void write_file(const fs::path& p, std::initializer_list<std::string_view> parts) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), p.string());
  for (auto part : parts) out.write(part.data(), static_cast<std::streamsize>(part.size()));
  out.close();
  if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), p.string());
}

const char* kStyle = R"(body{background:#111;color:#eee;font:14px/1.45 -apple-system,system-ui,sans-serif;margin:32px;}
h1{margin:0 0 4px;font-size:26px}h1 small{color:#888;font-size:14px;font-weight:400}
h2{margin:32px 0 8px;font-size:18px}.meta{color:#aaa}.note{color:#8c8;margin:8px 0 20px}
.figs{display:flex;gap:14px;flex-wrap:wrap}.fig{background:#1b1b1b;border-radius:8px;padding:12px 16px;min-width:150px}
.fig b{display:block;color:#ffb000;font-size:24px}.fig span{color:#aaa;font-size:12px}
.boxes span{display:inline-block;margin:8px 14px 0 0;color:#777}.boxes span.on{color:#ffb000}
table{border-collapse:collapse;width:100%;margin-top:6px}td,th{text-align:left;padding:4px 8px;border-bottom:1px solid #222;vertical-align:top}
th{color:#aaa;font-weight:600}.grp{border-left:3px solid #ffb000;padding:6px 12px;margin:10px 0;background:#161616}
.grp div{color:#bbb}.keep{color:#eee}.dim{color:#888}.foot{margin-top:36px;color:#888;font-size:12px})";

const char* kCsvHeader =
    "path,bpm,key,size_mb,quality,labels,checkbox_hits,below_min_kbps,exact_dupe_of,lower_quality_than\r\n";

// The CSV report's rows for records [begin, end), in walk order.
std::string csv_rows(const std::vector<FileRecord>& all, size_t begin, size_t end) {
  auto recs = std::span<const FileRecord>(all).subspan(begin, end - begin);
  std::string csv;
  // Field by field into one buffer: 20,000 rows of temporary strings showed in the profile.
  // Sized from the rows' longest parts, so it is never copied to a larger one while it fills.
  size_t want = 0;
  for (const auto& r : recs) {
    want += 96 + r.path.size() + r.quality.size() + (r.key ? r.key->size() : 0);
    for (const auto& l : r.labels) want += l.size() + 1;
    for (const auto& h : r.hits) want += h.size() + 1;
    if (r.exact_dupe_of) want += r.exact_dupe_of->size();
    if (r.lower_quality_than) want += r.lower_quality_than->size();
  }
  csv.reserve(want);
  prefer_huge_pages_for(csv);
  std::string scratch, field;
  // A field built in `field` first, as it may need quoting.
  auto built = [&](auto&& build) {
    field.clear();
    build(field);
    append_csv_field(csv, field);
  };
  for (const auto& r : recs) {
    append_csv_field(csv, shown_utf8(r.path, scratch));
    csv += ',';
    if (r.bpm) built([&](std::string& f) { append_number(f, *r.bpm); });
    csv += ',';
    if (r.key) append_csv_field(csv, *r.key);
    csv += ',';
    built([&](std::string& f) { append_fixed(f, static_cast<int64_t>(r.size), 1000000, 1); });
    csv += ',';
    append_csv_field(csv, r.quality);
    csv += ',';
    built([&](std::string& f) { append_joined(f, r.labels, " "); });
    csv += ',';
    built([&](std::string& f) { append_joined(f, r.hits, " "); });
    csv += ',';
    if (r.below_min) csv += "yes";
    csv += ',';
    if (r.exact_dupe_of) append_csv_field(csv, shown_utf8(*r.exact_dupe_of, scratch));
    csv += ',';
    if (r.lower_quality_than) append_csv_field(csv, shown_utf8(*r.lower_quality_than, scratch));
    csv += "\r\n";
  }
  return csv;
}

}  // namespace

ReportPaths write_reports(const std::string& root, const ScanResult& scan,
                          const std::set<std::string>& find, int min_kbps, const fs::path& out) {
  fs::create_directories(out);
  const auto& recs = scan.records;
  ReportPaths rp;
  rp.html = out / "report.html";
  rp.csv = out / "report.csv";
  rp.dupe_bytes = dupe_bytes(recs, scan.exact_groups);

  for (const auto& r : recs) {
    rp.hits += !r.hits.empty();
    rp.below_min += r.below_min;
  }
  // The CSV's first half is built on a thread of its own while this one builds the page and
  // then the second half: the rows take tens of milliseconds on a big library, at the end of
  // every scan.
  std::string csv_head, csv_tail;
  size_t half = recs.size() / 2;
  SideThread csv_builder("lm-csv", [&] { csv_head = csv_rows(recs, 0, half); });

  // --- HTML ---
  std::string h;
  // The page lists at most a few thousand rows: about a megabyte on a big library.
  h.reserve(1 << 20);
  prefer_huge_pages_for(h);
  std::string app = APP_NAME;
  h += "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
  h += "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">";
  h += "<title>" + html_escape(app + " report") + "</title><style>" + kStyle + "</style></head><body>\n";
  h += "<h1>" + html_escape(app) + " <small>v" + VERSION + "</small></h1>\n";

  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%b %d %Y %I:%M %p", &tm);
  long long secs = static_cast<long long>(std::nearbyint(scan.seconds));
  h += "<div class=\"meta\">Scanned " + html_escape(root) + " \u00b7 " +
       std::to_string(recs.size()) + " music/video files \u00b7 " + std::to_string(secs) + "s \u00b7 " +
       date + "</div>\n";
  h += "<div class=\"note\">Read-only scan. Nothing was moved or deleted.</div>\n";

  auto fig = [&](const std::string& num, const std::string& label) {
    h += "<div class=\"fig\"><b>" + html_escape(num) + "</b><span>" + html_escape(label) + "</span></div>";
  };
  h += "<div class=\"figs\">";
  fig(std::to_string(scan.exact_groups.size()), "exact duplicate groups");
  fig(gb(rp.dupe_bytes), "space from exact copies");
  fig(std::to_string(scan.version_groups.size()), "songs with multiple versions");
  fig(std::to_string(rp.hits), "files matching your checkboxes");
  if (min_kbps > 0) fig(std::to_string(rp.below_min), "below " + std::to_string(min_kbps) + " kbps");
  else fig("-", "below - kbps");
  h += "</div>\n<div class=\"boxes\">";
  for (size_t i = 0; i < FIND_CHOICES.size(); ++i) {
    bool on = find.count(FIND_CHOICES[i]) > 0;
    h += std::string("<span") + (on ? " class=\"on\">\u2611 " : ">\u2610 ") + html_escape(FIND_NAMES[i]) +
         "</span>";
  }
  h += "</div>\n";

  // Rows are appended piece by piece: thousands of them, each once a string of temporaries.
  auto esc = [&](std::string_view t) { append_html(h, t); };
  // A table row of (class, text) cells; a cell with a class names it.
  auto row = [&](std::initializer_list<std::pair<std::string_view, std::string_view>> cells) {
    h += "<tr>";
    for (const auto& [cls, text] : cells) {
      if (cls.empty()) {
        h += "<td>";
      } else {
        h += "<td class=\"";
        h += cls;
        h += "\">";
      }
      esc(text);
      h += "</td>";
    }
    h += "</tr>\n";
  };
  std::string joined;
  h += "<h2>Files matching your checkboxes</h2>\n<table><tr><th>Matches</th><th>File</th><th>Quality</th><th>Folder</th></tr>\n";
  size_t shown = 0;
  for (const auto& r : recs) {
    if (r.hits.empty()) continue;
    if (shown++ >= 2000) break;
    joined.clear();
    append_joined(joined, r.hits, ", ");
    row({{"", joined}, {"", r.name}, {"", r.quality}, {"dim", folder_of(r.path)}});
  }
  h += "</table>\n";

  h += "<h2>Exact duplicates (same file, any name) \u00b7 keeper = best quality</h2>\n";
  if (scan.exact_groups.empty()) h += "<p class=\"dim\">None found.</p>\n";
  for (size_t g = 0; g < scan.exact_groups.size() && g < 500; ++g) {
    const auto& grp = scan.exact_groups[g];
    const auto& k = recs[grp[0]];
    h += "<div class=\"grp\"><div class=\"keep\">KEEP ";
    esc(k.path);
    h += " (";
    esc(k.quality);
    h += ")</div>";
    for (size_t i = 1; i < grp.size(); ++i) {
      h += "<div>copy: ";
      esc(recs[grp[i]].path);
      h += "</div>";
    }
    h += "</div>\n";
  }

  h += "<h2>Same song, multiple versions</h2>\n";
  if (scan.version_groups.empty()) h += "<p class=\"dim\">None found.</p>\n";
  std::vector<size_t> order(scan.version_groups.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return scan.version_groups[a].size() > scan.version_groups[b].size();
  });
  for (size_t oi = 0; oi < order.size() && oi < 300; ++oi) {
    const auto& grp = scan.version_groups[order[oi]];
    h += "<div class=\"grp\"><div class=\"keep\">";
    esc(recs[grp[0]].title);
    h += "</div>";
    for (size_t id : grp) {
      const auto& r = recs[id];
      joined.clear();
      if (r.labels.empty()) joined = "no label";
      else append_joined(joined, r.labels, ", ");
      h += "<div>";
      esc(r.name);
      h += " \u00b7 ";
      esc(r.quality);
      h += " \u00b7 ";
      esc(joined);
      h += "</div>";
    }
    h += "</div>\n";
  }

  h += "<h2>Below your minimum bitrate</h2>\n";
  if (min_kbps <= 0) {
    h += "<p class=\"dim\">No minimum set (use --min-kbps 320).</p>\n";
  } else {
    h += "<table><tr><th>Quality</th><th>File</th><th>Folder</th></tr>\n";
    size_t n = 0;
    for (const auto& r : recs) {
      if (!r.below_min) continue;
      if (n++ >= 2000) break;
      row({{"", r.quality}, {"", r.name}, {"dim", folder_of(r.path)}});
    }
    h += "</table>\n";
  }
  h += "<p class=\"foot\">Test version limits: version detection reads file names only (labels like "
       "&quot;Dirty Intro&quot;, &quot;Clean&quot;, &quot;Redrum&quot;). Files with no label are not identified "
       "yet. Full list in report.csv.</p>\n</body></html>\n";

  csv_tail = csv_rows(recs, half, recs.size());
  csv_builder.join();
  write_file(rp.csv, {kCsvHeader, csv_head, csv_tail});
  write_file(rp.html, {h});
  return rp;
}

}  // namespace ov
