/*
 * Turns the command line into a desktop start, a server start without a folder, or a scan that
 * writes its reports and then serves the results. Control runs from program_entry, which prepares
 * logging and crash handling, through the guarded runner and run_main to run_cli, where the choice
 * is made. Refusals travel back up as exceptions: run_cli throws ExitMessage and run_main turns it
 * into the ExitRequest that the runner understands. Parse errors and finished runs come back as
 * plain status numbers instead.
 */
#include "cli/cli.h"
#include "cli/desktop.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "core/common/app.h"
#include "core/reliability/crash.h"
#include "core/reliability/logging.h"
#include "core/scan/grouping.h"
#include "core/scan/reports.h"
#include "core/scan/scan.h"
#include "server/app.h"

namespace fs = std::filesystem;

namespace ov {

namespace {

/// Ends the program with a message on standard error and status 1.
struct ExitMessage {
  std::string text;
};

// The parser writes straight into these fields, so each value here is the default when its option
// is absent. run_cli fills out and report_dir before parsing, since they depend on where the
// program and the home folder are.
struct Options {
  std::string folder;
  std::vector<std::string> find = FIND_CHOICES;
  int min_kbps = 0;
  std::string out;
  bool no_app = false;
  int port = 8765;
  std::string benchmark;
  std::string report_dir;
};

// The error_code overload makes a missing or unreadable path answer false instead of throwing.
bool is_folder(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}

int run_cli(int argc, char** argv) {
  // Desktop mode takes no other arguments. Some macOS launchers start a packaged app with
  // only a process serial number ("-psn_...").
  bool desktop = false, only_psn = argc > 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--desktop") desktop = true;
    if (a.rfind("-psn", 0) != 0) only_psn = false;
  }
  // Must come before the parser, which declares neither argument and would refuse them with status
  // 2. A start with no arguments leaves only_psn false and goes on to normal parsing.
  if (desktop || (only_psn && frozen())) return run_desktop(8765);

  Options o;
  o.out = program_root().string();
  o.report_dir = (home_dir() / "Desktop").string();
  CLI::App app{std::string(APP_NAME) + " v" + VERSION};
  app.add_option("folder", o.folder, "optional: folder to scan. Leave out to pick one in the app.");
  app.add_option("--find", o.find, "checkboxes to apply (default: all)")
      ->expected(0, -1)
      ->check(CLI::IsMember(FIND_CHOICES));
  app.add_option("--min-kbps", o.min_kbps, "flag files below this bitrate, e.g. 320");
  app.add_option("--out", o.out, "where to write report.html/csv");
  app.add_flag("--no-app", o.no_app, "only write report files, do not open the app");
  app.add_option("--port", o.port);
  app.add_option("--benchmark", o.benchmark,
                 "read-only trial: time a scan of PATH and write a text report (nothing moves)")
      ->type_name("PATH");
  app.add_option("--report-dir", o.report_dir, "where --benchmark writes its report");
  try {
    // CallForHelp derives from ParseError, so its handler has to stand first; otherwise a request
    // for help would end as an error with status 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << app.help("", CLI::AppFormatMode::Normal) << e.what() << "\n";
    return 2;
  }
  // "--find" given without values means no categories at all.
  std::set<std::string> find(o.find.begin(), o.find.end());

  // Tests for the option's presence, not its value, so an empty path is also answered with "Folder
  // not found".
  if (app.count("--benchmark")) {
    if (!is_folder(o.benchmark))
      throw ExitMessage{"Folder not found: " + o.benchmark + ". Is the drive plugged in?"};
    throw ExitMessage{"The read-only benchmark is not part of this build yet."};
  }
  if (o.folder.empty()) {
    if (o.no_app) throw ExitMessage{"Give a folder when using --no-app."};
    ServeOptions so;
    so.port = o.port;
    so.find = find;
    return serve(so);
  }
  if (!is_folder(o.folder)) throw ExitMessage{"Folder not found: " + o.folder};

  std::fprintf(stderr, "Scanning %s (read-only)...\n", o.folder.c_str());
  ScanOptions so;
  so.find = find;
  so.min_kbps = o.min_kbps;
  so.progress = true;
  so.use_cache = true;
  so.read_genres = true;
  // Held by shared pointer so the records can be handed to the server without a copy. Every use of
  // res must stay above that hand-over.
  auto res_ptr = std::make_shared<ScanResult>(scan(o.folder, so));
  ScanResult& res = *res_ptr;
  ReportPaths rp = write_reports(o.folder, res, find, o.min_kbps, o.out);
  std::printf("Done: %zu files, %zu exact-dupe groups (%s), %zu multi-version songs, %zu checkbox matches, %zu below min kbps.\n",
              res.records.size(), res.exact_groups.size(), gb(rp.dupe_bytes).c_str(), res.version_groups.size(),
              rp.hits, rp.below_min);
  std::printf("Report: %s\nCSV: %s\n", rp.html.c_str(), rp.csv.c_str());
  // Serving may go on for long, and piped output is buffered, so the summary is pushed out first.
  std::fflush(stdout);
  if (o.no_app) return 0;
  ServeOptions sv;
  sv.root = o.folder;
  sv.records = std::move(res_ptr);  // the server frees the records once it has its rows
  sv.dupe_bytes = rp.dupe_bytes;
  sv.port = o.port;
  sv.find = find;
  sv.min_kbps = o.min_kbps;
  return serve(sv);
}

// The existing messages and statuses, with failures handed on to the guarded runner.
int run_main(int argc, char** argv) {
  // An exception thrown inside one handler is not caught by its siblings, so the ExitRequest
  // leaves directly and never gets the "could not finish" message.
  try {
    return run_cli(argc, argv);
  } catch (const ExitMessage& m) {
    throw ExitRequest(m.text);  // printed, logged and alerted by the guarded runner
  } catch (const Cancelled&) {
    std::fprintf(stderr, "Scan cancelled. Nothing was changed.\n");
    return 1;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s could not finish: %s\n", APP_NAME, e.what());
    throw;  // also leaves the crash marker for the next start
  }
}

}  // namespace

int program_entry(int argc, char** argv) {
  // Skips the program name; with argc at 0 the range stays empty instead of starting past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (std::find(args.begin(), args.end(), "--version") == args.end()) {
    setup_logging(log_dir(APP_NAME));
    install_crash_handler(app_home());
    log_info(start_message(APP_NAME, VERSION, static_cast<long>(::getpid()), args));
  }
  return run_guarded([&] { return run_main(argc, argv); }, app_home(), APP_NAME);
}

}  // namespace ov
