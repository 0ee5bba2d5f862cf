#include "server/history_reply.h"

#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace ov {

namespace {

constexpr std::string_view OPEN = "{\"sessions\":";

struct History {
  moves::HistoryText sessions;
  std::string rest;
};

// Fills a buffer of a few hundred KiB and hands it to the socket each time it is full.
struct Pieces {
  const http::Sink& sink;
  std::string buf;
  bool ok = true;
  static constexpr size_t PIECE = 256 * 1024;
  explicit Pieces(const http::Sink& s) : sink(s) { buf.reserve(PIECE + 4096); }
  void add(std::string_view s) {
    while (ok && !s.empty()) {
      size_t n = std::min(s.size(), PIECE - buf.size());
      buf.append(s.data(), n);
      s.remove_prefix(n);
      if (buf.size() >= PIECE) flush();
    }
  }
  void flush() {
    if (ok && !buf.empty()) ok = sink(buf.data(), buf.size());
    buf.clear();
  }
};

}  // namespace

http::Reply history_reply(moves::HistoryText sessions, std::string rest) {
  auto h = std::make_shared<const History>(History{std::move(sessions), std::move(rest)});
  uint64_t n = OPEN.size() + h->sessions.text.size() + h->rest.size();
  for (auto st : h->sessions.states) n += std::strlen(moves::state_text(st));
  http::Reply r;
  r.length = n;
  r.stream = [h](const http::Sink& sink) {
    Pieces out(sink);
    out.add(OPEN);
    std::string_view text = h->sessions.text;
    size_t from = 0;
    for (size_t i = 0; i < h->sessions.cuts.size() && out.ok; ++i) {
      size_t cut = h->sessions.cuts[i];
      out.add(text.substr(from, cut - from));
      out.add(moves::state_text(h->sessions.states[i]));  // a fixed word: nothing to escape
      from = cut;
    }
    out.add(text.substr(from));
    out.add(h->rest);
    out.flush();
  };
  return r;
}

}  // namespace ov
