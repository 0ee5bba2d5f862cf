#include "desktop/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/app.h"
#include "platform/browser.h"
#include "platform/native.h"

namespace ov::desktop {

namespace {

constexpr const char* kTitle = "Orvanta BETA";
constexpr int kWidth = 1320, kHeight = 860;
constexpr int kMinWidth = 980, kMinHeight = 640;
constexpr const char* kBackground = "#0b0b0d";
// The page's own drop handler clears its "native path came" flag and then waits 200 ms for
// us; handing the path over a little after the drop lands inside that wait.
constexpr guint kDropDelayMs = 50;

// Runs at the start of every page load. A drop anywhere must not navigate the window to the
// dropped file; the real path comes from the GTK side, since WebKitGTK gives the page's
// dataTransfer no file-system paths.
constexpr const char* kDropGuard = R"JS(
(function () {
  document.addEventListener('dragover', function (e) { e.preventDefault(); }, false);
  document.addEventListener('drop', function (e) { e.preventDefault(); e.stopPropagation(); }, false);
})();
)JS";

struct PendingPick {
  std::promise<std::optional<std::string>> done;
  bool settled = false;
  GtkFileChooserNative* dialog = nullptr;
};

struct Window {
  std::string origin;  // "http://127.0.0.1:PORT", the pages' own origin
  GtkWidget* win = nullptr;
  WebKitWebView* view = nullptr;
  // WebKit fetches a drag's data while it moves over the view, before the drop: the path
  // offered by the drag in progress waits here for its drop.
  GdkDragContext* drag = nullptr;  // compared only, never used
  std::optional<std::string> drag_path;
  bool dropped_without_path = false;
  std::set<std::shared_ptr<PendingPick>> picks;  // open dialogs (main thread only)
  std::string test_report;  // file the loaded page's facts are appended to (test runs only)
};

// The one window; touched on the main thread only.
Window* g_window = nullptr;
// Read by request threads that wait for a dialog: once the window is gone no dialog answers.
std::atomic<bool> g_closed{false};

void settle_pick(const std::shared_ptr<PendingPick>& pp, std::optional<std::string> chosen) {
  if (pp->settled) return;
  pp->settled = true;
  pp->done.set_value(std::move(chosen));
  if (g_window) g_window->picks.erase(pp);
  if (GtkFileChooserNative* d = pp->dialog) {
    pp->dialog = nullptr;
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(d));
    // Not inside its own signal emission: drop the dialog once the loop is idle again.
    g_idle_add(
        +[](gpointer p) -> gboolean {
          g_object_unref(p);
          return G_SOURCE_REMOVE;
        },
        d);
  }
}

void on_pick_response(GtkNativeDialog* d, gint response, gpointer data) {
  auto pp = *static_cast<std::shared_ptr<PendingPick>*>(data);
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    // The file system's bytes, whatever their encoding.
    if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
      chosen = f;
      g_free(f);
    }
  }
  settle_pick(pp, std::move(chosen));
}

