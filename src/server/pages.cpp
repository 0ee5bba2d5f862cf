/*
 * Builds the HTML pages from compiled-in resource files and keeps each as one finished text.
 * compose_page starts from a base page, pulls in its includes, shared style and script, replaces
 * the name tokens, adds the layers in order and ends with the feature block, which hides controls
 * whose switch is off or whose route is missing. The four page getters compose on their first call
 * and keep the result, so a later change of switches or icon does not reach them.
 * insert_common_layer works on the text handed to it, not on the kept pages.
 */
#include "server/pages.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/common/app.h"
#include "core/common/text.h"

namespace ov {

// The table written by web/embed.cmake at build time.
struct WebFile {
  const char* name;
  const char* data;
  std::size_t size;
};
// Const objects have internal linkage by default; extern lets the linker find the table in the
// generated source. The definition there must keep the field order of WebFile.
extern const WebFile WEB_FILES[];
extern const std::size_t WEB_FILE_COUNT;

namespace {

constexpr std::string_view kBase = "/*BASE*/";
constexpr std::string_view kChrome = "/*CHROME*/";
constexpr std::string_view kInclude = "/*@INCLUDE ";
constexpr std::string_view kAppToken = "@@APP@@";
constexpr std::string_view kVersionToken = "@@VERSION@@";
constexpr std::string_view kMarkToken = "@@MARK@@";
// Slots of the results page that a layer fills; emptied when that layer is absent.
constexpr std::string_view kSlots[] = {"@@WVP@@", "@@PROTBAR@@"};

bool replace_first(std::string& s, std::string_view what, std::string_view with) {
  auto at = s.find(what);
  if (at == std::string::npos) return false;
  s.replace(at, what.size(), with);
  return true;
}

// The search resumes behind the inserted text, so a replacement that contains the token is not
// expanded again. The searched text must not be empty: it would be found at every position and the
// loop would not end.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

// A base page may pull its own style and script from separate files, so each stays
// readable: a marker /*@INCLUDE name*/ is replaced by that file. Included text is not
// searched again.
std::string expand_includes(std::string s, const PageInputs& in) {
  size_t from = 0;
  for (;;) {
    auto at = s.find(kInclude, from);
    if (at == std::string::npos) return s;
    auto end = s.find("*/", at + kInclude.size());
    // A marker without its end stays in the text, along with everything after it.
    if (end == std::string::npos) return s;
    // The name is not trimmed, so a space before the end marker would become part of the path
    // looked up.
    std::string name = s.substr(at + kInclude.size(), end - at - kInclude.size());
    std::string_view body = in.file(name);
    s.replace(at, end + 2 - at, body);
    from = at + body.size();
  }
}

void name_tokens(std::string& s) {
  replace_all(s, kAppToken, APP_NAME);
  replace_all(s, kVersionToken, VERSION);
}

bool has(const std::vector<Page>& v, Page p) { return std::find(v.begin(), v.end(), p) != v.end(); }

// Joins a layer's files for one page: "%p.css" on the results page reads results.css from the
// layer's folder. The name tokens are replaced here because compose_page has already made its
// page-wide pass when the layers are added.
std::string layer_text(const Layer& l, const std::vector<std::string>& names, Page p, const PageInputs& in) {
  std::string out;
  for (std::string n : names) {
    replace_all(n, "%p", page_name(p));
    std::string_view t = in.file("layers/" + l.dir + "/" + n);
    if (t.empty()) continue;
    // Without this line break, a script ending in a // comment would swallow the first line of the
    // next file.
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += t;
  }
  name_tokens(out);
  return out;
}

// Tries the assets folder first, then the one under the program root. An unreadable or empty file
// counts as missing; if both fail, the empty result makes header_mark fall back to its text.
std::string read_icon() {
  namespace fs = std::filesystem;
  std::vector<fs::path> where;
  if (auto a = asset_dir()) where.push_back(*a / "icon-64.png");
  where.push_back(program_root() / "assets" / "icon-64.png");
  for (const auto& p : where) {
    std::ifstream f(p, std::ios::binary);
    if (!f) continue;
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!bytes.empty()) return bytes;
  }
  return {};
}

PageInputs process_inputs() {
  PageInputs in;
  in.features = features();
  in.icon_png = read_icon();
  return in;
}

}  // namespace

// The view points into the compiled-in table, so it stays valid for the whole run. Its length
// comes from the table, not from a terminating zero.
std::string_view web_file(std::string_view name) {
  for (std::size_t i = 0; i < WEB_FILE_COUNT; ++i)
    if (name == WEB_FILES[i].name) return {WEB_FILES[i].data, WEB_FILES[i].size};
  return {};
}

const char* page_name(Page p) {
  switch (p) {
    case Page::start: return "start";
    case Page::results: return "results";
    case Page::history: return "history";
    case Page::orange: return "orange";
  }
  return "";
}

