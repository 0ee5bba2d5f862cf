#include "core/common/json_text.h"

#include "core/common/text.h"

namespace ov {

namespace {

// Writes `in` as a JSON string literal through `out` (append(const char*, size_t) and
// push(char)).
template <class Out>
void put_json_string(Out& out, std::string_view in) {
  std::string fixed;
  if (!valid_utf8(in)) {
    fixed = display_utf8(in);
    in = fixed;
  }
  out.push('"');
  // Runs of characters that need no escape are copied whole: most text is such a run.
  size_t run = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(in.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\f': out.append("\\f", 2); break;
      default: {
        static const char* hex = "0123456789abcdef";
        char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(u, 6);
      }
    }
  }
  out.append(in.data() + run, in.size() - run);
  out.push('"');
}

struct ToString {
  std::string& s;
  void append(const char* p, size_t n) { s.append(p, n); }
  void push(char c) { s += c; }
};

struct Counter {
  size_t n = 0;
  void append(const char*, size_t k) { n += k; }
  void push(char) { ++n; }
};

}  // namespace

size_t json_string_size(std::string_view in) {
  Counter c;
  put_json_string(c, in);
  return c.n;
}

void append_json_string(std::string& out, std::string_view in) {
  ToString w{out};
  put_json_string(w, in);
}

}  // namespace ov
