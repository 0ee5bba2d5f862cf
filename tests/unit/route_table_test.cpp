// Every route the pages call is one the server answers: the calls are read out of the page
// resources under web/ and looked up in the route table. Routes of features still to come
// are listed below with their feature; the pages must not call them unasked, and the list
// must shrink as the routes land.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "server/pages.h"
#include "server/routes.h"

namespace {

using ov::Method;

// How a page refers to a route.
enum class Use {
  call,   // a request: get(), post(), fetch(), a URL built from a literal
  link,   // href=, src=, action=, a location change
  check,  // lmServes(): the page asks whether the route is there before calling it
};

struct PageCall {
  Method method;
  std::string target;  // as written; a URL built by concatenation keeps its literal start
  Use use;
  std::string where;   // file:line
  bool operator==(const PageCall& o) const { return method == o.method && target == o.target && use == o.use; }
};

std::string name(Method m) { return m == Method::post ? "POST" : "GET"; }

void PrintTo(const PageCall& c, std::ostream* os) {
  *os << name(c.method) << " " << c.target << (c.use == Use::call ? " (call)" : c.use == Use::link ? " (link)" : " (check)");
}

bool path_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_./?=&%-", c) != nullptr;
}
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '.'; }

// The text of a call's arguments after position `from`, up to the parenthesis that closes it.
std::string_view rest_of_call(std::string_view s, size_t from) {
  int depth = 0;
  for (size_t k = from; k < s.size(); ++k) {
    if (s[k] == '(' || s[k] == '{' || s[k] == '[') ++depth;
    if (s[k] == ')' || s[k] == '}' || s[k] == ']') {
      if (depth == 0) return s.substr(from, k - from);
      --depth;
    }
  }
  return s.substr(from);
}

bool names_post(std::string_view args) {
  std::string up(args);
  std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return std::toupper(c); });
  for (const char* q : {"'POST'", "\"POST\"", "`POST`"})
    if (up.find(q) != std::string::npos) return true;
  return false;
}

// Attributes and names whose text is never a URL (a placeholder path, a tooltip).
bool never_url(std::string_view lhs) {
  for (const char* n : {"placeholder", "title", "alt", "value", "aria-label", "content", "class", "className",
                        "textContent", "innerText"})
    if (lhs == n || (lhs.size() > std::strlen(n) && lhs.substr(lhs.size() - std::strlen(n) - 1) == std::string(".") + n))
      return true;
  return lhs.rfind("data-", 0) == 0;
}

