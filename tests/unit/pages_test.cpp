// Page composition: resources, placeholders, the layer stack and its order, the feature
// block and the layer added at send time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/common/app.h"
#include "core/common/features.h"
#include "server/pages.h"

namespace {

using ov::Page;

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

size_t at(const std::string& s, const std::string& what) {
  auto p = s.find(what);
  EXPECT_NE(p, std::string::npos) << "missing: " << what;
  return p;
}

// A small page set: every placeholder once, in the places the real pages use them.
struct FakeFiles {
  std::map<std::string, std::string> files = {
      {"pages/start.html",
       "<html><head><title>@@APP@@ BETA</title><style>\n/*BASE*/\n/*@INCLUDE pages/start.css*/\n</style></head>"
       "<body>@@MARK@@<span>v@@VERSION@@</span><script>\nvar base='start';\n/*CHROME*/\n</script></body></html>"},
      {"pages/start.css", ".start{}"},
      {"pages/results.html",
       "<html><head><style>\n/*BASE*/\n</style></head><body>@@MARK@@<div id=dock>@@WVP@@</div>"
       "<div id=bars>@@PROTBAR@@</div><p>@@WVP@@</p><script>\nvar base='results';\n/*CHROME*/\n</script></body></html>"},
      {"css/base.css", ":root{--bg:#0e0f11}"},
      {"js/chrome.js", "var chrome=1;"},
  };
  ov::PageInputs inputs(std::vector<ov::Layer> layers = {}, ov::Features f = {}) {
    ov::PageInputs in;
    in.file = [this](std::string_view n) -> std::string_view {
      auto it = files.find(std::string(n));
      return it == files.end() ? std::string_view() : std::string_view(it->second);
    };
    in.layers = std::move(layers);
    in.features = f;
    return in;
  }
};

TEST(PagesCompose, PlaceholdersAreReplaced) {
  FakeFiles ff;
  auto in = ff.inputs();
  in.icon_png = "PNG";
  std::string page = ov::compose_page(Page::start, in);

  // The stylesheet opens the first style element and the chrome script closes the script.
  EXPECT_NE(page.find("<style>\n:root{--bg:#0e0f11}\n.start{}\n</style>"), std::string::npos) << page;
  EXPECT_NE(page.find("var base='start';\nvar chrome=1;\n</script>"), std::string::npos) << page;
  EXPECT_NE(page.find(std::string("<title>") + ov::APP_NAME + " BETA</title>"), std::string::npos);
  EXPECT_NE(page.find(std::string("v") + ov::VERSION + "<"), std::string::npos);
  EXPECT_NE(page.find("<img class=\"logo-i\" src=\"data:image/png;base64,UE5H\""), std::string::npos);
  for (const char* left : {"@@", "/*BASE*/", "/*CHROME*/", "/*@INCLUDE"}) EXPECT_EQ(page.find(left), std::string::npos) << left;
}

TEST(PagesCompose, HeaderMark) {
  // Base64 with each padding case; no icon gives the text mark.
  struct Case {
    std::string icon, want;
  } cases[] = {
      {"M", "data:image/png;base64,TQ==\""},
      {"Ma", "data:image/png;base64,TWE=\""},
      {"Man", "data:image/png;base64,TWFu\""},
      {std::string("\x89PNG\r\n\x1a\n", 8), "data:image/png;base64,iVBORw0KGgo=\""},
      {"", "<span class=\"logo\""},
  };
  for (const auto& c : cases) EXPECT_NE(ov::header_mark(c.icon).find(c.want), std::string::npos) << c.want;
  EXPECT_EQ(ov::header_mark("").find("<img"), std::string::npos);
}

TEST(PagesCompose, LayersStackInOrder) {
  FakeFiles ff;
  ff.files["layers/one/all.css"] = ".one{}";
  ff.files["layers/one/all.js"] = "var L1;";
  ff.files["layers/two/shared.css"] = ".two{}";
  ff.files["layers/two/start.css"] = ".two-start{}";
  ff.files["layers/two/start.js"] = "var L2start;";
  ff.files["layers/two/results.js"] = "var L2results;";
  ff.files["layers/wave/all.js"] = "var L3;";
  ff.files["layers/wave/WVP.html"] = "<div id=wvp>@@APP@@</div>";
  ff.files["layers/wave/PROTBAR.html"] = "<div id=protbar></div>";
  ff.files["layers/beta/head.js"] = "var settings;";
  ff.files["layers/beta/all.css"] = ".beta{}";
  ff.files["layers/beta/all.js"] = "var L5;";
  std::vector<ov::Layer> layers = {
      ov::Layer("one", {Page::results}),
      ov::Layer("two", {Page::start, Page::results}).with_styles({"shared.css", "%p.css"}).with_scripts({"%p.js"}),
      ov::Layer("wave", {Page::results}).filling({"@@WVP@@", "@@PROTBAR@@"}),
      ov::Layer("beta", {Page::start, Page::results}).scripts_only_in({Page::results}),
  };
  auto in = ff.inputs(layers);

  std::string res = ov::compose_page(Page::results, in);
  // Scripts run in layer order, after the base script; all before the one </body>.
  size_t base = at(res, "var base='results'"), l1 = at(res, "var L1;"), l2 = at(res, "var L2results;"),
         l3 = at(res, "var L3;"), l5 = at(res, "var L5;"), body = at(res, "</body>");
  EXPECT_LT(base, l1);
  EXPECT_LT(l1, l2);
  EXPECT_LT(l2, l3);
  EXPECT_LT(l3, l5);
  EXPECT_LT(l5, body);
  EXPECT_EQ(res.find("L2start"), std::string::npos);
  EXPECT_EQ(res.find(".two-start"), std::string::npos);
  // A layer's style comes right before its script.
  EXPECT_NE(res.find("<style>\n.one{}\n</style>\n<script>\nvar L1;\n</script>"), std::string::npos) << res;
  // Slots: the first occurrence is filled (with the name token replaced), a second stays empty.
  EXPECT_NE(res.find(std::string("<div id=dock><div id=wvp>") + ov::APP_NAME + "</div></div>"), std::string::npos);
  EXPECT_NE(res.find("<div id=bars><div id=protbar></div></div>"), std::string::npos);
  EXPECT_NE(res.find("<p></p>"), std::string::npos);
  // Head: the page's style, then the layer's head script, then the feature block last.
  size_t style = at(res, "</style>"), head = at(res, "var settings;"), feat = at(res, "<style id=\"lmFeat\">");
  EXPECT_LT(style, head);
  EXPECT_LT(head, feat);
  EXPECT_EQ(res.find("</head>"), res.find("</style>\n", feat) + 9);

  std::string start = ov::compose_page(Page::start, in);
  EXPECT_EQ(start.find("var L1;"), std::string::npos);  // results only
  EXPECT_LT(at(start, ".two{}"), at(start, ".two-start{}"));
  EXPECT_NE(start.find("var L2start;"), std::string::npos);
  EXPECT_NE(start.find(".beta{}"), std::string::npos);  // style in every page ...
  EXPECT_EQ(start.find("var L5;"), std::string::npos);  // ... script only in the results page
  EXPECT_NE(start.find("var settings;"), std::string::npos);
  for (const auto& p : {start, res}) {
    EXPECT_EQ(count(p, "</head>"), 1u);
    EXPECT_EQ(count(p, "</body>"), 1u);
  }

  // Without the slot-filling layer the slots are emptied, never shown as text.
  layers.erase(layers.begin() + 2);
  std::string bare = ov::compose_page(Page::results, ff.inputs(layers));
  EXPECT_EQ(bare.find("@@"), std::string::npos);
  // A page that has no base text is empty.
  EXPECT_EQ(ov::compose_page(Page::history, in), "");
}

TEST(PagesCompose, ScriptFilterDropsTipsOfSwitchedOffFeatures) {
  FakeFiles ff;
  ff.files["layers/genre/slownote.js"] = "function lmSlowNote(){}";
  ff.files["layers/genre/help.js"] =
      "tip('#bHealth','Health');\ntip('#bOrange','Orange');\ntip('.thm button','Look');\n"
      "tip('[data-t=\"mp4\"]','Videos');\ntip('#q','Search');";
  std::vector<ov::Layer> layers = {
      ov::Layer("genre", ov::ALL_PAGES).with_scripts({"slownote.js", "help.js"}).filtered(ov::drop_off_tips)};
  std::string def = ov::compose_page(Page::results, ff.inputs(layers, ov::features_for(nullptr)));
  EXPECT_LT(at(def, "function lmSlowNote"), at(def, "tip('#q'"));
  // Orange files are on by default; their tip shows once the orange-files page is served.
  EXPECT_EQ(def.find("tip('#bOrange'") != std::string::npos, ov::find_route(ov::Method::get, "/cleanup") != nullptr);
  for (const char* off : {"tip('#bHealth'", "tip('.thm button'", "Videos"}) EXPECT_EQ(def.find(off), std::string::npos) << off;

  std::string legacy = ov::compose_page(Page::results, ff.inputs(layers, ov::features_for("1")));
  for (const char* on : {"tip('#bHealth'", "Videos"}) EXPECT_NE(legacy.find(on), std::string::npos) << on;
}

// A route table that answers every route a control of the pages leads to.
std::vector<ov::RouteEntry> every_control_routed() {
  std::vector<ov::RouteEntry> t = {{ov::Method::get, "/"}, {ov::Method::get, "/file?i=", false, true}};
  for (const auto& c : ov::routed_controls()) t.push_back({c.method, c.path});
  return t;
}

// The block's two globals: LM_FEATURES and LM_ROUTES.
std::pair<nlohmann::json, nlohmann::json> block_globals(const std::string& b) {
  const std::string feat = "<script>var LM_FEATURES=", routes = ";var LM_ROUTES=";
  EXPECT_EQ(b.rfind(feat, 0), 0u) << b;
  auto mid = b.find(routes), end = b.find(";</script>");
  if (mid == std::string::npos || end == std::string::npos) return {};
  return {nlohmann::json::parse(b.substr(feat.size(), mid - feat.size())),
          nlohmann::json::parse(b.substr(mid + routes.size(), end - mid - routes.size()))};
}

TEST(PagesFeatures, HeadBlockFollowsTheSwitches) {
  ov::Features no_orange;
  no_orange.show_orange_files = false;
  struct Case {
    const char* what;
    ov::Features f;
    std::string rule;
  } cases[] = {
      {"defaults", ov::features_for(nullptr), "#bHealth,#bWatch,.navf .thl,.navf .thm{display:none!important}"},
      {"LM_LEGACY_UI=1", ov::features_for("1"), ""},
      {"LM_LEGACY_UI=0", ov::features_for("0"), "#bHealth,#bWatch,.navf .thl,.navf .thm{display:none!important}"},
      {"orange off", no_orange,
       "#bHealth,#bWatch,#bOrange,a[href=\"/cleanup\"],.navf .thl,.navf .thm{display:none!important}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string b = ov::feature_block(c.f, every_control_routed());
    EXPECT_NE(b.find("<style id=\"lmFeat\">" + c.rule + "</style>"), std::string::npos) << b;
    EXPECT_EQ(block_globals(b).first, ov::to_json(c.f));
  }
  auto def = nlohmann::json::parse(ov::to_json(ov::features_for(nullptr)).dump());
  EXPECT_EQ(def, nlohmann::json::parse(R"({"theme":false,"watch":false,"health":false,"orange":true,"video":false,
                                           "history_in_undo":true,"v2":true})"));
  EXPECT_EQ(ov::to_json(ov::features_for("1"))["history_in_undo"], false);
}

TEST(PagesFeatures, ControlsOfMissingRoutesAreHidden) {
  using ov::Method;
  auto legacy = ov::features_for("1");  // every feature on: only the routes decide
  struct Case {
    const char* what;
    std::vector<ov::RouteEntry> routes;
    std::string rule;
  } cases[] = {
      {"every route", every_control_routed(), ""},
      {"no route", {}, "#bOrg,#bShare,#bOrange,a[href=\"/cleanup\"],#bSer,.navf .thl,.navf .thm{display:none!important}"},
      // A route of the same path with the other method does not count; the orange page does.
      {"some routes",
       {{Method::get, "/organize/preview"}, {Method::get, "/cleanup"}, {Method::post, "/card"}, {Method::post, "/settings"}},
       "#bOrg,#bSer{display:none!important}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string b = ov::feature_block(legacy, c.routes);
    EXPECT_NE(b.find("<style id=\"lmFeat\">" + c.rule + "</style>"), std::string::npos) << b;
  }
  // A composed page takes the routes of its inputs.
  FakeFiles ff;
  auto in = ff.inputs({}, legacy);
  in.routes = {};
  EXPECT_NE(ov::compose_page(Page::results, in).find("#bOrg,#bShare"), std::string::npos);
  in.routes = every_control_routed();
  EXPECT_EQ(ov::compose_page(Page::results, in).find("#bOrg"), std::string::npos);

  // A control hidden both by its switch and by its route is named once.
  ov::Features no_orange = legacy;
  no_orange.show_orange_files = false;
  std::string b = ov::feature_block(no_orange, {});
  EXPECT_EQ(count(b, "#bOrange"), 1u) << b;

  // LM_ROUTES lists the table for the pages: method, path, "*" for a prefix route.
  auto routes = block_globals(ov::feature_block(legacy, {{Method::get, "/"}, {Method::post, "/rows", true},
                                                         {Method::get, "/file?i=", false, true}})).second;
  EXPECT_EQ(routes, nlohmann::json::parse(R"(["GET /", "POST /rows", "GET /file?i=*"])"));
  // The real table's block lists every route the server answers.
  auto real = block_globals(ov::feature_block(legacy)).second;
  EXPECT_EQ(real.size(), ov::route_table().size());
  EXPECT_NE(std::find(real.begin(), real.end(), "POST /rows"), real.end());
}

TEST(PagesFeatures, RouteServedMatchesLikeTheRouter) {
  using ov::Method;
  std::vector<ov::RouteEntry> t = {{Method::get, "/data"}, {Method::get, "/file?i=", false, true}, {Method::post, "/rows"}};
  struct Case {
    Method m;
    const char* target;
    bool served;
  } cases[] = {
      {Method::get, "/data", true},       {Method::get, "/data?full=1", false}, {Method::post, "/data", false},
      {Method::get, "/file?i=", true},    {Method::get, "/file?i=12", true},    {Method::get, "/file?", false},
      {Method::post, "/rows", true},      {Method::get, "/rows", false},        {Method::post, "/rows/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ov::route_served(t, c.m, c.target), c.served) << c.target;
}

TEST(PagesFeatures, TipsOfUnroutedControlsAreDropped) {
  std::string script = "tip('#bOrg','Organize');\ntip('#bShare','Share');\ntip('#bFix','Fix');\ntip('#bSer','Crate');\n"
                       "tip('.thm button','Look');\ntip('#q','Search');\n";
  auto legacy = ov::features_for("1");
  EXPECT_EQ(ov::drop_off_tips_for(script, legacy, every_control_routed()), script);
  EXPECT_EQ(ov::drop_off_tips_for(script, legacy, {}), "tip('#q','Search');\n");
  // The filter the layers use reads the server's own table.
  std::string real = ov::drop_off_tips(script, legacy);
  EXPECT_EQ(real.find("'#bOrg'") != std::string::npos, ov::find_route(ov::Method::post, "/organize/preview") != nullptr);
  EXPECT_EQ(real.find("'#bFix'") != std::string::npos, ov::find_route(ov::Method::get, "/cleanup") != nullptr);
}

TEST(PagesInsert, LayerGoesBeforeTheFirstBodyEnd) {
  // A page whose script mentions "</body>" in a string still gets the layer at the first one.
  std::string html = "<head></head><body><p>x</p></body><!-- </body> -->";
  std::string out = ov::insert_layer(html, ".ux{}", "var ux;");
  EXPECT_EQ(out, "<head></head><body><p>x</p><style>\n.ux{}\n</style>\n<script>\nvar ux;\n</script>\n</body><!-- </body> -->");
  EXPECT_EQ(ov::insert_layer(html, "", ""), html);
  EXPECT_EQ(ov::insert_layer("<p>no body end</p>", ".ux{}", "var ux;"), "<p>no body end</p>");
  EXPECT_EQ(ov::insert_layer(html, "", "var ux;").find("<style>"), std::string::npos);
  // Head fragments: before the first </head>, or at the very start without one.
  EXPECT_EQ(ov::insert_head("<head><title>t</title></head><body></body>", "<x>"), "<head><title>t</title><x></head><body></body>");
  EXPECT_EQ(ov::insert_head("<body></body>", "<x>"), "<x><body></body>");
}

// The real pages, composed from the compiled-in resources.
TEST(PagesReal, ComposedPagesAreWholeAndCarryTheirControls) {
  struct Case {
    const char* what;
    const std::string& page;
    std::vector<std::string> ids;
  } cases[] = {
      {"start", ov::start_page(),
       {"upd", "form", "drop", "path", "choose", "picks", "scan", "msg", "prog", "pleft", "pbar", "pfill", "ptxt", "ppct",
        "pph", "pdir"}},
      {"results", ov::results_page(),
       {"upd", "crumb", "bOrg", "bShare", "serDet", "serPill", "bOrange", "bHist", "bUndo", "bUndoAll", "nav", "navT",
        "navC", "topdock", "stats", "dockT", "q", "b1", "b2", "bchips", "bseg", "trf", "trA", "trB", "trD", "actions",
        "all", "selc", "bMove", "bTrash", "bDel", "bSer", "wrap", "tbl", "empty", "zipsP", "player"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& p = c.page;
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(count(p, "</head>"), 1u);
    EXPECT_EQ(count(p, "</body>"), 1u);
    for (const char* left : {"@@", "/*BASE*/", "/*CHROME*/", "/*@INCLUDE"}) EXPECT_EQ(p.find(left), std::string::npos) << left;
    EXPECT_NE(p.find(std::string("<title>") + ov::APP_NAME + " BETA</title>"), std::string::npos);
    EXPECT_NE(p.find("--ac:#f5a524"), std::string::npos);          // the shared stylesheet
    EXPECT_NE(p.find("getElementById('upd')"), std::string::npos);  // the chrome script
    // The feature block is the last thing in the head.
    auto feat = p.find("<style id=\"lmFeat\">");
    ASSERT_NE(feat, std::string::npos);
    EXPECT_EQ(p.find("</head>"), p.find("</style>", feat) + 9);
    for (const auto& id : c.ids) EXPECT_EQ(count(p, "id=\"" + id + "\""), 1u) << id;

    // At send time the common layer's script becomes the last script of the page.
    std::string sent = ov::insert_common_layer(p);
    EXPECT_EQ(count(sent, "</body>"), 1u);
    auto last = sent.rfind("<script>");
    EXPECT_NE(sent.find("Cancel scan", last), std::string::npos);
    EXPECT_GT(last, sent.find("getElementById('upd')"));
  }
}

// Every resource on disk is compiled in byte for byte, and none can end its element early.
TEST(PagesResources, CompiledInAsOnDisk) {
  namespace fs = std::filesystem;
  fs::path web = fs::path(ORVANTA_SOURCE_DIR) / "web";
  int seen = 0;
  for (const auto& e : fs::recursive_directory_iterator(web)) {
    auto ext = e.path().extension().string();
    if (ext != ".html" && ext != ".css" && ext != ".js") continue;
    std::string name = fs::relative(e.path(), web).generic_string();
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream disk;
    disk << f.rdbuf();
    EXPECT_EQ(ov::web_file(name), disk.str()) << name << ": rebuild after changing web/";
    if (ext == ".js") {
      EXPECT_EQ(disk.str().find("</script"), std::string::npos) << name;
    }
    if (ext == ".css") {
      EXPECT_EQ(disk.str().find("</style"), std::string::npos) << name;
    }
    ++seen;
  }
  EXPECT_GT(seen, 0);
  EXPECT_TRUE(ov::web_file("no/such/file.js").empty());
}


// The real tip table of Help Mode: one entry per line, so switched-off features and
// controls of routes still to come lose exactly their own lines.
TEST(PagesHelpTips, SwitchesDropTheirOwnEntries) {
  std::string script(ov::web_file("layers/genre/help.js"));
  auto entries = [](const std::string& s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("  ['", 0) == 0) v.push_back(line);
    return v;
  };
  ASSERT_EQ(entries(script).size(), 76u);
  auto routed = every_control_routed();
  auto def = entries(ov::drop_off_tips_for(script, ov::features_for(nullptr), routed));
  EXPECT_EQ(def.size(), 72u);
  for (const char* gone : {"'.thm button'", "'#bWatch'", "'#bHealth'", "[data-t=\"mp4\"]"})
    for (const auto& line : def) EXPECT_EQ(line.find(gone), std::string::npos) << line;
  EXPECT_EQ(entries(ov::drop_off_tips_for(script, ov::features_for("1"), routed)).size(), 76u);
  // A control whose route is not served loses its tip with it.
  std::vector<ov::RouteEntry> no_cards;
  for (const auto& r : routed)
    if (r.path != "/card") no_cards.push_back(r);
  auto without = entries(ov::drop_off_tips_for(script, ov::features_for(nullptr), no_cards));
  EXPECT_EQ(without.size(), 71u);
  for (const auto& line : without) EXPECT_EQ(line.find("'#bShare'"), std::string::npos);

  // The results page's markup is what the row, category, header and play tips point at.
  std::string page(ov::web_file("pages/results.js"));
  for (const char* mark : {"<tr data-r=", "class=\"pb\"", "class=\"nv"}) EXPECT_NE(page.find(mark), std::string::npos) << mark;
  EXPECT_NE(std::string(ov::web_file("pages/results.html")).find("<tbody id=\"tb\">"), std::string::npos);
  for (const char* sel : {"['#tb tr[data-r]'", "['.pb'", "['th[data-k]'", "['.nv[data-t=\"dupes\"]'"})
    EXPECT_NE(script.find(sel), std::string::npos) << sel;
}

// Every page carries the genre and help layer, and its tips leave out what is off.
TEST(PagesHelpTips, LayerInEveryComposedPage) {
  ov::PageInputs in;
  in.features = ov::features_for(nullptr);
  for (Page p : {Page::start, Page::results, Page::history}) {
    std::string html = ov::compose_page(p, in);
    EXPECT_NE(html.find("function lmSlowNote"), std::string::npos) << ov::page_name(p);
    EXPECT_LT(at(html, "function lmSlowNote"), at(html, "var lmTips"));
    EXPECT_LT(at(html, "var lmTips"), at(html, "function genreDeck"));
    EXPECT_EQ(html.find("'#bHealth'"), std::string::npos);
    EXPECT_EQ(html.find("@@APP@@"), std::string::npos);
  }
}

}  // namespace

// The beta texts are in the head of every page; the zip sorter panel and the teasers run
// only on the results page.
TEST(PagesBeta, HeadEverywhereScriptOnTheResultsPageOnly) {
  struct Case {
    const char* what;
    std::string page;
    bool panel;
  } cases[] = {{"start", ov::start_page(), false},
               {"results", ov::results_page(), true},
               {"history", ov::history_page(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto head = c.page.substr(0, c.page.find("</head>"));
    EXPECT_NE(head.find("var LM_V1910"), std::string::npos);
    EXPECT_NE(head.find("Fake 320 is in beta. Check and clean one song at a time."), std::string::npos);
    EXPECT_EQ(c.page.find("'/zipsort/status'") != std::string::npos, c.panel);
    EXPECT_EQ(c.page.find("LM_V1910.app = true") != std::string::npos, c.panel);
  }
}

// The fake-320 guard wraps the results page's own selection and render functions, so it
// must come after them; it reads its texts from the settings script in the head and sits
// on no other page.
TEST(PagesBeta, FakeGuardWrapsTheResultsPageAfterItsFunctions) {
  const std::string& results = ov::results_page();
  size_t guard = at(results, "var lmF320OldUpd = upd;");
  EXPECT_GT(guard, at(results, "function upd()"));
  EXPECT_GT(guard, at(results, "function render()"));
  EXPECT_GT(guard, at(results, "$('mvGo').addEventListener"));
  EXPECT_LT(at(results, "f320_help: 'Beta: double-check before you remove.'"), at(results, "</head>"));
  EXPECT_NE(results.find("'#mvGo,#trGo,#dlGo'", guard), std::string::npos);
  EXPECT_NE(results.find("Remove this fake 320?", guard), std::string::npos);
  EXPECT_NE(results.find("Yes, remove it", guard), std::string::npos);
  const std::string* others[] = {&ov::start_page(), &ov::history_page(), &ov::orange_page()};
  for (const std::string* other : others) EXPECT_EQ(other->find("lmF320"), std::string::npos);
}