const std::vector<Layer>& page_layers() {
  // Applied in this order; each later layer's script runs after the earlier ones and may
  // wrap their functions. A new layer is its files under web/layers/<dir>/ plus one line:
  //   Layer("health", {Page::results}),
  //   Layer("design", {Page::start, Page::results, Page::orange}).with_styles({"shared.css", "%p.css"}).with_scripts({"%p.js"}),
  //   Layer("wavepanel", {Page::results}).filling({"@@WVP@@", "@@PROTBAR@@"}),
  //   Layer("genre", ALL_PAGES).with_styles({"all.css"}).with_scripts({"slownote.js", "help.js"}).filtered(drop_off_tips),
  //   Layer("beta", ALL_PAGES).scripts_only_in({Page::results}),
  static const std::vector<Layer> layers = {
      Layer("genre", ALL_PAGES).with_styles({"all.css"}).with_scripts({"slownote.js", "help.js", "genre.js"}).filtered(drop_off_tips),
      Layer("beta", ALL_PAGES).with_scripts({"%p.js", "f320.js"}).scripts_only_in({Page::results}),
  };
  // With these two entries, beta's styles are looked up for all four pages but its scripts only
  // for results. Neither entry fills a slot, so compose_page empties both.
  return layers;
}

std::string insert_layer(std::string html, std::string_view style, std::string_view script) {
  if (style.empty() && script.empty()) return html;
  std::string add;
  // The 40 covers the tags and line breaks: 18 characters for the style pair and 20 for the script
  // pair.
  add.reserve(style.size() + script.size() + 40);
  if (!style.empty()) add.append("<style>\n").append(style).append("\n</style>\n");
  if (!script.empty()) add.append("<script>\n").append(script).append("\n</script>\n");
  // Each call inserts directly before the closing tag, so later layers land behind earlier ones.
  // Text already in the page must not contain this tag itself, or the insertion would land there.
  auto at = html.find("</body>");
  if (at == std::string::npos) return html;
  html.insert(at, add);
  return html;
}

std::string insert_head(std::string html, std::string_view fragment) {
  auto at = html.find("</head>");
  html.insert(at == std::string::npos ? 0 : at, fragment);
  return html;
}

bool route_served(const std::vector<RouteEntry>& routes, Method method, std::string_view target) {
  return std::any_of(routes.begin(), routes.end(), [&](const RouteEntry& r) {
    return r.method == method && (r.prefix ? target.substr(0, r.path.size()) == r.path : target == r.path);
  });
}

// The quotes inside the tips are part of the match: '#go' in quotes does not hit a longer id that
// starts the same. With the present route table, /card and /settings have no entry, so their
// controls are hidden.
const std::vector<RoutedControl>& routed_controls() {
  static const std::vector<RoutedControl> controls = {
      {Method::post, "/organize/preview", {"#bOrg"}, {"'#bOrg'"}},
      {Method::post, "/card", {"#bShare"}, {"'#bShare'"}},
      // The orange-files page and every link to it, with the tips of its own controls.
      {Method::get, "/cleanup", {"#bOrange", "a[href=\"/cleanup\"]"}, {"'#bOrange'", "'#bFix'", "'#bCrate'", "'#go'"}},
      {Method::post, "/serato/review", {"#bSer"}, {"'#bSer'"}},
      {Method::post, "/settings", {".navf .thl", ".navf .thm"}, {"'.thm button'"}},
  };
  return controls;
}

std::string feature_block(const Features& f, const std::vector<RouteEntry>& routes) {
  std::vector<std::string_view> hide;
  // A selector can come from both a switch and a missing route, as #bOrange does; it is listed
  // once. The views stay valid because they point to literals.
  auto add = [&](std::string_view s) {
    if (std::find(hide.begin(), hide.end(), s) == hide.end()) hide.push_back(s);
  };
  if (!f.show_library_health) add("#bHealth");
  if (!f.show_watch_folder) add("#bWatch");
  if (!f.show_orange_files) {
    add("#bOrange");
    add("a[href=\"/cleanup\"]");
  }
  if (!f.show_theme_switcher) {
    add(".navf .thl");
    add(".navf .thm");
  }
  for (const auto& c : routed_controls())
    if (!route_served(routes, c.method, c.path))
      for (auto sel : c.selectors) add(sel);
  // Joins the selectors into one rule, such as "#bHealth,#bWatch{display:none!important}". Every
  // selector must be valid CSS, since browsers discard a whole rule for one bad entry. With
  // nothing to hide, the style element stays but is empty.
  std::string rule;
  for (size_t i = 0; i < hide.size(); ++i) rule.append(i ? "," : "").append(hide[i]);
  if (!rule.empty()) rule += "{display:none!important}";
  nlohmann::json served = nlohmann::json::array();
  for (const auto& r : routes)
    served.push_back(std::string(r.method == Method::post ? "POST " : "GET ") + std::string(r.path) + (r.prefix ? "*" : ""));
  return "<script>var LM_FEATURES=" + to_json(f).dump() + ";var LM_ROUTES=" + served.dump() +
         ";</script>\n<style id=\"lmFeat\">" + rule + "</style>\n";
}

// Has the signature of Layer::script_filter, which passes no routes, so it works with the
// process's route table and not with PageInputs::routes.
std::string drop_off_tips(std::string script, const Features& f) {
  return drop_off_tips_for(std::move(script), f, route_table());
}

