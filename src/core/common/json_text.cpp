#include "core/common/json_text.h"

#include "core/common/text.h"

namespace ov {

void append_json_string(std::string& out, std::string_view in) {
  std::string fixed;
  if (!valid_utf8(in)) {
    fixed = display_utf8(in);
    in = fixed;
  }
  out += '"';
  // Runs of characters that need no escape are copied whole: most text is such a run.
  size_t run = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(in.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: {
        static const char* hex = "0123456789abcdef";
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
  }
  out.append(in.data() + run, in.size() - run);
  out += '"';
}

}  // namespace ov
