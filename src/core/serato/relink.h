// Relinking: after files move, rewrite the paths stored in Serato's database V2, crates,
// smart crates and history sessions so Serato still finds every file. Only path fields that
// name a moved file change; every other byte of a file is written back as it was. Before the
// first change to a _Serato_ folder, the files about to change are copied into
// Pellwick_Backups/<time> inside it; each file is then replaced through the atomic write, so
// an interruption leaves every file either wholly old or wholly new.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ov::serato {

/// Folder inside _Serato_ for the pre-change copies; never pruned.
inline constexpr std::string_view RELINK_BACKUP_DIR = "Pellwick_Backups";

/// One moved file: absolute path before and after the move, on the same drive.
struct MovePair {
  std::string src;
  std::string dst;
};

/// Replaces a file's content with `bytes`. The relinker's default is the atomic write
/// (temporary file flushed to disk, rename, folder flushed); tests substitute a failing one.
using WriteFn = std::function<void(const std::filesystem::path&, std::string_view)>;

struct RelinkResult {
  long long rewritten = 0;  // stored path entries rewritten (or that would be, in a dry run)
  std::vector<std::string> damaged;  // Serato files left untouched because they are damaged
  std::vector<std::string> changed;  // Serato files replaced (empty in a dry run)
};

/// Rewrites one Serato file for `mapping` (stored old path -> stored new path, both NFC),
/// adding the number of path entries replaced to `counter`. With no match the output equals
/// the input byte for byte. Throws DamagedFile ("bad Serato file").
std::string rewrite_tags(std::string_view bytes,
                         const std::unordered_map<std::string, std::string>& mapping,
                         long long& counter);

/// The Serato files a relink rewrites in one _Serato_ folder: database V2, then the .crate,
/// .scrate and .session regular files of Subcrates, SmartCrates and History/Sessions (each
/// folder's files by name). Throws std::system_error when a folder exists but cannot be listed.
std::vector<std::filesystem::path> relink_files(const std::filesystem::path& home);

/// Rewrites the stored paths of every _Serato_ folder that serves the moved files. A dry run
/// counts and writes nothing. Damaged files are skipped and listed in the result. Throws
/// std::system_error when a Serato file cannot be read or written; files already replaced
/// then stay replaced, and their pre-change copies exist. REQUIRES: Serato is closed.
RelinkResult serato_relink(const std::vector<MovePair>& moves, bool dry_run = false,
                           const WriteFn& write = {});

/// The pairs of an undo: each move reversed, last move first (the order an undo walks).
std::vector<MovePair> reverse_moves(const std::vector<MovePair>& moves);

}  // namespace ov::serato
