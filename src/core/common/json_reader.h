// A strict, allocation-free reader of JSON text laid out the way this program writes its
// caches. Every step answers false on anything unexpected; whoever reads then throws the
// text away or reads it the slow, lenient way. Far faster than a general parser on the
// 100,000-entry files the caches grow to.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "core/common/text.h"

namespace ov {

class JsonReader {
 public:
  explicit JsonReader(std::string_view t) : t_(t) {}

  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t')) ++i_;
  }
  bool eat(char c) {
    ws();
    if (i_ >= t_.size() || t_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool at_end() {
    ws();
    return i_ == t_.size();
  }
  size_t pos() const { return i_; }

  // The literal text `s` (a key with its colon, say), after any white space.
  bool word(std::string_view s) {
    ws();
    if (t_.substr(i_, s.size()) != s) return false;
    i_ += s.size();
    return true;
  }
  // An unsigned whole number that fits `T`.
  template <class T>
  bool number(T& v) {
    int64_t n = 0;
    if (!integer(n) || n < 0 || static_cast<uint64_t>(n) > std::numeric_limits<T>::max()) return false;
    v = static_cast<T>(n);
    return true;
  }
  bool real(double& v) {
    ws();
    const char* b = t_.data() + i_;
    auto [end, ec] = std::from_chars(b, t_.data() + t_.size(), v);
    if (ec != std::errc() || end == b || !std::isfinite(v)) return false;
    i_ += static_cast<size_t>(end - b);
    return true;
  }
  bool boolean(bool& v) {
    if (word("true")) v = true;
    else if (word("false")) v = false;
    else return false;
    return true;
  }
  // A colour as "rrggbb" in lower case.
  bool color(uint32_t& v) {
    if (!eat('"') || i_ + 7 > t_.size() || t_[i_ + 6] != '"') return false;
    v = 0;
    for (int k = 0; k < 6; ++k) {
      char c = t_[i_++];
      if (c >= '0' && c <= '9') v = v << 4 | static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v = v << 4 | static_cast<uint32_t>(c - 'a' + 10);
      else return false;
    }
    ++i_;
    return true;
  }
  // A string's text, decoded.
  bool text(std::string& out) {
    std::string_view raw;
    bool escaped = false;
    out.clear();
    if (!string(raw, out, escaped)) return false;
    if (!escaped) out.assign(raw);
    return true;
  }
  // A list: `item` runs once per element, after the opening bracket or a comma.
  template <class F>
  bool list(F&& item) {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    do {
      if (!item()) return false;
    } while (eat(','));
    return eat(']');
  }

  // A string literal. `raw` views its bytes when it holds no escape; otherwise `decoded`
  // holds it and `raw` is left empty.
  bool string(std::string_view& raw, std::string& decoded, bool& escaped) {
    if (!eat('"')) return false;
    size_t start = i_;
    escaped = false;
    while (i_ < t_.size()) {
      unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        if (!escaped) raw = t_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        if (escaped) decoded += static_cast<char>(c);
        ++i_;
        continue;
      }
      if (!escaped) {
        decoded.assign(t_.substr(start, i_ - start));
        escaped = true;
      }
      if (!escape(decoded)) return false;
    }
    return false;
  }

  // A whole number, possibly negative (times before 1970).
  bool integer(int64_t& v) {
    ws();
    const char* b = t_.data() + i_;
    auto [end, ec] = std::from_chars(b, t_.data() + t_.size(), v);
    if (ec != std::errc() || end == b) return false;
    i_ += static_cast<size_t>(end - b);
    return true;
  }

  // Skips one JSON object, answering where it starts and ends. Only its brackets and
  // strings are followed here; whoever uses it parses it.
  bool object(size_t& at, size_t& len) {
    ws();
    if (i_ >= t_.size() || t_[i_] != '{') return false;
    at = i_;
    size_t depth = 0;
    while (i_ < t_.size()) {
      char c = t_[i_++];
      if (c == '"') {
        while (i_ < t_.size() && t_[i_] != '"') i_ += t_[i_] == '\\' ? 2 : 1;
        if (i_ >= t_.size()) return false;
        ++i_;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return false;
        if (--depth == 0) {
          if (c != '}') return false;
          len = i_ - at;
          return true;
        }
      }
    }
    return false;
  }

 private:
  int hex4() {
    if (i_ + 4 > t_.size()) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = t_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return -1;
    }
    return v;
  }
  // At a backslash: appends the character it stands for.
  bool escape(std::string& out) {
    if (++i_ >= t_.size()) return false;
    char c = t_[i_++];
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    int u = hex4();
    if (u < 0) return false;
    char32_t cp = static_cast<char32_t>(u);
    if (u >= 0xd800 && u < 0xdc00) {  // a high surrogate: its low half must follow
      if (i_ + 2 > t_.size() || t_[i_] != '\\' || t_[i_ + 1] != 'u') return false;
      i_ += 2;
      int lo = hex4();
      if (lo < 0xdc00 || lo >= 0xe000) return false;
      cp = 0x10000 + ((static_cast<char32_t>(u) - 0xd800) << 10) + (static_cast<char32_t>(lo) - 0xdc00);
    } else if (u >= 0xdc00 && u < 0xe000) {
      return false;
    }
    append_utf8(out, cp);
    return true;
  }

  std::string_view t_;
  size_t i_ = 0;
};

}  // namespace ov
