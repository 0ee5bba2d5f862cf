// The cue index over a big folder, against the floor of reading the same tag bytes bare.
//   cue-index-tool make SONG DIR N   N copies of SONG in DIR, every fourth with Serato cues
//   cue-index-tool run DIR HOME [ROUNDS]
//   cue-index-tool pass DIR HOME [ROUNDS]   only passes over whatever cache HOME holds (to
//                                           profile one of them, as under perf record)
// `run` measures, in each round and in this order: a bare read of every file's ID3 tag
// bytes (open, read the header, read the tag, close: no parsing), the index's first pass
// with no cache in HOME, and its second pass with the cache the first one saved. It prints
// the median seconds of each and their ratios against the bare read.
#include <fcntl.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/results/result_view.h"
#include "core/serato/cue_files.h"
#include "core/serato/cue_index.h"

namespace fs = std::filesystem;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
// Processor time of the process: on a machine shared with other work, the wall clock mostly
// measures the wait for a core, so both are printed.
double cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Reads the ID3 tag at the start of a file the cheapest way there is; answers its size.
size_t bare_tag_read(const std::string& path, std::vector<char>& buf) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  unsigned char h[10];
  size_t got = 0;
  if (::read(fd, h, 10) == 10 && h[0] == 'I' && h[1] == 'D' && h[2] == '3') {
    size_t n = (size_t(h[6] & 0x7f) << 21) | (size_t(h[7] & 0x7f) << 14) | (size_t(h[8] & 0x7f) << 7) | (h[9] & 0x7f);
    buf.resize(n);
    ssize_t r = ::read(fd, buf.data(), n);
    got = r > 0 ? size_t(r) : 0;
  }
  ::close(fd);
  return got;
}

int make(const std::string& song, const fs::path& dir, long n) {
  fs::create_directories(dir);
  fs::path cued = dir / ".cued-template.mp3";
  fs::copy_file(song, cued, fs::copy_options::overwrite_existing);
  ov::serato::CueSet set;
  for (int i = 0; i < 6; ++i) set.cues.push_back({i, uint32_t(250 * (i + 1)), 0xcc0000, "Cue " + std::to_string(i)});
  set.loops.push_back({0, 100, 400, 0x27aae1, false, "Loop"});
  ov::serato::write_cues(cued.string(), {set, std::nullopt});
  for (long i = 0; i < n; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "Track %05ld.mp3", i);
    fs::copy_file(i % 4 == 0 ? cued : fs::path(song), dir / name, fs::copy_options::overwrite_existing);
  }
  fs::remove(cued);
  return 0;
}

std::vector<std::string> songs(const fs::path& dir) {
  std::vector<std::string> paths;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".mp3") paths.push_back(e.path().string());
  std::sort(paths.begin(), paths.end());
  return paths;
}

int passes(const fs::path& dir, const fs::path& home, int rounds) {
  const std::vector<std::string> paths = songs(dir);
  auto doc = std::make_shared<ov::ResultData>();
  doc->files.resize(paths.size());
  for (int r = 0; r < rounds; ++r) {
    auto view = std::make_shared<ov::ResultView>(doc);
    ov::serato::CueIndex index(
        view, paths.size(), [&](long long i) { return std::optional<std::string>(paths[size_t(i)]); }, home);
    double t0 = now(), c0 = cpu();
    index.run();
    std::printf("pass: wall %.3f s, processor %.3f s, with cues %lld\n", now() - t0, cpu() - c0,
                index.status().with_cues);
  }
  return 0;
}

int run(const fs::path& dir, const fs::path& home, int rounds) {
  const std::vector<std::string> paths = songs(dir);
  const size_t n = paths.size();
  auto doc = std::make_shared<ov::ResultData>();
  doc->files.resize(n);
  auto pass = [&](long long& with_cues, std::vector<double>& wall, std::vector<double>& proc) {
    auto view = std::make_shared<ov::ResultView>(doc);
    ov::serato::CueIndex index(view, n, [&](long long i) { return std::optional<std::string>(paths[size_t(i)]); },
                               home);
    double t0 = now(), c0 = cpu();
    index.run();
    wall.push_back(now() - t0);
    proc.push_back(cpu() - c0);
    with_cues = index.status().with_cues;
  };
  std::vector<char> buf;
  for (const auto& p : paths) bare_tag_read(p, buf);  // the files are in the page cache for every measure
  std::vector<double> bare, first, second, bare_c, first_c, second_c;
  long long c1 = 0, c2 = 0;
  size_t bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    double t0 = now(), c0 = cpu();
    bytes = 0;
    for (const auto& p : paths) bytes += bare_tag_read(p, buf);
    bare.push_back(now() - t0);
    bare_c.push_back(cpu() - c0);
    fs::remove(home / ov::serato::CUES_CACHE);
    pass(c1, first, first_c);
    pass(c2, second, second_c);
  }
  std::printf("files %zu, with cues %lld (second pass %lld), tag bytes %zu, %d rounds\n", n, c1, c2, bytes, rounds);
  auto line = [](const char* what, std::vector<double>& w, std::vector<double>& c, double bw, double bc) {
    std::printf("%-15s wall %7.3f s (%5.1fx bare)   processor %7.3f s (%5.1fx bare)\n", what, median(w),
                median(w) / bw, median(c), median(c) / bc);
  };
  double bw = median(bare), bc = median(bare_c);
  line("bare tag read:", bare, bare_c, bw, bc);
  line("first pass:", first, first_c, bw, bc);
  line("second pass:", second, second_c, bw, bc);
  std::printf("second / first: wall %.3f, processor %.3f (goal 0.1 at most)\n", median(second) / median(first),
              median(second_c) / median(first_c));
  return c1 == c2 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "make" && argc == 5) return make(argv[2], argv[3], std::stol(argv[4]));
    if (mode == "run" && (argc == 4 || argc == 5)) return run(argv[2], argv[3], argc == 5 ? std::stoi(argv[4]) : 3);
    if (mode == "pass" && (argc == 4 || argc == 5))
      return passes(argv[2], argv[3], argc == 5 ? std::stoi(argv[4]) : 1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cue-index-tool: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: cue-index-tool make SONG DIR N | run DIR HOME [ROUNDS] | pass DIR HOME [ROUNDS]\n");
  return 2;
}
