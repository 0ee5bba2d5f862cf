#include "core/moves/verified.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "core/common/app.h"
#include "core/common/disk_steps.h"
#include "core/common/text.h"

namespace fs = std::filesystem;

namespace ov::moves {

namespace {

// Read before every disk step; only tests set it.
FaultSeam<DiskStep> seam;

// The error a test wants a step or a system call to answer; 0: go on as usual.
int injected(DiskStep s, const std::string& path) { return seam.injected(s, path); }

void step(DiskStep s, const std::string& path) { seam.step(s, path); }

[[noreturn]] void throw_errno(const std::string& what) { ov::throw_errno(errno, what); }

using Fd = FileHandle;

// SHA-256 with the digest looked up once: OpenSSL's lookup for every file cost more than
// hashing a small file.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex2(ctx_.get(), digest(), nullptr) != 1)
      throw std::system_error(ENOMEM, std::generic_category(), "sha256");
  }
  void update(const void* p, size_t n) { EVP_DigestUpdate(ctx_.get(), p, n); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    return hex_text(std::string_view(reinterpret_cast<const char*>(md), len));
  }

 private:
  static const EVP_MD* digest() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md ? md : EVP_sha256();
  }
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// One buffer per thread for hashes and copies, made once: zeroing a fresh buffer for every
// file cost more than hashing a small file.
std::vector<char>& scratch() {
  thread_local std::vector<char> buf(1 << 20);
  return buf;
}

// Reads up to `n` bytes, again after an interruption; 0 at the end. Throws std::system_error.
size_t read_some(int fd, char* p, size_t n, const std::string& path) {
  for (;;) {
    ssize_t r = ::read(fd, p, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) throw_errno(path);
  }
}

// Hashes up to `n` bytes at `off`; a short read at the end hashes what was read.
void hash_range(int fd, Sha256& h, uint64_t off, uint64_t n, std::vector<char>& buf, const std::string& path) {
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
    ssize_t r = ::pread(fd, buf.data(), want, static_cast<off_t>(off));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw_errno(path);
    }
    if (r == 0) return;
    h.update(buf.data(), static_cast<size_t>(r));
    off += static_cast<uint64_t>(r);
    n -= static_cast<uint64_t>(r);
  }
}

// The partial hash of an open file whose size is known.
std::string partial_hash_of(int fd, int64_t size, const std::string& path) {
  Sha256 h;
  std::string digits = std::to_string(size);
  h.update(digits.data(), digits.size());
  std::vector<char>& buf = scratch();
  auto n = static_cast<uint64_t>(size);
  if (n <= 3 * PART) {
    hash_range(fd, h, 0, n, buf, path);
  } else {
    for (uint64_t off : {uint64_t{0}, n / 2 - PART / 2, n - PART}) hash_range(fd, h, off, PART, buf, path);
  }
  return h.hex();
}

// Size and partial hash of a file from one open; its device and inode come along.
struct Seen {
  struct stat st{};
  std::string hash;
};
Seen look(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) throw_errno(path);
  Seen s;
  if (::fstat(fd.fd, &s.st) != 0) throw_errno(path);
  s.hash = partial_hash_of(fd.fd, s.st.st_size, path);
  return s;
}

int64_t size_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) throw_errno(path);
  return st.st_size;
}

bool lexists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}


// The check of a copy across volumes: XXH3 with 128 bits over every byte, as 32 hex digits.
// It finds any damage a drive, a cable or a full disk can do as surely as SHA-256 would (the
// copy is checked against accidents, not against someone forging music files), at a speed
// that leaves the copy itself as the cost: SHA-256 reads no faster than a copy between two
// fast drives writes, so two SHA-256 passes tripled the time of every move.
std::string copy_hash(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) throw_errno(path);
  std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t*)> st(XXH3_createState(), XXH3_freeState);
  if (!st || XXH3_128bits_reset(st.get()) != XXH_OK) throw std::system_error(ENOMEM, std::generic_category(), path);
  std::vector<char>& buf = scratch();
  while (size_t r = read_some(fd.fd, buf.data(), buf.size(), path)) XXH3_128bits_update(st.get(), buf.data(), r);
  XXH128_canonical_t c;
  XXH128_canonicalFromHash(&c, XXH3_128bits_digest(st.get()));
  return hex_text(std::string_view(reinterpret_cast<const char*>(c.digest), sizeof c.digest));
}

