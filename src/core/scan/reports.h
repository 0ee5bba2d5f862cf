// The command line's two report files: report.csv (one line per scanned file) and a
// self-contained report.html summarising copies, versions, check-box matches and files
// below the minimum bitrate. Names that are not valid UTF-8 are shown with U+FFFD.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/scan/records.h"

namespace ov {

struct ReportPaths {
  std::filesystem::path html, csv;
  uint64_t dupe_bytes = 0;
  size_t hits = 0;       // records with check-box hits
  size_t below_min = 0;  // records below the minimum bitrate
};

/// Writes both files into `out` (created when missing). Throws std::system_error.
ReportPaths write_reports(const std::string& root, const ScanResult& scan,
                          const std::set<std::string>& find, int min_kbps,
                          const std::filesystem::path& out);

/// n / 1,000,000,000 with two decimals and " GB": gb(1500000000) == "1.50 GB".
std::string gb(uint64_t n);

/// One CSV field with standard quoting.
std::string csv_field(const std::string& s);

/// Text made safe inside HTML.
std::string html_escape(const std::string& s);

}  // namespace ov
