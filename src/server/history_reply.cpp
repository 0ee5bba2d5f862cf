#include "server/history_reply.h"

#include <memory>
#include <string_view>
#include <utility>

#include "core/common/json_text.h"

namespace ov {

namespace {

// Adds up the bytes the reply will have, so it can announce its length before it is written.
struct Measure {
  uint64_t n = 0;
  void raw(std::string_view s) { n += s.size(); }
  void text(std::string_view s) { n += json_string_size(s); }
};

// Fills a buffer of a few hundred KiB and hands it to the socket each time it is full.
struct Pieces {
  const http::Sink& sink;
  std::string buf;
  bool ok = true;
  static constexpr size_t PIECE = 256 * 1024;
  explicit Pieces(const http::Sink& s) : sink(s) { buf.reserve(PIECE + 4096); }
  void raw(std::string_view s) {
    buf.append(s);
    if (buf.size() >= PIECE) flush();
  }
  void text(std::string_view s) {
    append_json_string(buf, s);
    if (buf.size() >= PIECE) flush();
  }
  void flush() {
    if (ok && !buf.empty()) ok = sink(buf.data(), buf.size());
    buf.clear();
  }
};

struct History {
  std::vector<moves::HistorySession> sessions;
  std::string rest;
};

// The one writer of the reply; `out` measures it or sends it. Stops early once sending failed.
template <class Out>
void write(const History& h, Out& out) {
  auto field = [&out](std::string_view key, const std::string& value, bool opens = false) {
    out.raw(opens ? "{\"" : ",\"");
    out.raw(key);
    out.raw("\":");
    out.text(value);
  };
  out.raw("{\"sessions\":[");
  bool first_session = true;
  for (const auto& s : h.sessions) {
    if constexpr (std::is_same_v<Out, Pieces>)
      if (!out.ok) return;
    if (!first_session) out.raw(",");
    first_session = false;
    field("id", s.id, true);
    field("root", s.root);
    field("started", s.started);
    out.raw(",\"backups\":[");
    for (size_t i = 0; i < s.backups.size(); ++i) {
      if (i) out.raw(",");
      out.text(s.backups[i]);
    }
    out.raw("],\"files\":[");
    bool first = true;
    for (const auto& m : s.files) {
      if (!first) out.raw(",");
      first = false;
      field("id", m.id, true);
      field("batch", m.batch);
      field("src", m.src);
      field("dst", m.dst);
      field("t", m.t);
      out.raw(m.undone ? ",\"undone\":true,\"state\":\"" : ",\"undone\":false,\"state\":\"");
      out.raw(moves::state_text(m.state));  // a fixed word: nothing to escape
      out.raw("\"}");
    }
    out.raw("]}");
  }
  out.raw("]");
  out.raw(h.rest);
}

}  // namespace

http::Reply history_reply(std::vector<moves::HistorySession> sessions, std::string rest) {
  auto h = std::make_shared<const History>(History{std::move(sessions), std::move(rest)});
  Measure m;
  write(*h, m);
  http::Reply r;
  r.length = m.n;
  r.stream = [h](const http::Sink& sink) {
    Pieces out(sink);
    write(*h, out);
    out.flush();
  };
  return r;
}

}  // namespace ov