// Copies src to part with its permission bits and times, flushed to disk.
void copy_to_part(const std::string& src, const std::string& part) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) throw_errno(src);
  struct stat st{};
  if (::fstat(in.fd, &st) != 0) throw_errno(src);
  // The partial name is ours: a leftover of an interrupted copy is replaced.
  Fd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.fd < 0) throw_errno(part);
  std::vector<char>& buf = scratch();
  while (size_t r = read_some(in.fd, buf.data(), buf.size(), src)) {
    step(DiskStep::copy_write, part);
    if (int err = write_all(out.fd, std::string_view(buf.data(), r))) throw std::system_error(err, std::generic_category(), part);
  }
  if (::fchmod(out.fd, st.st_mode & 07777) != 0) throw_errno(part);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.fd, times) != 0) throw_errno(part);
  step(DiskStep::copy_sync, part);
  // The source is deleted after this copy, so it must be on the disk first.
  if (::fsync(out.fd) != 0) throw_errno(part);
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) throw_errno(part);
}

}  // namespace

std::string reason_of(const std::system_error& e) {
  if (auto* m = dynamic_cast<const MoveError*>(&e)) return m->message;
  std::string text = e.code().message();
  return text.empty() ? "error" : text;
}

void set_fault_hook(FaultHook hook) { seam.set(std::move(hook)); }

std::string partial_hash(const std::string& path, int64_t size) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) throw_errno(path);
  if (size < 0) {
    struct stat st{};
    if (::fstat(fd.fd, &st) != 0) throw_errno(path);
    size = st.st_size;
  }
  return partial_hash_of(fd.fd, size, path);
}

std::string full_hash(const std::string& path, size_t chunk) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) throw_errno(path);
  Sha256 h;
  std::vector<char> buf(chunk ? chunk : 1);
  while (size_t r = read_some(fd.fd, buf.data(), buf.size(), path)) h.update(buf.data(), r);
  return h.hex();
}

bool same_bytes(const std::string& a, const std::string& b) {
  try {
    struct stat sa{}, sb{};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return false;
    return sa.st_size == sb.st_size && full_hash(a) == full_hash(b);
  } catch (const std::exception&) {
    return false;
  }
}

std::string existing_parent(const std::string& p) {
  std::error_code ec;
  fs::path cur = fs::absolute(p, ec).lexically_normal();
  for (;;) {
    if (fs::exists(cur, ec)) return cur.string();
    if (!cur.has_relative_path()) return cur.string();
    cur = cur.parent_path();
  }
}

namespace {

// The folder part of a file's path ("." for a bare name), and its "._" sidecar, as plain
// text: a clean-up asks for them once per file.
std::string folder_of(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::string sidecar_of(const std::string& p) {
  size_t cut = p.rfind('/') + 1;  // 0 for a bare name
  return p.substr(0, cut) + "._" + p.substr(cut);
}

// The nearest existing folder above `dst`: its device is the one that receives the file.
bool stat_receiving_folder(const std::string& dst, struct stat& st) {
  return ::stat(existing_parent(folder_of(dst)).c_str(), &st) == 0;
}

}  // namespace

bool same_volume(const std::string& src, const std::string& dst) {
  struct stat a{}, b{};
  return ::stat(src.c_str(), &a) == 0 && stat_receiving_folder(dst, b) && a.st_dev == b.st_dev;
}

void rename_noreplace(const std::string& src, const std::string& dst) {
  auto fail = [&](int err) { throw std::system_error(err, std::generic_category(), src); };
  int err = injected(DiskStep::renameat2, src);
  if (!err) {
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return;
    err = errno;
  }
  if (err == EEXIST) throw ExistsError(dst);
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) fail(err);
  // A file system without the no-replace rename: a hard link refuses an existing name too.
  err = injected(DiskStep::link, src);
  if (!err) {
    if (::link(src.c_str(), dst.c_str()) == 0) {
      err = injected(DiskStep::unlink_source, src);
      if (!err && ::unlink(src.c_str()) == 0) return;
      if (!err) err = errno;
      // The file would have two names, and the move would be neither done nor undone: the
      // new name goes again (it is our own link to the same file).
      ::unlink(dst.c_str());
      fail(err);
    }
    err = errno;
  }
  if (err == EEXIST) throw ExistsError(dst);
  if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP) fail(err);
  // Neither primitive exists (FAT and exFAT have no hard links): the check stays as close
  // to the rename as it can be.
  if (lexists(dst)) throw ExistsError(dst);
  if (::rename(src.c_str(), dst.c_str()) != 0) throw_errno(src);
}

