// The orange-files check on a library shaped like a DJ's drive, and its baseline, for
// bench/broken_bench.
//   broken-tool make DIR    20,000 small files under DIR/drive and a _Serato_ folder whose
//                           database V2 names 12,000 of them, with 200 crates over them; some
//                           named files were moved, emptied, damaged or never existed
//   broken-tool walk DIR    the baseline: a bare walk of DIR/drive plus reading every Serato
//                           file's bytes; prints the seconds and the files seen
//   broken-tool floor DIR   the baseline plus what the check cannot skip: opening every song
//                           the library names and reading its first bytes, on as many
//                           threads as cores; prints the seconds
//   broken-tool check DIR   the check without deep mode, copies searched in DIR/drive; prints
//                           the seconds and the report's figures
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/common/app.h"
#include "core/serato/broken.h"
#include "core/serato/crates.h"
#include "core/serato/records.h"

namespace fs = std::filesystem;

namespace {

constexpr int FILES = 20'000;
constexpr int TRACKS = 12'000;
constexpr int CRATES = 200;
constexpr int PER_FOLDER = 100;
// Among the named tracks: moved to another folder (one copy found), emptied, damaged, and
// named but never on this drive.
constexpr int MOVED_EVERY = 40, EMPTY_EVERY = 480, DAMAGED_EVERY = 487, NEVER = 50;

std::string track_path(const fs::path& drive, int i) {
  char name[96];
  std::snprintf(name, sizeof name, "Music/Genre %02d/Pool %03d/Artist %05d - Title %05d.mp3", (i / PER_FOLDER) % 20,
                i / PER_FOLDER, i, i);
  return (drive / name).string();
}

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

int make(const fs::path& dir) {
  fs::remove_all(dir);
  fs::path drive = fs::absolute(dir) / "drive";
  fs::create_directories(drive);
  drive = fs::canonical(drive);
  // A frame header and a little body: what the header test reads, at a tenth of a block.
  const std::string audio = std::string("\xFF\xFB\x90\x64", 4) + std::string(396, 'a');
  std::vector<ov::serato::DbEntry> db;
  for (int i = 0; i < FILES; ++i) {
    std::string p = track_path(drive, i);
    bool named = i < TRACKS - NEVER;
    if (named && i % MOVED_EVERY == 7) {
      write(drive / "Moved" / fs::path(p).filename(), audio);  // the only copy, elsewhere
    } else if (named && i % EMPTY_EVERY == 11) {
      write(p, "");
    } else if (named && i % DAMAGED_EVERY == 13) {
      write(p, "not audio at all");
    } else {
      write(p, audio);
    }
    if (named) db.push_back({ov::serato::crate_rel(p)});
  }
  for (int k = 0; k < NEVER; ++k)
    db.push_back({ov::serato::crate_rel((drive / ("Lost/Never Here " + std::to_string(k) + ".mp3")).string())});
  fs::path serato = drive / "_Serato_";
  write(serato / "database V2", ov::serato::build_database(db));
  // Crates overlap as a DJ's do: each holds 120 tracks, every track sits in two crates.
  for (int c = 0; c < CRATES; ++c) {
    std::vector<std::string> rels;
    for (int k = 0; k < 2 * TRACKS / CRATES; ++k) rels.push_back(db[(c * (TRACKS / CRATES) + k) % db.size()].rel);
    write(serato / "Subcrates" / ("Crate " + std::to_string(c) + ".crate"), ov::serato::build_crate(rels));
  }
  std::printf("%d files, %zu tracks, %d crates in %s\n", FILES, db.size(), CRATES, drive.c_str());
  return 0;
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Every file under `dir` by name, folders entered without following links, nothing read.
long long bare_walk(const std::string& dir) {
  long long n = 0;
  std::vector<std::string> stack = {dir};
  while (!stack.empty()) {
    std::string d = std::move(stack.back());
    stack.pop_back();
    DIR* h = ::opendir(d.c_str());
    if (!h) continue;
    while (dirent* e = ::readdir(h)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (e->d_type == DT_DIR) stack.push_back(d + "/" + std::string(name));
      else ++n;
    }
    ::closedir(h);
  }
  return n;
}

// The walk and the Serato files' bytes: what the baseline times.
size_t walk_and_read(const fs::path& drive, long long& files) {
  files = bare_walk(drive.string());
  size_t bytes = ov::read_bytes(drive / "_Serato_" / "database V2").size();
  for (const auto& e : fs::directory_iterator(drive / "_Serato_" / "Subcrates")) bytes += ov::read_bytes(e.path()).size();
  return bytes;
}

int walk(const fs::path& dir) {
  fs::path drive = fs::canonical(fs::path(dir) / "drive");
  auto t0 = std::chrono::steady_clock::now();
  long long files = 0;
  size_t bytes = walk_and_read(drive, files);
  std::printf("%.4f %lld files %zu bytes\n", since(t0), files, bytes);
  return 0;
}

int floor_of(const fs::path& dir) {
  fs::path drive = fs::canonical(fs::path(dir) / "drive");
  // Which songs the library names is read untimed: the floor counts only the file system's work.
  auto refs = ov::serato::library_refs((drive / "_Serato_").string());
  std::vector<std::string> songs;
  std::string root = ov::serato::drive_root((drive / "_Serato_").string());
  for (const auto& rel : refs.order) songs.push_back(ov::serato::absolute_of(root, rel));
  auto t0 = std::chrono::steady_clock::now();
  long long files = 0;
  walk_and_read(drive, files);
  std::atomic<size_t> next{0};
  std::atomic<long long> opened{0};
  auto work = [&] {
    for (size_t i; (i = next++) < songs.size();) {
      int fd = ::open(songs[i].c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
      if (fd < 0) continue;
      struct stat st {};
      char head[12];
      if (::fstat(fd, &st) == 0 && ::read(fd, head, sizeof head) > 0) ++opened;
      ::close(fd);
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) pool.emplace_back(work);
  for (auto& t : pool) t.join();
  std::printf("%.4f %lld files %lld songs read\n", since(t0), files, opened.load());
  return 0;
}

int check(const fs::path& dir) {
  fs::path drive = fs::canonical(fs::path(dir) / "drive");
  ov::serato::CheckOptions o;
  o.search_root = drive.string();
  auto t0 = std::chrono::steady_clock::now();
  auto r = ov::serato::scan_broken((drive / "_Serato_").string(), o);
  double secs = since(t0);
  std::printf("%.4f total %lld broken %zu relinkable %lld errors %zu\n", secs, r.total, r.broken.size(), r.relinkable,
              r.errors.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: broken-tool make|walk|floor|check DIR\n");
    return 2;
  }
  std::string mode = argv[1];
  if (mode == "make") return make(argv[2]);
  if (mode == "walk") return walk(argv[2]);
  if (mode == "floor") return floor_of(argv[2]);
  if (mode == "check") return check(argv[2]);
  std::fprintf(stderr, "usage: broken-tool make|walk|floor|check DIR\n");
  return 2;
}