// Every route a page text refers to. Finds quoted literals that start with "/" (single,
// double and template quotes; a template is cut at its first ${) and reads the method and
// the use from what stands around them, so it copes with markup inside script strings and
// with quotes inside regular expressions, as the pages write them.
std::vector<PageCall> extract_routes(std::string_view s, const std::string& file) {
  std::vector<PageCall> out;
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    char q = s[i];
    if ((q != '\'' && q != '"' && q != '`') || s[i + 1] != '/') continue;
    size_t j = i + 1;
    while (j < s.size() && path_char(s[j])) ++j;
    bool closed = j < s.size() && s[j] == q;
    bool templ = q == '`' && s.substr(j, 2) == "${";
    if (!closed && !templ) continue;  // text, not a path
    std::string target(s.substr(i + 1, j - i - 1));
    if (target.rfind("//", 0) == 0) continue;  // another host
    size_t after = closed ? j + 1 : s.find('`', j + 2);
    if (after == std::string_view::npos) after = s.size();
    else if (!closed) ++after;
    std::string where = file + ":" + std::to_string(1 + std::count(s.begin(), s.begin() + i, '\n'));
    size_t b = i;
    i = after - 1;  // the next literal starts after this one
    while (b > 0 && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    std::optional<PageCall> found;
    if (b > 0 && s[b - 1] == '(') {
      size_t e = b - 1;
      while (e > 0 && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
      size_t a = e;
      while (a > 0 && ident_char(s[a - 1])) --a;
      std::string callee(s.substr(a, e - a));
      std::string last = callee.substr(callee.rfind('.') == std::string::npos ? 0 : callee.rfind('.') + 1);
      std::string_view args = rest_of_call(s, after);
      if (last == "post") found = PageCall{Method::post, target, Use::call, where};
      else if (last == "get") found = PageCall{Method::get, target, Use::call, where};
      else if (last == "fetch") found = PageCall{names_post(args) ? Method::post : Method::get, target, Use::call, where};
      else if (last == "lmServes") found = PageCall{names_post(args) ? Method::post : Method::get, target, Use::check, where};
      else if ((last == "assign" || last == "replace") && callee.find("location") != std::string::npos)
        found = PageCall{Method::get, target, Use::link, where};
      else if (last == "open")
        found = PageCall{Method::get, target, Use::link, where};
    } else if (b > 1 && s[b - 1] == '=' && !std::strchr("=!<>", s[b - 2])) {
      size_t e = b - 1;
      while (e > 0 && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
      size_t a = e;
      while (a > 0 && (ident_char(s[a - 1]) || s[a - 1] == '-')) --a;
      std::string lhs(s.substr(a, e - a));
      std::string last = lhs.substr(lhs.rfind('.') == std::string::npos ? 0 : lhs.rfind('.') + 1);
      if (last == "href" || last == "src" || last == "action" || last == "location")
        found = PageCall{Method::get, target, Use::link, where};
      else if (never_url(lhs))
        continue;
    }
    // Any other literal that looks like one of our paths (a URL built by concatenation, or
    // kept in a variable) is a GET.
    if (!found && target.size() > 1 && std::islower(static_cast<unsigned char>(target[1])))
      found = PageCall{Method::get, target, Use::call, where};
    if (found) out.push_back(*found);
  }
  return out;
}

// Routes the pages know about whose features have not landed: the pages hide their controls
// and skip their calls until the server answers them. Remove an entry when its route lands.
struct Pending {
  Method method;
  const char* path;
  const char* feature;
};
const Pending kPending[] = {
    {Method::get, "/update", "update check (banner of every page)"},
    {Method::get, "/wave?i=", "row waveforms"},
    {Method::post, "/locate", "finding a folder dropped in a browser"},
    {Method::post, "/settings", "theme switcher"},
    {Method::post, "/card", "share cards (Share result in the Move toast)"},
};

const Pending* pending(Method m, const std::string& target) {
  for (const auto& p : kPending)
    if (p.method == m && target == p.path) return &p;
  return nullptr;
}

std::vector<PageCall> page_calls() {
  namespace fs = std::filesystem;
  fs::path web = fs::path(ORVANTA_SOURCE_DIR) / "web";
  std::vector<PageCall> all;
  for (const auto& e : fs::recursive_directory_iterator(web)) {
    auto ext = e.path().extension().string();
    if (ext != ".html" && ext != ".js" && ext != ".css") continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    auto found = extract_routes(text.str(), fs::relative(e.path(), web).generic_string());
    all.insert(all.end(), found.begin(), found.end());
  }
  return all;
}

TEST(RouteExtractor, FindsCallsInThePagesStyles) {
  using V = std::vector<PageCall>;
  auto G = [](const char* t, Use u = Use::call) { return PageCall{Method::get, t, u, ""}; };
  auto P = [](const char* t, Use u = Use::call) { return PageCall{Method::post, t, u, ""}; };
  struct Case {
    const char* code;
    V want;
  } cases[] = {
      {"get('/data').then(function (d) {", {G("/data")}},
      {"post('/rows', b); post(\"/pick\")", {P("/rows"), P("/pick")}},
      {"await post('/scan', {folder, min_kbps: 0, bg: true, quick: !!window.lmQuickGo});", {P("/scan")}},
      {"fetch('/cancel', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(b || {})})",
       {P("/cancel")}},
      {"fetch('/progress', {signal: ctl.signal, cache: 'no-store'}); fetch('/update').then(f)", {G("/progress"), G("/update")}},
      {"fetch('/x/' + id, {headers: {a: 1}, method: \"post\"})", {P("/x/")}},
      {"<a href=\"/cleanup\"><b>Fix</b></a> <a href=\"/\" class=\"btn\">Back</a>", {G("/cleanup", Use::link), G("/", Use::link)}},
      {"'<a class=\"btn btn-p\" href=\"/start\">Go to Scan</a>'", {G("/start", Use::link)}},
      {"location.href = '/app'; window.location = \"/historypage\"; location.assign('/start')",
       {G("/app", Use::link), G("/historypage", Use::link), G("/start", Use::link)}},
      {"player.src = '/file?i=' + i;", {G("/file?i=", Use::link)}},
      {"get(`/wave?i=${id}`).then(f); var u = '/card.png?f=' + name + '&t=' + Date.now();",
       {G("/wave?i="), G("/card.png?f=")}},
      {"if (lmServes('/settings', 'POST')) post('/settings', {theme: t}); if (!lmServes('/crates')) return;",
       {P("/settings", Use::check), P("/settings"), G("/crates", Use::check)}},
      // Not routes: a bare slash, regular expressions holding quotes, a placeholder path,
      // anchors, other hosts, prose and comparisons.
      {"p.split('/').pop(); s.replace(/[&<>\"']/g, f); x.replace(/\\/+$/, ''); y = a + '/' + b", {}},
      {"<input placeholder=\"/Volumes/T7/Music\" title=\"/music/here\">", {}},
      {"<a href=\"#\" data-share></a><a href=\"https://example.com/x\"></a><img src=\"//cdn/x.png\">", {}},
      {"'Dirty / explicit intro edits'; if (path === '/') go();", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto got = extract_routes(c.code, "snippet");
    EXPECT_EQ(got.size(), c.want.size());
    for (size_t k = 0; k < std::min(got.size(), c.want.size()); ++k)
      EXPECT_EQ(got[k], c.want[k]) << k << ": got " << name(got[k].method) << " " << got[k].target;
  }
  EXPECT_EQ(extract_routes("x\n\nget('/data')", "f.js").at(0).where, "f.js:3");
}

TEST(RouteTable, EveryRouteThePagesCallIsServed) {
  auto calls = page_calls();
  // The reader sees the real pages: calls every page makes are among those found.
  for (auto want : {PageCall{Method::get, "/data", Use::call, ""}, PageCall{Method::post, "/rows", Use::call, ""},
                    PageCall{Method::post, "/cancel", Use::call, ""}, PageCall{Method::get, "/historypage", Use::link, ""}})
    EXPECT_NE(std::find(calls.begin(), calls.end(), want), calls.end()) << name(want.method) << " " << want.target;

  for (const auto& c : calls) {
    bool served = ov::find_route(c.method, c.target) != nullptr;
    // The pages hide controls by the same rule the server routes by.
    EXPECT_EQ(ov::route_served(ov::route_table(), c.method, c.target), served) << c.where << " " << c.target;
    if (served || pending(c.method, c.target)) continue;
    ADD_FAILURE() << c.where << ": the page calls " << name(c.method) << " " << c.target
                  << ", which the server does not answer";
  }
}

TEST(RouteTable, PendingRoutesAreMissingAndNeverCalledUnasked) {
  auto calls = page_calls();
  for (const auto& p : kPending) {
    SCOPED_TRACE(name(p.method) + " " + p.path + " (" + p.feature + ")");
    EXPECT_EQ(ov::find_route(p.method, p.path), nullptr) << "the route is served now: remove it from the pending list";
    bool used = false;
    for (const auto& c : calls) {
      if (c.method != p.method || c.target != p.path) continue;
      used = true;
      if (c.use == Use::call) {
        // A request of a feature to come is made only after the page asked lmServes(), in
        // the same file.
        bool asked = std::any_of(calls.begin(), calls.end(), [&](const PageCall& k) {
          return k.use == Use::check && k.method == c.method && k.target == c.target &&
                 k.where.substr(0, k.where.find(':')) == c.where.substr(0, c.where.find(':'));
        });
        EXPECT_TRUE(asked) << c.where << " calls it without lmServes()";
      }
      if (c.use == Use::link) {
        // A link to it is hidden by the feature block until the route lands.
        bool hidden = std::any_of(ov::routed_controls().begin(), ov::routed_controls().end(),
                                  [&](const ov::RoutedControl& rc) { return rc.method == c.method && rc.path == c.target; });
        EXPECT_TRUE(hidden) << c.where << " links to it, and no routed control hides the link";
      }
    }
    EXPECT_TRUE(used) << "no page refers to it any more: remove it from the pending list";
  }
}

}  // namespace
