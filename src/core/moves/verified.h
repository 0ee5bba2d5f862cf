// Verified moves: every file the program moves is proven to arrive with the bytes that left.
// On one volume the move is a no-replace rename checked by size and a partial hash; across
// volumes the file is copied to "<dst>.lmpart", both sides are hashed in full, the copy is
// flushed and takes the destination name without replacing anything, and only then is the
// source deleted. A mismatch never deletes the source. The disk steps sit behind a fault
// hook so tests can fail any of them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace ov::moves {

/// Chunk of the partial hash.
inline constexpr uint64_t PART = 262144;
inline constexpr std::string_view PART_SUFFIX = ".lmpart";

/// An error of a move with the sentence the user sees and the destination it concerns.
struct MoveError : std::system_error {
  MoveError(int err, std::string msg, std::string dst)
      : std::system_error(err, std::generic_category(), msg), message(std::move(msg)), path(std::move(dst)) {}
  std::string message;
  std::string path;
};
/// The bytes at the destination are not the bytes that were moved (EIO).
struct IntegrityError : MoveError {
  IntegrityError(std::string msg, std::string dst) : MoveError(EIO, std::move(msg), std::move(dst)) {}
};
/// Something already has the destination name (EEXIST).
struct ExistsError : MoveError {
  explicit ExistsError(std::string dst) : MoveError(EEXIST, "a file with that name is already there", std::move(dst)) {}
};

/// The sentence for a failed move: our own message, else the system's text for the number.
std::string reason_of(const std::system_error& e);

/// Disk steps a test can fail.
///   make_dirs, rename, copy_write, copy_sync, sidecar: a step of the move; a non-zero answer
///     fails the step with that error number before it starts.
///   renameat2, link, unlink_source: one system call (the no-replace rename, the hard link of
///     its fallback, the deletion of the source); a non-zero answer is the error the call
///     returns in place of running, and the move handles it as it would the system's: EINVAL
///     from renameat2 is a file system without the no-replace rename (FUSE, network drives),
///     EPERM from link one without hard links (FAT, exFAT).
enum class DiskStep { make_dirs, rename, copy_write, copy_sync, unlink_source, sidecar, renameat2, link };
/// Called before each step with the path it touches (the source, for the system calls). An
/// empty hook (the default) fails nothing.
using FaultHook = std::function<int(DiskStep, const std::string&)>;
void set_fault_hook(FaultHook hook);

/// SHA-256 of the size digits and the whole file (up to 3*PART bytes) or of three PART
/// chunks at start, middle and end; 64 lower-case hex digits. Throws std::system_error.
std::string partial_hash(const std::string& path, int64_t size = -1);
/// SHA-256 of the whole file read in `chunk`-byte pieces. Throws std::system_error.
std::string full_hash(const std::string& path, size_t chunk = 1048576);

/// True when `a` and `b` are two files (not two names of one file) with the same bytes:
/// sizes first, then full hashes. Any error answers false; never throws.
bool same_bytes(const std::string& a, const std::string& b);

/// The nearest existing path at or above the absolute form of `p`.
std::string existing_parent(const std::string& p);
/// True when `src` and the nearest existing folder above `dst` share a device.
bool same_volume(const std::string& src, const std::string& dst);

/// Renames `src` to `dst` only when nothing (not even a dangling link) has that name, in
/// one step (renameat2 RENAME_NOREPLACE; link and unlink where the file system lacks it).
/// Throws ExistsError or std::system_error; on an error `src` keeps its name and `dst` is
/// not made.
void rename_noreplace(const std::string& src, const std::string& dst);

using Mover = std::function<void(const std::string& src, const std::string& dst)>;
/// Moves one file and answers "rename" or "copy". Throws ExistsError, IntegrityError or
/// std::system_error; across volumes the source is untouched unless the copy verified.
std::string verified_move(const std::string& src, const std::string& dst, const Mover& mover = {});

/// The move every caller uses: makes the destination folder, refuses an existing
/// destination, moves with verification and carries the "._" sidecar along.
void mv(const std::string& src, const std::string& dst);

}  // namespace ov::moves