// Works on whole lines, so a tip must stand on one line: if it were spread over several, only the
// line with the fragment would go and the script could break. With orange files off, the lines
// "a", "'#go'", "b" become "a", "b".
std::string drop_off_tips_for(std::string script, const Features& f, const std::vector<RouteEntry>& routes) {
  std::vector<std::string_view> frags;
  if (!f.show_theme_switcher) frags.push_back("'.thm button'");
  if (!f.show_watch_folder) frags.push_back("'#bWatch'");
  if (!f.show_library_health) frags.push_back("'#bHealth'");
  if (!f.show_orange_files) frags.insert(frags.end(), {"'#bOrange'", "'#bFix'", "'#bCrate'", "'#go'"});
  if (!f.show_video_tab) frags.push_back("[data-t=\"mp4\"]");
  for (const auto& c : routed_controls())
    if (!route_served(routes, c.method, c.path)) frags.insert(frags.end(), c.tips.begin(), c.tips.end());
  if (frags.empty()) return script;
  std::string out;
  out.reserve(script.size());
  size_t from = 0;
  while (from < script.size()) {
    size_t nl = script.find('\n', from);
    // The line break belongs to its line and is dropped with it; a last line without one ends at
    // the end of the script.
    size_t end = nl == std::string::npos ? script.size() : nl + 1;
    std::string_view line(script.data() + from, end - from);
    bool off = std::any_of(frags.begin(), frags.end(), [&](std::string_view fr) { return line.find(fr) != line.npos; });
    if (!off) out.append(line);
    from = end;
  }
  return out;
}

std::string header_mark(std::string_view icon_png) {
  if (icon_png.empty()) return std::string("<span class=\"logo\" aria-hidden=\"true\">OV</span>");
  return "<img class=\"logo-i\" src=\"data:image/png;base64," + base64_encode(icon_png) + "\" alt=\"\" width=\"26\" height=\"26\">";
}

std::string compose_page(Page p, const PageInputs& in) {
  std::string html(in.file(std::string("pages/") + page_name(p) + ".html"));
  // Returns before the feature block is added, so a missing base page stays recognisably empty.
  if (html.empty()) return html;
  html = expand_includes(std::move(html), in);

  // The shared stylesheet and the chrome script.
  replace_first(html, kBase, in.file("css/base.css"));
  replace_first(html, kChrome, in.file("js/chrome.js"));

  // Name, version and the header mark, everywhere in the page.
  name_tokens(html);
  // Runs after the includes, base style and chrome script are in, so tokens in those are replaced
  // too.
  replace_all(html, kMarkToken, header_mark(in.icon_png));

  // The layers, in order.
  for (const Layer& l : in.layers) {
    bool styled = has(l.pages, p);
    // A page listed only in script_pages gets the script without style, slots or head file.
    bool scripted = l.script_pages.empty() ? styled : has(l.script_pages, p);
    if (!styled && !scripted) continue;
    if (styled) {
      for (const std::string& slot : l.fills) {
        // The slot's name without its @ signs is the file name: "@@WVP@@" reads WVP.html. A
        // missing file replaces the slot with nothing.
        std::string name = slot;
        replace_all(name, "@", "");
        std::string fill(in.file("layers/" + l.dir + "/" + name + ".html"));
        name_tokens(fill);
        replace_first(html, slot, fill);
      }
      if (!l.head.empty()) {
        std::string_view head = in.file("layers/" + l.dir + "/" + l.head);
        if (!head.empty()) html = insert_head(std::move(html), "<script>\n" + std::string(head) + "\n</script>\n");
      }
    }
    std::string style = styled ? layer_text(l, l.styles, p, in) : std::string();
    std::string script = scripted ? layer_text(l, l.scripts, p, in) : std::string();
    if (l.script_filter && !script.empty()) script = l.script_filter(std::move(script), in.features);
    html = insert_layer(std::move(html), style, script);
  }
  // Must follow the loop, as any layer may still fill a slot.
  for (auto slot : kSlots) replace_all(html, slot, "");

  // Last in the head: the feature switches.
  return insert_head(std::move(html), feature_block(in.features, in.routes));
}

// The two lookups are done once and their views kept. If both files are absent, the text comes
// back unchanged.
std::string insert_common_layer(std::string html) {
  static const std::string_view style = web_file("layers/ux/ux.css");
  static const std::string_view script = web_file("layers/ux/ux.js");
  return insert_layer(std::move(html), style, script);
}

// The static is initialised once even when several threads ask at the same time; the others wait
// for it. The reference stays valid until the process ends.
const std::string& start_page() {
  static const std::string page = compose_page(Page::start, process_inputs());
  return page;
}

const std::string& results_page() {
  static const std::string page = compose_page(Page::results, process_inputs());
  return page;
}

const std::string& orange_page() {
  static const std::string page = compose_page(Page::orange, process_inputs());
  return page;
}

const std::string& history_page() {
  static const std::string page = compose_page(Page::history, process_inputs());
  return page;
}

}  // namespace ov
