/*
 * Unpacks chosen entries of a zip into a staging folder and reports what landed and what was
 * refused. A caller opens the staging folder with open_staging and passes its descriptor to
 * extract_zip, which works in a subfolder of it. There an entry's name is reduced by staged_name
 * and made free of clashes, then its file is created, filled, checked and synced, and ends up
 * listed as staged, or removed and listed as dropped. extract_zip does not check free space
 * itself; space_problem has to be asked first. zip_copy_of applies the same naming rules to match
 * a file on disk against the facts from zip_directory.
 */
#include "core/downloads/extract.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "core/common/numbers.h"
#include "core/moves/names.h"
#include "core/moves/preflight.h"
#include "core/moves/verified.h"

namespace fs = std::filesystem;

namespace ov::downloads {

namespace {

// 1 MiB: few system calls per song, little memory per running extraction.
constexpr size_t CHUNK = 1048576;

std::mutex g_space_mu;
// free_bytes calls this while holding g_space_mu, so the function set here must not call
// free_bytes or set_free_space_for_test: the mutex is not recursive.
std::function<uint64_t(const std::string&)> g_space_for_test;

// Closes the archive on every way out, exceptions included. zip_discard writes nothing back to the
// zip.
struct ZipCloser {
  zip_t* za;
  ~ZipCloser() {
    if (za) zip_discard(za);
  }
};
// extract_zip declares this after its ZipCloser, so an entry is closed before the archive it reads
// from.
struct EntryCloser {
  zip_file_t* zf;
  ~EntryCloser() {
    if (zf) zip_fclose(zf);
  }
};

// Zips made on Unix keep the file mode in the upper 16 bits of the attributes. A symbolic link
// with 0xA1FF0000 gives mode 0xA1FF and type 0xA000, neither a regular file nor a folder, so the
// answer is true. Type 0 means that no type was recorded and passes as a plain file.
bool is_link_mode(uint8_t opsys, uint32_t attr) {
  if (opsys != ZIP_OPSYS_UNIX) return false;
  uint32_t mode = attr >> 16;
  uint32_t type = mode & S_IFMT;
  return type != 0 && type != S_IFREG && type != S_IFDIR;
}

// The used name keys of an open folder.
std::unordered_set<std::string> listed_keys(int dirfd) {
  std::unordered_set<std::string> keys;
  // closedir also closes the descriptor given to fdopendir, so a duplicate is handed over and the
  // caller's dirfd stays open.
  int dup = ::dup(dirfd);
  // An empty answer on failure only costs retries: the exclusive create in extract_zip still
  // refuses a taken name.
  if (dup < 0) return keys;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return keys;
  }
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") keys.insert(moves::name_key(n));
  }
  ::closedir(d);
  return keys;
}

// Tries the plain name, then counters from 2 up, comparing by name_key: with "Song.mp3" and "Song
// (2).mp3" used, the answer is "Song (3).mp3". It does not add the answer to `used`; the caller
// must.
std::string next_free(const std::string& name, const std::unordered_set<std::string>& used) {
  auto [base, ext] = moves::split_name(name);
  std::string cand = moves::fit_name(base, ext);
  for (long long n = 2; used.count(moves::name_key(cand)); ++n)
    cand = moves::fit_name(base, ext, " (" + std::to_string(n) + ")");
  return cand;
}

// The comparison key of a staged file's name without the " (k)" counter a clash may have added.
std::string key_without_counter(const std::string& name) {
  auto [base, ext] = moves::split_name(name);
  if (!base.empty() && base.back() == ')') {
    size_t open = base.rfind(" (");
    // "Song (2)" has 8 bytes with " (" at 4: 4 + 3 < 8 holds and the byte between the brackets is
    // a digit, so "Song" is left. "Song ()" has 7 bytes and fails the size test, so empty brackets
    // stay.
    if (open != std::string::npos && open + 3 < base.size() &&
        std::all_of(base.begin() + static_cast<std::ptrdiff_t>(open + 2), base.end() - 1,
                    [](char c) { return c >= '0' && c <= '9'; }))
      base.erase(open);
  }
  return moves::name_key(base + ext);
}

// These errors would hit the next entry as well, so they end the run; other create or write errors
// drop a single entry.
bool drive_stops(int err) { return err == ENOSPC || err == EROFS || err == EDQUOT; }

