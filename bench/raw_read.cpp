// The floor a scan is measured against: walk the folder the way the scan does and read
// only the bytes a scan cannot avoid, with no parsing at all.
//   raw_read <folder> [--threads N]
// The walk is depth-first with one listing per folder (no status calls), skips names that
// start with "." and the folders a scan never enters; each music file gets one status call
// and a read of its first 64 KiB on N threads (the scan reads tags on 8). Files that share
// a size are then read again in their hash windows and hashed with BLAKE2b-128, as the
// scan hashes them (the hash is computed afresh in every scan, so it is part of the floor),
// on as many threads as cores.
// It hashes through the same libb2 entry points as the scan (core/common/blake2b.h).
// Build: g++ -O2 -std=c++20 -pthread -I src [-DOV_B2_PORTABLE] raw_read.cpp -o raw_read -lb2
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/common/blake2b.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

const size_t kHead = 64 << 10;          // what the tag and frame-header readers look at first
const uint64_t kWhole = 1 << 20;        // files up to this size are hashed whole
const size_t kWindow = 256 << 10;       // else three windows of this size

bool wanted_ext(const std::string& name) {
  static const char* kExts[] = {".aac", ".m4a", ".mp3", ".ogg", ".aif", ".wav", ".aiff",
                                ".alac", ".flac", ".m4v", ".mov", ".mp4"};
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* e : kExts)
    if (ext == e) return true;
  return false;
}

bool skip_dir(const std::string& name) {
  static const char* kSkip[] = {"_Pellwick_Trash", "Pellwick", "$RECYCLE.BIN", "System Volume Information"};
  if (name.empty() || name[0] == '.') return true;
  for (const char* s : kSkip)
    if (name == s) return true;
  std::string low = name.substr(0, 7);
  for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return low == "_serato";
}

std::vector<std::string> walk(const std::string& root) {
  std::vector<std::string> jobs, stack = {root};
  while (!stack.empty()) {
    std::string dir = stack.back();
    stack.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    std::vector<std::string> files, subdirs;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = dir + "/" + name;
      bool is_dir = e->d_type == DT_DIR, is_link = e->d_type == DT_LNK;
      if (e->d_type == DT_UNKNOWN || is_link) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) {
          if (!is_link) continue;  // a dangling link is still listed when its name fits
        } else {
          is_dir = S_ISDIR(st.st_mode);
        }
        if (e->d_type == DT_UNKNOWN) {
          struct stat lst;
          is_link = ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
        }
      }
      if (is_dir) {
        if (!is_link && !skip_dir(name)) subdirs.push_back(name);
      } else if (name[0] != '.' && wanted_ext(name)) {
        files.push_back(name);
      }
    }
    ::closedir(d);
    std::sort(files.begin(), files.end());
    for (const auto& f : files) jobs.push_back(dir + "/" + f);
    std::sort(subdirs.begin(), subdirs.end(), std::greater<>());
    for (const auto& s : subdirs) stack.push_back(dir + "/" + s);
  }
  return jobs;
}

// Reads [off, off+len) into `buf`; answers the bytes read (fewer at the end of the file).
size_t read_full(int fd, std::vector<char>& buf, uint64_t off, size_t len) {
  if (buf.size() < len) buf.resize(len);
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, buf.data() + got, len - got, static_cast<off_t>(off + got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Reads [off, off+len) into the hash; answers the bytes read.
uint64_t hash_at(int fd, blake2b_state& st, std::vector<char>& buf, uint64_t off, size_t len) {
  size_t got = read_full(fd, buf, off, len);
  ov::b2::update(&st, reinterpret_cast<const uint8_t*>(buf.data()), got);
  return got;
}

// Reads [off, off+len) and returns a byte of it, so the read cannot be skipped.
uint64_t read_at(int fd, std::vector<char>& buf, uint64_t off, size_t len, uint64_t* bytes) {
  size_t got = read_full(fd, buf, off, len);
  *bytes += got;
  return got ? static_cast<unsigned char>(buf[got - 1]) : 0;
}

// Runs `work` on `n` threads at once and waits for all of them.
template <class Fn>
void run_on(unsigned n, const Fn& work) {
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < n; ++t) pool.emplace_back(work);
  for (auto& t : pool) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: raw_read <folder> [--threads N]\n");
    return 2;
  }
  std::string root = argv[1];
  unsigned threads = 8;
  if (argc >= 4 && std::string(argv[2]) == "--threads") threads = std::max(1, std::atoi(argv[3]));

  std::vector<std::string> jobs = walk(root);
  std::vector<int64_t> sizes(jobs.size(), -1);
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> read_total{0}, sink{0};
  auto reader = [&] {
    std::vector<char> buf;
    uint64_t bytes = 0, s = 0;
    for (size_t i; (i = next++) < jobs.size();) {
      struct stat st;
      if (::stat(jobs[i].c_str(), &st) != 0) continue;
      sizes[i] = st.st_size;
      int fd = ::open(jobs[i].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      s += read_at(fd, buf, 0, kHead, &bytes);
      ::close(fd);
    }
    read_total += bytes;
    sink += s;
  };
  run_on(threads, reader);

  std::unordered_map<int64_t, int> count;
  for (int64_t s : sizes)
    if (s >= 0) ++count[s];
  std::vector<size_t> to_hash;
  for (size_t i = 0; i < jobs.size(); ++i)
    if (sizes[i] >= 0 && count[sizes[i]] >= 2) to_hash.push_back(i);
  std::atomic<size_t> next_hash{0};
  std::atomic<uint64_t> hashed_bytes{0}, digest_sink{0};
  auto hasher = [&] {
    std::vector<char> buf;
    uint64_t bytes = 0, s = 0;
    for (size_t k; (k = next_hash++) < to_hash.size();) {
      size_t i = to_hash[k];
      int fd = ::open(jobs[i].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      uint64_t size = static_cast<uint64_t>(sizes[i]);
      blake2b_state st;
      ov::b2::init(&st, 16);
      std::string sz = std::to_string(size);
      ov::b2::update(&st, reinterpret_cast<const uint8_t*>(sz.data()), sz.size());
      if (size <= kWhole) {
        bytes += hash_at(fd, st, buf, 0, size);
      } else {
        bytes += hash_at(fd, st, buf, 0, kWindow);
        bytes += hash_at(fd, st, buf, size / 2, kWindow);
        bytes += hash_at(fd, st, buf, size - kWindow, kWindow);
      }
      ::close(fd);
      uint8_t out[16];
      ov::b2::final(&st, out, sizeof out);
      s += out[0];
    }
    hashed_bytes += bytes;
    digest_sink += s;
  };
  run_on(std::max(1u, std::thread::hardware_concurrency()), hasher);
  size_t hashed = to_hash.size();
  uint64_t bytes = hashed_bytes, s = digest_sink;
  std::printf("raw_read: %zu files, %zu hashed, %.1f MB read (%llu)\n", jobs.size(), static_cast<size_t>(hashed),
              static_cast<double>(read_total + bytes) / 1e6, static_cast<unsigned long long>((sink + s) % 7));
  return 0;
}
