#include "server/history_reply.h"

#include <memory>
#include <string_view>
#include <utility>

namespace ov {

namespace {

constexpr std::string_view OPEN = "{\"sessions\":";
// The socket gets a piece each time this much is written: a few hundred KiB keep the
// system calls few and the memory small.
constexpr size_t PIECE = 256 * 1024;

struct History {
  moves::HistoryJson sessions;
  std::string rest;
};

}  // namespace

http::Reply history_reply(moves::HistoryJson sessions, std::string rest) {
  auto h = std::make_shared<const History>(History{std::move(sessions), std::move(rest)});
  http::Reply r;
  r.length = OPEN.size() + h->sessions.size() + h->rest.size();
  r.stream = [h](const http::Sink& sink) {
    std::string buf;
    buf.reserve(PIECE + 4096);  // one move more than a piece, unless its names are very long
    buf += OPEN;
    auto send = [&sink](const std::string& b) { return sink(b.data(), b.size()); };
    if (!h->sessions.write(buf, PIECE, send)) return;
    buf += h->rest;
    send(buf);
  };
  return r;
}

}  // namespace ov
