// Finding the same song twice: exact copies (same bytes, by a content hash over the size
// and up to three 256 KiB windows) and versions (same base title), plus the check-box hits
// and the below-minimum flag of every record.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/scan/records.h"

namespace ov {

/// BLAKE2b (16-byte digest) of the decimal size and the file's bytes (whole when at most
/// 1 MiB, else three 256 KiB windows), as 32 hex characters. Throws std::system_error.
std::string file_hash(const std::string& path, uint64_t size);
/// The parts of a file of `size` bytes that file_hash reads: (offset, length), in order.
std::vector<std::pair<uint64_t, uint64_t>> hash_windows(uint64_t size);
/// Asks the kernel to start reading those parts now (a hint: nothing is read here).
void read_hash_windows_soon(const std::string& path, uint64_t size);

/// The check-box categories of `find` that a record matches, in their fixed order.
std::vector<std::string> matches(const FileRecord& r, const std::set<std::string>& find);

/// Hashes the records that share a size and forms the exact groups (keeper first),
/// setting exact_dupe_of on the other members. `on_hashed(done)` runs after every 256th
/// file (it may throw Cancelled); `on_start(count)` once with the number to hash.
std::vector<std::vector<size_t>> exact_groups(
    std::vector<FileRecord>& records, const std::function<void(size_t)>& on_start = {},
    const std::function<void(size_t)>& on_hashed = {});

/// Forms the version groups (head first), setting multi_version and lower_quality_than.
std::vector<std::vector<size_t>> version_groups(std::vector<FileRecord>& records);

/// Sets hits and below_min on every record.
void mark_hits(std::vector<FileRecord>& records, const std::set<std::string>& find, int min_kbps);

/// Bytes held by the extra members of all exact groups.
uint64_t dupe_bytes(const std::vector<FileRecord>& records,
                    const std::vector<std::vector<size_t>>& groups);

}  // namespace ov