// A used-up quota (EDQUOT) shares the sentence for a full drive.
std::string drive_sentence(int err) {
  if (err == EROFS) return "The destination drive is read-only. Nothing more was extracted.";
  return "The destination drive is full. Nothing more was extracted.";
}

}  // namespace

// Walks the parts between slashes of either kind and keeps the last, so "../../a\Song.mp3" gives
// "Song.mp3" and no folder of the entry reaches the disk. The whole path has to be walked, as a
// "__MACOSX" part at any depth refuses the entry.
std::optional<std::string> staged_name(std::string_view entry) {
  size_t start = 0;
  std::string last;
  while (true) {
    size_t cut = entry.find_first_of("/\\", start);
    std::string_view part = entry.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
    if (part == "__MACOSX") return std::nullopt;
    last = std::string(part);
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  // A trailing slash leaves `last` empty, which is how a folder entry is recognised.
  if (last.empty() || last == "." || last == ".." || last.rfind("._", 0) == 0) return std::nullopt;
  auto [base, ext] = moves::split_name(last);
  std::string fitted = moves::fit_name(base, ext);
  if (fitted.empty() || fitted == "." || fitted == "..") return std::nullopt;
  return fitted;
}

FaultSeam<ExtractStep>& extract_faults() {
  static FaultSeam<ExtractStep> seam;
  return seam;
}

void set_free_space_for_test(std::function<uint64_t(const std::string&)> fn) {
  std::lock_guard<std::mutex> l(g_space_mu);
  g_space_for_test = std::move(fn);
}

uint64_t free_bytes(const fs::path& folder) {
  std::string dir = moves::existing_parent(folder.string());
  {
    std::lock_guard<std::mutex> l(g_space_mu);
    if (g_space_for_test) return g_space_for_test(dir);
  }
  struct statvfs sv{};
  if (::statvfs(dir.c_str(), &sv) != 0) throw_errno(errno, dir);
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize; both are widened
  // first so that the product is computed in 64 bits.
  return static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize);
}

std::string space_problem(const fs::path& folder, uint64_t need) {
  uint64_t free = free_bytes(folder);
  // The first test keeps the unsigned subtraction from wrapping. With need 1,000,000,000 and free
  // 1,050,000,000 the data fits, but the 50,000,000 bytes left are below the 64 MiB margin
  // (67,108,864), so the zip is refused.
  if (free >= need && free - need >= moves::FREE_MARGIN) return {};
  return "Not enough free space to unzip: needs " + fixed_text(static_cast<int64_t>(need), 1000000000, 1) +
         " GB plus a safety margin, has " + fixed_text(static_cast<int64_t>(free), 1000000000, 1) +
         " GB. Nothing was extracted.";
}

int open_staging(const fs::path& dest, std::string& error) {
  fs::path dir = dest / STAGING;
  // Whatever already has that name is accepted for now; the open below decides whether it is a
  // real folder.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    error = "Could not make the staging folder " + dir.string() + " (" + std::strerror(errno) + ").";
    return -1;
  }
  // O_NOFOLLOW: a link planted under the staging name must never carry files elsewhere.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    struct stat st{};
    if (::lstat(dir.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)))
      error = "The staging folder " + dir.string() + " is a link or a file, not a folder. Nothing was extracted.";
    else
      error = "Could not open the staging folder " + dir.string() + " (" + std::strerror(errno) + ").";
    return -1;
  }
  return fd;
}

// Lists entries in the zip's own order. A size or checksum the zip does not declare stays 0, and
// one unreadable entry throws rather than giving a partial list.
std::vector<EntryFacts> zip_directory(const std::string& zip, size_t limit) {
  int zerr = 0;
  ZipCloser z{zip_open(zip.c_str(), ZIP_RDONLY, &zerr)};
  if (!z.za) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string msg = zip_error_strerror(&e);
    zip_error_fini(&e);
    throw std::runtime_error(msg);
  }
  zip_int64_t n = zip_get_num_entries(z.za, 0);
  if (n < 0) throw std::runtime_error("damaged directory");
  std::vector<EntryFacts> out;
  zip_int64_t look = std::min<zip_int64_t>(n, static_cast<zip_int64_t>(limit));
  for (zip_int64_t i = 0; i < look; ++i) {
    zip_stat_t zs;
    zip_stat_init(&zs);
    if (zip_stat_index(z.za, static_cast<zip_uint64_t>(i), 0, &zs) != 0 || !(zs.valid & ZIP_STAT_NAME))
      throw std::runtime_error("damaged directory");
    EntryFacts f;
    f.name = zs.name;
    f.size = (zs.valid & ZIP_STAT_SIZE) ? zs.size : 0;
    f.crc = (zs.valid & ZIP_STAT_CRC) ? zs.crc : 0;
    f.encrypted = (zs.valid & ZIP_STAT_ENCRYPTION_METHOD) && zs.encryption_method != ZIP_EM_NONE;
    f.folder = !f.name.empty() && (f.name.back() == '/' || f.name.back() == '\\');
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(z.za, static_cast<zip_uint64_t>(i), 0, &opsys, &attr) == 0)
      f.link = is_link_mode(opsys, attr);
    out.push_back(std::move(f));
  }
  return out;
}

