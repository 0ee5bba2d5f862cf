// Text building that is safe inside a signal handler: a fixed buffer, no allocation,
// no locale, no stdio; only write(2) reaches the outside.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace ov::sigsafe {

struct Buf {
  char data[4096];
  size_t n = 0;

  void add(const char* s, size_t len) {
    size_t room = sizeof data - n;
    if (len > room) len = room;
    std::memcpy(data + n, s, len);
    n += len;
  }
  void add(const char* s) { add(s, std::strlen(s)); }
  void add_char(char c) { add(&c, 1); }
  /// Decimal, left-padded with zeros to `width` digits.
  void add_num(uint64_t v, int width = 0) {
    char tmp[24];
    int i = 0;
    do {
      tmp[i++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v && i < 24);
    while (i < width && i < 24) tmp[i++] = '0';
    while (i) add_char(tmp[--i]);
  }
  void add_int(int64_t v) {
    if (v < 0) {
      add_char('-');
      add_num(static_cast<uint64_t>(-(v + 1)) + 1);
    } else {
      add_num(static_cast<uint64_t>(v));
    }
  }
  void add_hex(uintptr_t v) {
    add("0x");
    char tmp[2 * sizeof v];
    int i = 0;
    do {
      tmp[i++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v && i < static_cast<int>(sizeof tmp));
    while (i) add_char(tmp[--i]);
  }
  /// "YYYY-MM-DD HH:MM:SS" for `secs` since the epoch shifted by `gmtoff` seconds.
  void add_time(int64_t secs, long gmtoff) {
    int64_t t = secs + gmtoff;
    int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    int64_t rem = t - days * 86400;
    // Civil date from a day count (H. Hinnant's algorithm), valid for every int64 day.
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    add_num(static_cast<uint64_t>(y), 4);
    add_char('-');
    add_num(static_cast<uint64_t>(m), 2);
    add_char('-');
    add_num(static_cast<uint64_t>(d), 2);
    add_char(' ');
    add_num(static_cast<uint64_t>(rem / 3600), 2);
    add_char(':');
    add_num(static_cast<uint64_t>(rem / 60 % 60), 2);
    add_char(':');
    add_num(static_cast<uint64_t>(rem % 60), 2);
  }
};

/// Writes all of [p, p+n) to `fd`, retrying short writes; gives up on any error.
inline void write_all(int fd, const char* p, size_t n) {
  if (fd < 0) return;
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

inline void write_buf(int fd, const Buf& b) { write_all(fd, b.data, b.n); }

}  // namespace ov::sigsafe