namespace {

// `folder`: what the caller already knows of the folder that receives the file (null: look
// it up).
std::string move_verified(const std::string& src, const std::string& dst, const Mover& mover,
                          const struct stat* known_folder) {
  // As in same_volume, the receiving folder's device against the source's, which comes
  // from the file it opens.
  struct stat folder{};
  bool have_folder = known_folder != nullptr;
  if (have_folder) folder = *known_folder;
  else have_folder = stat_receiving_folder(dst, folder);
  struct stat first{};
  std::string before;  // the partial hash, on one volume
  bool same = false;
  {
    Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) throw_errno(src);
    if (::fstat(in.fd, &first) != 0) throw_errno(src);
    same = have_folder && first.st_dev == folder.st_dev;
    if (same) before = partial_hash_of(in.fd, first.st_size, src);
  }
  if (same) {
    // The rename below refuses an existing name by itself; a replacement mover may not.
    if (mover && lexists(dst)) throw ExistsError(dst);
    step(DiskStep::rename, src);
    if (mover) mover(src, dst);
    else rename_noreplace(src, dst);
    bool ok = false;
    try {
      Seen after = look(dst);
      ok = after.st.st_size == first.st_size && after.hash == before;
    } catch (const std::system_error&) {
    }
    if (!ok) throw IntegrityError("the moved file did not verify", dst);
    return "rename";
  }
  // No copy is made for a name that is already taken.
  if (lexists(dst)) throw ExistsError(dst);
  int64_t size = first.st_size;
  std::string source_hash = copy_hash(src);
  std::string part = dst + std::string(PART_SUFFIX);
  try {
    copy_to_part(src, part);
    if (size_of(part) != size || copy_hash(part) != source_hash) throw IntegrityError("the copy did not verify", dst);
    // A source written to while it was copied is not what the copy holds.
    struct stat now{};
    if (::stat(src.c_str(), &now) != 0 || now.st_size != first.st_size || now.st_mtim.tv_sec != first.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != first.st_mtim.tv_nsec)
      throw IntegrityError("the copy did not verify", dst);
    if (lexists(dst)) throw ExistsError(dst);
    step(DiskStep::rename, part);
    rename_noreplace(part, dst);
  } catch (...) {
    ::unlink(part.c_str());
    throw;
  }
  fsync_folder(folder_of(dst));
  if (int err = injected(DiskStep::unlink_source, src)) throw std::system_error(err, std::generic_category(), src);
  if (::unlink(src.c_str()) != 0) throw_errno(src);
  return "copy";
}

}  // namespace

std::string verified_move(const std::string& src, const std::string& dst, const Mover& mover) {
  return move_verified(src, dst, mover, nullptr);
}

void mv(const std::string& src, const std::string& dst) {
  std::string parent = folder_of(dst);
  step(DiskStep::make_dirs, parent);
  // One look at the folder both spares the making of a folder that is there and tells the
  // move which device receives the file.
  struct stat folder{};
  std::error_code ec;
  if (::stat(parent.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
    fs::create_directories(parent, ec);
    if (ec) throw std::system_error(ec, parent);
    if (::stat(parent.c_str(), &folder) != 0) throw_errno(parent);
  }
  // Nothing that has the name is replaced: the rename refuses it in the same step, and a
  // copy across volumes looks before it starts.
  move_verified(src, dst, {}, &folder);
  std::string side_src = sidecar_of(src);
  std::string side_dst = sidecar_of(dst);
  struct stat st{};
  if (::lstat(side_src.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !lexists(side_dst)) {
    try {
      step(DiskStep::sidecar, side_src);
      // The song's own way: a copy across volumes goes through a partial name, verified
      // and flushed before the old sidecar goes, so a full drive or a pulled cable never
      // leaves a cut-off sidecar beside the song, and a crash never loses it.
      move_verified(side_src, side_dst, {}, &folder);
    } catch (const std::exception&) {
      // A sidecar that cannot follow stays where it is; the song itself moved.
    }
  }
}

}  // namespace ov::moves