// Entries shorter than the file are passed over, as the file cannot be a cut-off copy of them. For
// a 5,000-byte "Song (2).mp3", an entry "Song.mp3" of 5,000 bytes answers `whole` at once; one of
// 8,000 is only remembered as `longer`, since a later entry may still match exactly.
ZipCopy zip_copy_of(const std::vector<EntryFacts>& entries, const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ZipCopy::none;
  auto size = static_cast<uint64_t>(st.st_size);
  std::string file = fs::path(path).filename().string();
  std::string key = moves::name_key(file), bare = key_without_counter(file);
  ZipCopy found = ZipCopy::none;
  for (const auto& e : entries) {
    if (e.folder || e.link || e.encrypted || e.size < size) continue;
    auto name = staged_name(e.name);
    if (!name) continue;
    std::string k = moves::name_key(*name);
    if (k != key && k != bare) continue;
    if (e.size == size) return ZipCopy::whole;
    found = ZipCopy::longer;
  }
  return found;
}

// A zip or subfolder that cannot be opened returns at once with `error`. A fault in one entry goes
// through `drop` and the loop carries on, while a full or read-only drive sets `stop` and ends it.
// Files staged before a stop or a cancel stay on disk and in `files`.
ZipExtraction extract_zip(const std::string& zip, int staging_fd, const std::string& sub,
                          const std::vector<std::string>& wanted, const CancelFlag* cancel,
                          const std::function<void()>& after_entry) {
  ZipExtraction res;
  int zerr = 0;
  ZipCloser z{zip_open(zip.c_str(), ZIP_RDONLY, &zerr)};
  if (!z.za) {
    res.error = "can't open the zip";
    return res;
  }
  // The zip's own folder: made new, or an earlier run's, but never through a link.
  if (::mkdirat(staging_fd, sub.c_str(), 0755) != 0 && errno != EEXIST) {
    int err = errno;
    res.error = std::string("could not make its staging folder (") + std::strerror(err) + ")";
    res.stop = drive_stops(err);
    return res;
  }
  FileHandle dir(::openat(staging_fd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) {
    res.error = "its staging folder is not a plain folder";
    return res;
  }
  // Files left by an earlier run count as taken, so a second "Song.mp3" lands as "Song (2).mp3"
  // beside the first.
  std::unordered_set<std::string> used = listed_keys(dir.fd);
  std::unordered_set<std::string> want(wanted.begin(), wanted.end());
  zip_int64_t n = zip_get_num_entries(z.za, 0);
  bool all_ok = true;
  std::vector<char> buf(CHUNK);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t zs;
    zip_stat_init(&zs);
    if (zip_stat_index(z.za, static_cast<zip_uint64_t>(i), 0, &zs) != 0 || !(zs.valid & ZIP_STAT_NAME)) continue;
    std::string entry = zs.name;
    if (!want.empty() && !want.count(entry)) continue;
    // Checked between entries only, so an entry that has begun is finished or dropped and no
    // partial file is left by a cancel.
    if (cancel && cancel->is_set()) {
      res.cancelled = true;
      all_ok = false;
      break;
    }
    auto done = [&] {
      if (after_entry) after_entry();
    };
    auto drop = [&](std::string why) {
      res.dropped.push_back({entry, std::move(why)});
      all_ok = false;
      done();
    };
    std::optional<std::string> name = staged_name(entry);
    if (!name) {
      drop("not a song file");
      continue;
    }
    if ((zs.valid & ZIP_STAT_ENCRYPTION_METHOD) && zs.encryption_method != ZIP_EM_NONE) {
      drop("password-protected");
      continue;
    }
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(z.za, static_cast<zip_uint64_t>(i), 0, &opsys, &attr) == 0 &&
        is_link_mode(opsys, attr)) {
      drop("a link, not a song");
      continue;
    }
    uint64_t declared = (zs.valid & ZIP_STAT_SIZE) ? zs.size : 0;
    EntryCloser ef{zip_fopen_index(z.za, static_cast<zip_uint64_t>(i), 0)};
    if (!ef.zf) {
      drop(std::string("can't read (") + zip_strerror(z.za) + ")");
      continue;
    }
    // An exclusive create never replaces a file; a name taken meanwhile tries the next.
    std::string target;
    int fd = -1;
    int err = 0;
    for (int tries = 0; tries < 1000 && fd < 0; ++tries) {
      target = next_free(*name, used);
      // Marked as used before the create, so that after EEXIST the next round moves on to another
      // counter instead of trying the same name again.
      used.insert(moves::name_key(target));
      err = extract_faults().injected(ExtractStep::create, target);
      if (err == 0) {
        fd = ::openat(dir.fd, target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) err = errno;
      }
      if (fd < 0 && err != EEXIST) break;
    }
    if (fd < 0) {
      if (drive_stops(err)) {
        res.error = drive_sentence(err);
        res.stop = true;
        all_ok = false;
        break;
      }
      drop(std::string("could not create the file (") + std::strerror(err) + ")");
      continue;
    }
    FileHandle out(fd);
    uint64_t got = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    std::string why;
    int werr = 0;
    while (true) {
      // Read at most one byte past the declared size: enough to see a longer stream.
      uint64_t room = declared + 1 - got;
      // `got` is at most `declared` here, so `room` is at least 1. With 1,048,576 bytes declared,
      // the first round can ask for all of them and the next asks for 1: a return of 0 is the
      // normal end, a return of 1 shows that the stream is too long.
      size_t ask = static_cast<size_t>(std::min<uint64_t>(CHUNK, room));
      zip_int64_t r = zip_fread(ef.zf, buf.data(), ask);
      if (r < 0) {
        // libzip checks the checksum and the length itself when the stream ends.
        int code = zip_file_get_error(ef.zf)->zip_err;
        if (code == ZIP_ER_CRC) why = "checksum does not match";
        else if (code == ZIP_ER_INCONS && got < declared) why = "shorter than its declared size";
        else why = std::string("damaged data (") + zip_file_strerror(ef.zf) + ")";
        break;
      }
      if (r == 0) break;
      got += static_cast<uint64_t>(r);
      if (got > declared) {
        why = "longer than its declared size";
        break;
      }
      crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(r));
      werr = extract_faults().injected(ExtractStep::write, target);
      if (werr == 0) werr = write_all(out.fd, std::string_view(buf.data(), static_cast<size_t>(r)));
      if (werr) break;
    }
    if (why.empty() && !werr && got != declared) why = "shorter than its declared size";
    if (why.empty() && !werr && (zs.valid & ZIP_STAT_CRC) && static_cast<uint32_t>(crc) != zs.crc)
      why = "checksum does not match";
    if (why.empty() && !werr) {
      // Some write errors only show up when data is flushed, so the file is synced before it may
      // be listed as staged.
      werr = extract_faults().injected(ExtractStep::sync, target);
      if (werr == 0 && ::fsync(out.fd) != 0) werr = errno;
    }
    // Only one of `why` and `werr` can be set here: the loop ends at the first fault, and the
    // later checks run only while both are clear.
    if (!why.empty() || werr) {
      ::unlinkat(dir.fd, target.c_str(), 0);
      // Gives the name back, so a later entry of the same name can land without a counter.
      used.erase(moves::name_key(target));
      if (werr && drive_stops(werr)) {
        res.dropped.push_back({entry, werr == EROFS ? "the drive is read-only" : "the drive is full"});
        res.error = drive_sentence(werr);
        res.stop = true;
        all_ok = false;
        break;
      }
      drop(werr ? std::string("could not write (") + std::strerror(werr) + ")" : why);
      continue;
    }
    res.files.push_back({entry, (fs::path(sub) / target).string(), got});
    done();
  }
  res.complete = all_ok;
  return res;
}

}  // namespace ov::downloads
