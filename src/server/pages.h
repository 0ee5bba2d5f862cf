// The HTML pages the server sends. Each page is one self-contained text composed once
// from the page resources under web/ (compiled into the program): the base page with the
// shared stylesheet and the chrome script, the name, version and icon, the layers in their
// fixed order, and the feature-flag block. The common UX layer is added to every HTML
// reply when it is sent (insert_common_layer).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/features.h"
#include "server/routes.h"

namespace ov {

/// A compiled-in page resource by its path under web/ ("css/base.css"), or empty.
std::string_view web_file(std::string_view name);

enum class Page { start, results, history, orange };
/// The page's resource name: "start", "results", "history", "orange".
const char* page_name(Page p);

/// One layer that extends pages with its own style and script. Its files live under
/// web/layers/<dir>/; a missing file counts as empty. In file names "%p" stands for the
/// page's name, so a layer can carry per-page variants. Registered in one line, e.g.
///   Layer("genre", ALL_PAGES).with_scripts({"slownote.js", "help.js"}).filtered(drop_off_tips)
struct Layer {
  Layer(std::string dir, std::vector<Page> pages) : dir(std::move(dir)), pages(std::move(pages)) {}

  std::string dir;
  std::vector<Page> pages;         // pages that take the layer's style
  std::vector<Page> script_pages;  // pages that take its script; empty: the same as `pages`
  std::vector<std::string> styles = {"all.css", "%p.css"};
  std::vector<std::string> scripts = {"all.js", "%p.js"};
  /// A script file put into the head of every page in `pages`, before the feature block.
  std::string head = "head.js";
  /// Placeholders it fills ("@@WVP@@" from the file "WVP.html"), first occurrence only.
  std::vector<std::string> fills;
  /// Rewrites the script before it is inserted (e.g. drops tips of switched-off features).
  std::function<std::string(std::string, const Features&)> script_filter;

  Layer&& with_styles(std::vector<std::string> v) && { styles = std::move(v); return std::move(*this); }
  Layer&& with_scripts(std::vector<std::string> v) && { scripts = std::move(v); return std::move(*this); }
  Layer&& scripts_only_in(std::vector<Page> v) && { script_pages = std::move(v); return std::move(*this); }
  Layer&& filling(std::vector<std::string> v) && { fills = std::move(v); return std::move(*this); }
  Layer&& filtered(std::function<std::string(std::string, const Features&)> f) && {
    script_filter = std::move(f);
    return std::move(*this);
  }
};

inline const std::vector<Page> ALL_PAGES = {Page::start, Page::results, Page::history, Page::orange};

/// The layers of steps after the base pages, in the order they are applied.
const std::vector<Layer>& page_layers();

/// Everything a composition reads; tests swap the files, layers, switches and icon.
struct PageInputs {
  std::function<std::string_view(std::string_view)> file = web_file;
  std::vector<Layer> layers = page_layers();
  Features features;
  std::vector<RouteEntry> routes = route_table();  // what the server answers
  std::string icon_png;  // the icon's bytes; empty: the text mark
};

/// Composes one page; an unknown or missing base page gives an empty text.
std::string compose_page(Page p, const PageInputs& in);

/// Replaces the first "</body>" by <style>S</style><script>J</script></body>; an empty
/// part is left out. Without a "</body>" the text is returned unchanged.
std::string insert_layer(std::string html, std::string_view style, std::string_view script);
/// Puts a head fragment (already markup) before the first "</head>", or at the very start
/// of a text without one.
std::string insert_head(std::string html, std::string_view fragment);
/// Whether `routes` answers `target` with `method`: find_route's rule, over any table.
bool route_served(const std::vector<RouteEntry>& routes, Method method, std::string_view target);

/// A control that leads to a route of a feature still to come. Until the server answers
/// that route the control is hidden and its help tips are dropped, so no page offers a
/// control that does nothing; once the route is in the table the control shows by itself.
struct RoutedControl {
  Method method;
  std::string_view path;
  std::vector<std::string_view> selectors;  // CSS selectors hidden by the feature block
  std::vector<std::string_view> tips;       // fragments naming the control in help-tip lines
};
const std::vector<RoutedControl>& routed_controls();

/// The feature-flag head block: the LM_FEATURES global, the LM_ROUTES global (every route
/// of `routes` as "GET /path", a prefix route ending in "*", so page code can skip calls to
/// routes that are not there) and the #lmFeat rule hiding the controls of switched-off
/// features and of routes missing from `routes`.
std::string feature_block(const Features& f, const std::vector<RouteEntry>& routes = route_table());
/// Drops every line of a script that names a control of a switched-off feature, or of a
/// route the server does not answer (the help tips of controls that are not on the page).
std::string drop_off_tips(std::string script, const Features& f);
/// drop_off_tips over a given route table.
std::string drop_off_tips_for(std::string script, const Features& f, const std::vector<RouteEntry>& routes);
/// The icon as the header mark: a data-URI image, or the text mark without an icon.
std::string header_mark(std::string_view icon_png);

/// Adds the common UX layer to an HTML reply (before its first "</body>"). Called once per
/// HTML response by the reply path.
std::string insert_common_layer(std::string html);

/// The composed pages of this process (built on first use, with the process's switches
/// and the icon file of the assets folder).
const std::string& start_page();
const std::string& results_page();
const std::string& history_page();
const std::string& orange_page();

}  // namespace ov