gboolean show_pick(gpointer data) {
  std::unique_ptr<std::shared_ptr<PendingPick>> hold(static_cast<std::shared_ptr<PendingPick>*>(data));
  auto pp = *hold;
  Window* w = g_window;
  if (!w || !w->win || g_closed) {
    settle_pick(pp, std::nullopt);
    return G_SOURCE_REMOVE;
  }
  GtkFileChooserNative* d = gtk_file_chooser_native_new("Pick the folder to scan", GTK_WINDOW(w->win),
                                                        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
  // Start at home rather than GTK's (usually empty) recent files.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), home_dir().c_str());
  pp->dialog = d;
  w->picks.insert(pp);
  g_signal_connect_data(d, "response", G_CALLBACK(on_pick_response), new std::shared_ptr<PendingPick>(pp),
                        +[](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<PendingPick>*>(p); },
                        GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  return G_SOURCE_REMOVE;
}

// NATIVE's pick: runs on a request thread; the dialog itself lives on the GTK main thread.
std::optional<std::string> pick_on_main_thread() {
  if (g_closed) return std::nullopt;
  auto pp = std::make_shared<PendingPick>();
  auto fut = pp->done.get_future();
  g_main_context_invoke(nullptr, show_pick, new std::shared_ptr<PendingPick>(pp));
  // A window closed while the request waited never answers: give up as if cancelled.
  while (fut.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (g_closed) return std::nullopt;
  }
  return fut.get();
}

void report_page(WebKitWebView* view, const char* event);

void deliver_drop(const std::string& path) {
  auto* script = new std::string(native_drop_script(path));
  g_timeout_add(
      kDropDelayMs,
      +[](gpointer p) -> gboolean {
        std::unique_ptr<std::string> s(static_cast<std::string*>(p));
        if (!g_window || !g_window->view) return G_SOURCE_REMOVE;
        webkit_web_view_evaluate_javascript(g_window->view, s->c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
        if (!g_window->test_report.empty())  // after the page's own 200 ms wait
          g_timeout_add(400, +[](gpointer) -> gboolean {
            if (g_window && g_window->view) report_page(g_window->view, "drop");
            return G_SOURCE_REMOVE;
          }, nullptr);
        return G_SOURCE_REMOVE;
      },
      script);
}

void on_drag_data_received(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer ud) {
  auto* w = static_cast<Window*>(ud);
  if (!data || gtk_selection_data_get_length(data) < 0) return;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return;
  std::vector<std::string> list;
  for (gchar** u = uris; *u; ++u) list.emplace_back(*u);
  g_strfreev(uris);
  auto path = first_dropped_path(list);
  if (!path) return;
  if (ctx != w->drag) {
    w->drag = ctx;
    w->dropped_without_path = false;
  }
  w->drag_path = path;
  if (w->dropped_without_path) {  // the data came only after the drop
    w->dropped_without_path = false;
    w->drag = nullptr;
    w->drag_path.reset();
    deliver_drop(*path);
  }
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* ctx, gint, gint, guint, gpointer ud) {
  auto* w = static_cast<Window*>(ud);
  if (ctx == w->drag && w->drag_path) {
    deliver_drop(*w->drag_path);
    w->drag = nullptr;
    w->drag_path.reset();
  } else {
    w->drag = ctx;
    w->drag_path.reset();
    w->dropped_without_path = true;
  }
  return FALSE;  // WebKit still delivers the drop to the page
}

// Our pages stay in the window; a file:// load (an unhandled drop) never happens, and
// links to other sites open in the default browser.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer ud) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* w = static_cast<Window*>(ud);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string u = uri ? uri : "";
  bool ours = u.rfind(w->origin + "/", 0) == 0 || u == w->origin || u == "about:blank";
  if (ours && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  webkit_policy_decision_ignore(decision);
  if (u.rfind("http://", 0) == 0 || u.rfind("https://", 0) == 0) std::thread([u] { open_in_browser(u); }).detach();
  return TRUE;
}

void on_report_result(GObject* src, GAsyncResult* res, gpointer) {
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
  std::string line;
  if (v) {
    gchar* s = jsc_value_to_string(v);
    line = s ? s : "";
    g_free(s);
    g_object_unref(v);
  } else {
    line = nlohmann::json({{"error", err ? err->message : "no result"}}).dump();
    if (err) g_error_free(err);
  }
  if (g_window && !g_window->test_report.empty()) {
    std::ofstream out(g_window->test_report, std::ios::app);
    out << line << "\n";
  }
}

// Test runs only: what the page shows after a load or a drop, one JSON line per event.
// `stored` is what an earlier run left in local storage, which then marks this run.
void report_page(WebKitWebView* view, const char* event) {
  std::string js = std::string("JSON.stringify({event: '") + event +
                   "', title: document.title, url: location.href, nativeDrop: typeof nativeDrop, "
                   "path: (document.getElementById('path') || {}).value, "
                   "msg: (document.getElementById('msg') || {}).textContent, "
                   "stored: (function () { var v = localStorage.getItem('ovDesktopTest'); "
                   "localStorage.setItem('ovDesktopTest', 'seen'); return v; })()})";
  webkit_web_view_evaluate_javascript(view, js.c_str(), -1, nullptr, nullptr, nullptr, on_report_result, nullptr);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer ud) {
  auto* w = static_cast<Window*>(ud);
  if (event == WEBKIT_LOAD_FINISHED && !w->test_report.empty()) report_page(view, "load");
}

gboolean on_close_signal(gpointer ud) {
  auto* w = static_cast<Window*>(ud);
  // An open folder dialog holds a modal grab that would swallow the close: cancel it first.
  auto open = w->picks;
  for (const auto& pp : open) settle_pick(pp, std::nullopt);
  // Then the same road as the close button: delete-event, then destroy.
  if (w->win) gtk_window_close(GTK_WINDOW(w->win));
  return G_SOURCE_CONTINUE;
}

void on_destroy(GtkWidget*, gpointer ud) {
  auto* w = static_cast<Window*>(ud);
  g_closed = true;
  NATIVE.set_pick(nullptr);
  auto open = w->picks;
  for (const auto& pp : open) settle_pick(pp, std::nullopt);
  w->win = nullptr;
  w->view = nullptr;
  gtk_main_quit();
}

std::string origin_of(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  auto slash = url.find('/', scheme + 3);
  return slash == std::string::npos ? url : url.substr(0, slash);
}

}  // namespace

std::optional<std::string> first_dropped_path(const std::vector<std::string>& uris) {
  for (const auto& u : uris) {
    if (u.empty() || u[0] == '#') continue;  // uri-list comments
    if (g_ascii_strncasecmp(u.c_str(), "file:", 5) != 0) continue;
    GError* err = nullptr;
    gchar* host = nullptr;
    gchar* p = g_filename_from_uri(u.c_str(), &host, &err);
    if (err) g_error_free(err);
    // A file on another machine has no path here.
    bool local = !host || !*host || g_ascii_strcasecmp(host, "localhost") == 0;
    g_free(host);
    if (!p) continue;
    std::string path = p;
    g_free(p);
    if (local) return path;
  }
  return std::nullopt;
}

std::string native_drop_script(const std::string& path) {
  // ASCII-only JSON: the script text stays valid whatever the name holds; bytes that are not
  // UTF-8 cannot travel in a page string and show as replacement characters.
  std::string lit = nlohmann::json(path).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  return "if (typeof nativeDrop === 'function') nativeDrop(" + lit + ");";
}

bool run_window(const std::string& url) {
  const char* x = std::getenv("DISPLAY");
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  if (!(x && *x) && !(wl && *wl)) return false;
  if (!gtk_init_check(nullptr, nullptr)) return false;

  static Window w;
  g_window = &w;
  w.origin = origin_of(url);
  if (const char* r = std::getenv("OV_DESKTOP_TEST_REPORT")) {
    w.test_report = r;
    // The URL the window opens carries the server's secret, which a test needs to talk to the
    // server beside the window; only a test run names this file.
    std::ofstream(w.test_report, std::ios::app) << nlohmann::json({{"event", "open"}, {"url", url}}).dump() << "\n";
  }

  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = std::string("window { background-color: ") + kBackground + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  w.win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.win), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(w.win), kWidth, kHeight);
  GdkGeometry geo{};
  geo.min_width = kMinWidth;
  geo.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(w.win), nullptr, &geo, GDK_HINT_MIN_SIZE);

  // Persistent storage under the settings folder, so the pages' local storage survives restarts.
  std::string base = (app_home() / "webview").string();
  std::string data_dir = base + "/data", cache_dir = base + "/cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                   "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The pages come from this very process: a cache would only risk stale pages after an update.
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string hook_error;
  if (WebKitUserScript* guard = webkit_user_script_new(kDropGuard, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)) {
    webkit_user_content_manager_add_script(content, guard);
    webkit_user_script_unref(guard);
  } else {
    hook_error = "the page script could not be made";
  }

  w.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", content, nullptr));
  g_object_unref(ctx);
  g_object_unref(content);
  GdkRGBA bg;
  gdk_rgba_parse(&bg, kBackground);
  webkit_web_view_set_background_color(w.view, &bg);

  if (hook_error.empty()) {
    gulong a = g_signal_connect(w.view, "drag-data-received", G_CALLBACK(on_drag_data_received), &w);
    gulong b = g_signal_connect(w.view, "drag-drop", G_CALLBACK(on_drag_drop), &w);
    if (!a || !b) hook_error = "the window's drop signals are missing";
  }
  if (!hook_error.empty()) std::fprintf(stderr, "drag-drop hook unavailable: %s\n", hook_error.c_str());

  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
  g_signal_connect(w.win, "destroy", G_CALLBACK(on_destroy), &w);
  // A logout or kill asks politely: close the window like its close button does.
  g_unix_signal_add(SIGTERM, on_close_signal, &w);
  g_unix_signal_add(SIGINT, on_close_signal, &w);

  gtk_container_add(GTK_CONTAINER(w.win), GTK_WIDGET(w.view));
  webkit_web_view_load_uri(w.view, url.c_str());
  NATIVE.set_pick(pick_on_main_thread);
  gtk_widget_show_all(w.win);
  gtk_window_present(GTK_WINDOW(w.win));
  gtk_main();
  g_window = nullptr;
  return true;
}

}  // namespace ov::desktop

// The module's entry, looked up by name when the program opens its window.
extern "C" __attribute__((visibility("default"))) bool ov_desktop_run_window(const char* url) {
  return ov::desktop::run_window(url);
}
