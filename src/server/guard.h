// The per-launch secret that tells the program's own pages from every other process on the
// machine. The loopback address keeps other computers out, not other local accounts: without
// a secret any of them could read a file through /file or delete files through /action.
// The window or browser is opened once on a URL that carries the secret (PATH?k=SECRET); the
// server answers it with a redirect to the clean URL and a cookie holding the secret
// (HttpOnly, SameSite=Strict), and from then on every request must carry that cookie.
// HTML replies also forbid framing, so no other site can show a page under the user's click.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/http.h"

namespace ov::guard {

/// A fresh secret of 256 bits from the system's random source, as 64 hex digits.
/// Throws std::system_error when the random source fails (the program must not serve then).
std::string make_secret();

/// The cookie that carries the secret for the server on `port`. Named per port, because
/// browsers share cookies between the ports of one host.
std::string cookie_name(int port);

/// `url` (a page URL without a query) carrying the secret once: `url?k=SECRET`.
std::string secret_url(const std::string& url, const std::string& secret);

/// True when both texts are equal; the time taken does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

/// Judges one request by its secret. Absent: it may be routed. Otherwise the reply to send
/// instead: for a GET of PATH?k=SECRET the redirect to PATH that sets the cookie (a small
/// page that moves on to PATH when another page, such as the private file the browser is
/// given, opened the URL: a Strict cookie does not follow a redirect such a page started);
/// 403 {} for a request without the secret, with a wrong one, or whose browser says it comes
/// from another origin (Sec-Fetch-Site). An empty `secret` refuses everything.
std::optional<http::Reply> check(const http::Request& req, int port, const std::string& secret);

/// Adds the headers that forbid showing the reply inside another page's frame.
void forbid_framing(http::Reply& reply);

/// Writes `line` and a newline straight to the controlling terminal, bypassing standard
/// error and so the log, when the program was started from a terminal (standard input is
/// one). False when there is none.
bool show_on_terminal(const std::string& line);

}  // namespace ov::guard
