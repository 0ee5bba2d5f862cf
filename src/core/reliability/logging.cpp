#include "core/reliability/logging.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/common/app.h"
#include "core/common/text.h"
#include "core/reliability/signal_safe.h"
#include "core/reliability/stderr_tee.h"

namespace fs = std::filesystem;

namespace ov {

fs::path log_dir(std::string_view app_name) {
#ifdef __APPLE__
  fs::path logs = home_dir() / "Library/Logs";
  // Logs of the app's earlier name move over once, so support still finds old crashes.
  if (app_name != "Lumeset") migrate_dir(logs / "Lumeset", logs / std::string(app_name));
  return logs / std::string(app_name);
#else
  (void)app_name;
  return home_dir() / ".local/state/lumeset/logs";
#endif
}

void migrate_dir(const fs::path& old_dir, const fs::path& new_dir) {
  try {
    std::error_code ec;
    if (!fs::is_directory(old_dir, ec)) return;
    if (fs::symlink_status(new_dir, ec).type() != fs::file_type::not_found) return;
    fs::copy(old_dir, new_dir, fs::copy_options::recursive, ec);
  } catch (...) {
  }
}

namespace {

struct LogFile {
  std::mutex mu;
  fs::path path;
  int fd = -1;  // once opened, rotation dup3()s onto this same number (the signal handler keeps it)
  uint64_t max_bytes = LOG_MAX_BYTES;
  int generations = LOG_GENERATIONS;
};

// Never destroyed: threads and exit handlers may still log while static objects go away.
LogFile& the_log() {
  static LogFile* log = new LogFile;
  return *log;
}

std::atomic<int> g_fd{-1};
std::atomic<long> g_gmtoff{0};  // local offset of the last line, for the signal handler's clock

// REQUIRES: the log's mutex held.
void open_file(LogFile& l) {
  int nfd = ::open(l.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (nfd < 0) {
    if (l.fd >= 0) ::close(l.fd);
    l.fd = -1;
  } else if (l.fd >= 0 && nfd != l.fd) {
    if (::dup3(nfd, l.fd, O_CLOEXEC) < 0) {
      ::close(l.fd);
      l.fd = nfd;
    } else {
      ::close(nfd);
    }
  } else {
    l.fd = nfd;
  }
  g_fd.store(l.fd);
}

// REQUIRES: the log's mutex held.
void rotate(LogFile& l) {
  std::string base = l.path.string();
  if (l.generations > 0) {
    for (int i = l.generations - 1; i >= 1; --i)
      ::rename((base + "." + std::to_string(i)).c_str(), (base + "." + std::to_string(i + 1)).c_str());
    ::rename(base.c_str(), (base + ".1").c_str());
  } else {
    ::unlink(base.c_str());
  }
  open_file(l);
}

// REQUIRES: the log's mutex held and a file open.
void rotate_if_needed(LogFile& l, size_t incoming) {
  struct stat fst{}, pst{};
  if (::fstat(l.fd, &fst) != 0) return;
  // Another copy of the program may have rotated the file under us: follow the name.
  if (::stat(l.path.c_str(), &pst) != 0 || pst.st_ino != fst.st_ino || pst.st_dev != fst.st_dev) {
    open_file(l);
    if (l.fd < 0 || ::fstat(l.fd, &fst) != 0) return;
  }
  // An empty file is never rotated: a single line longer than the limit still gets written.
  if (fst.st_size > 0 && static_cast<uint64_t>(fst.st_size) + incoming > l.max_bytes) rotate(l);
}

void write_line(const char* level, std::string_view message, std::string_view thread = {}) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  g_gmtoff.store(tm.tm_gmtoff, std::memory_order_relaxed);
  char stamp[48];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::snprintf(stamp + n, sizeof stamp - n, ",%03ld", ts.tv_nsec / 1000000);
  std::string line = std::string(stamp) + " " + level + " " + (thread.empty() ? log_thread_name() : std::string(thread)) + " ";
  line += valid_utf8(message) ? std::string(message) : display_utf8(message);
  line += '\n';
  LogFile& l = the_log();
  std::lock_guard<std::mutex> lock(l.mu);
  if (l.fd < 0) return;
  rotate_if_needed(l, line.size());
  sigsafe::write_all(l.fd, line.data(), line.size());
}

const std::string& default_thread_name() {
  // A thread that never named itself carries the program's name (cut to 15 bytes by the kernel).
  static const std::string name = std::string(program_invocation_short_name).substr(0, 15);
  return name;
}

// Python's repr() of a text; bytes that are not UTF-8 print as its surrogate escapes.
std::string py_repr(std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  auto esc = [&out](const char* f, unsigned v) {
    char b[16];
    std::snprintf(b, sizeof b, f, v);
    out += b;
  };
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = -1;
    auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (len <= 0) {
      esc("\\udc%02x", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    std::string_view raw = s.substr(i, static_cast<size_t>(len));
    i += static_cast<size_t>(len);
    if (cp == '\\') out += "\\\\";
    else if (cp == quote) (out += '\\') += quote;
    else if (cp == '\t') out += "\\t";
    else if (cp == '\n') out += "\\n";
    else if (cp == '\r') out += "\\r";
    else {
      auto cat = utf8proc_category(cp);
      bool printable = cp == ' ' ||
                       !(cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF || cat == UTF8PROC_CATEGORY_CS ||
                         cat == UTF8PROC_CATEGORY_CO || cat == UTF8PROC_CATEGORY_CN || cat == UTF8PROC_CATEGORY_ZL ||
                         cat == UTF8PROC_CATEGORY_ZP || cat == UTF8PROC_CATEGORY_ZS);
      if (printable) out += raw;
      else if (cp <= 0xff) esc("\\x%02x", static_cast<unsigned>(cp));
      else if (cp <= 0xffff) esc("\\u%04x", static_cast<unsigned>(cp));
      else esc("\\U%08x", static_cast<unsigned>(cp));
    }
  }
  out += quote;
  return out;
}

}  // namespace

fs::path setup_logging(const fs::path& folder, uint64_t max_bytes, int generations, bool tee) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::path path = folder / "lumeset.log";
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  g_gmtoff.store(tm.tm_gmtoff);  // the signal handler's clock is right before the first line
  {
    LogFile& l = the_log();
    std::lock_guard<std::mutex> lock(l.mu);
    l.path = path;
    l.max_bytes = max_bytes;
    l.generations = generations < 0 ? 0 : generations;
    open_file(l);  // replaces the earlier file output, if any
  }
  if (tee) install_stderr_tee();
  return path;
}

fs::path current_log_path() {
  LogFile& l = the_log();
  std::lock_guard<std::mutex> lock(l.mu);
  return l.path;
}

void log_info(std::string_view message) { write_line("INFO", message); }
void log_error(std::string_view message) { write_line("ERROR", message); }
void log_info_as(std::string_view thread, std::string_view message) { write_line("INFO", message, thread); }

void close_logging() {
  if (stderr_tee_active()) drain_stderr_tee(true);
  LogFile& l = the_log();
  std::lock_guard<std::mutex> lock(l.mu);
  if (l.fd >= 0) {
    ::fsync(l.fd);
    g_fd.store(-1);
    ::close(l.fd);
  }
  l.fd = -1;
  l.path.clear();
}

std::optional<std::string> own_thread_name() {
  char buf[16] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return std::nullopt;
  std::string name(buf);
  if (name.empty() || name == default_thread_name()) return std::nullopt;
  return name;
}

std::string log_thread_name() {
  if (auto name = own_thread_name()) return *name;
  pid_t tid = ::gettid();
  return tid == ::getpid() ? "main" : "thread-" + std::to_string(tid);
}

std::string start_message(std::string_view app, std::string_view version, long pid,
                          const std::vector<std::string>& args) {
  std::string list = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) list += ", ";
    list += py_repr(args[i]);
  }
  list += "]";
  return "start " + std::string(app) + " " + std::string(version) + " pid=" + std::to_string(pid) + " argv=" + list;
}

void log_line_signal_safe(const char* level, const char* thread, const char* text, size_t n) {
  int fd = g_fd.load();
  if (fd < 0) return;
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  sigsafe::Buf b;
  b.add_time(ts.tv_sec, g_gmtoff.load(std::memory_order_relaxed));
  b.add_char(',');
  b.add_num(static_cast<uint64_t>(ts.tv_nsec / 1000000), 3);
  b.add_char(' ');
  b.add(level);
  b.add_char(' ');
  b.add(thread);
  b.add_char(' ');
  if (b.n + n + 1 <= sizeof b.data) {  // one write keeps the line whole among other writers
    b.add(text, n);
    b.add_char('\n');
    sigsafe::write_buf(fd, b);
  } else {
    sigsafe::write_buf(fd, b);
    sigsafe::write_all(fd, text, n);
    sigsafe::write_all(fd, "\n", 1);
  }
}

}  // namespace ov
