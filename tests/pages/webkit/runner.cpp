// Runs page tests inside WebKitGTK, the engine that ships the packaged pages:
//
//   kv_pages_webkit TEST_FILE...
//
// Each test file names the runs it wants in lines "// run: PATH [bridge|script-only]": the page
// PATH of the asset origin is served as the program serves it (the compiled-in bytes under the
// "kvapp" scheme, registered as secure, each page with its Content-Security-Policy header), with
// the program's own command-bridge script ("bridge": and a script-message handler with reply
// behind it; "script-only": the script without a handler). harness.js and the test file are
// injected at document start; the tests run once the page has loaded and report each result
// through the script-message handler "kvtest". Every command the bridge receives is refused with
// "command NAME not allowed", as the program's gate refuses one it does not allow, except
// "kvtest_echo" (answers {cmd, args}) and "kvtest_received" (the calls received before it).
// Exit code 0 when every test of every run passed; a run that does not finish within 60 s fails.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/context.hpp"
#include "platform/gtk/bridge_script.hpp"
#include "src/config/config.hpp"

namespace {

constexpr const char* test_handler = "kvtest";
// Real input for a test: {type: "click", x, y} or {type: "key", name, shift}, answered once the
// events were handed to the view.
constexpr const char* input_handler = "kvinput";
constexpr guint run_timeout_ms = 60000;

struct Run {
  std::string file;
  std::string path;
  std::string mode;  // "", "bridge" or "script-only"
  // "// data: PATH" lines: JSON files (relative to the test file) the page sees as
  // window.__kvtest_data[their name without ".json"].
  std::vector<std::string> data;
};

struct State {
  kv::platform::Context context;
  std::string harness;
  std::vector<Run> runs;
  std::size_t current = 0;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GMainLoop* loop = nullptr;
  guint timeout = 0;
  int failed = 0;
  int passed = 0;
  nlohmann::json received = nlohmann::json::array();
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string take(char* text) {
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& state = *static_cast<State*>(data);
  const std::string path = webkit_uri_scheme_request_get_path(request);
  const kv::platform::Asset* asset = nullptr;
  for (const auto& candidate : state.context.assets) {
    if (candidate.path == (path.empty() || path == "/" ? "/index.html" : path)) asset = &candidate;
  }
  static const char missing[] = "Not Found";
  GInputStream* stream = asset != nullptr ? g_memory_input_stream_new_from_data(
                                                asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr)
                                          : g_memory_input_stream_new_from_data(missing, sizeof missing - 1, nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, asset != nullptr ? static_cast<gint64>(asset->bytes.size()) : 9);
  webkit_uri_scheme_response_set_status(response, asset != nullptr ? 200 : 404, asset != nullptr ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, asset != nullptr ? asset->mime_type.c_str() : "text/plain");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (asset != nullptr && asset->mime_type == "text/html") {
    const auto policy =
        kv::platform::csp_header(state.context.csp, state.context.csp_exempt, asset->inline_script_hashes);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void start_run(State& state);

void finish_run(State& state, bool completed) {
  if (state.timeout != 0) g_source_remove(state.timeout);
  state.timeout = 0;
  const Run& run = state.runs[state.current];
  if (!completed) {
    ++state.failed;
    std::printf("not ok - %s %s: did not finish within %u s\n", run.file.c_str(), run.path.c_str(),
                run_timeout_ms / 1000);
  }
  std::fflush(stdout);
  gtk_widget_destroy(state.window);
  state.window = nullptr;
  state.view = nullptr;
  ++state.current;
  if (state.current < state.runs.size()) {
    start_run(state);
  } else {
    g_main_loop_quit(state.loop);
  }
}

void on_test_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& state = *static_cast<State*>(data);
  if (state.view == nullptr) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  const auto message = nlohmann::json::parse(take(jsc_value_to_string(value)), nullptr, false);
  if (message.is_discarded() || !message.is_object()) return;
  const Run& run = state.runs[state.current];
  const std::string type = message.value("type", "");
  if (type == "result") {
    const bool ok = message.value("ok", false);
    const std::string name =
        run.file + " " + run.path + (run.mode.empty() ? "" : " [" + run.mode + "]") + ": " + message.value("name", "?");
    ok ? ++state.passed : ++state.failed;
    std::printf("%s - %s\n", ok ? "ok" : "not ok", name.c_str());
    if (!ok) std::printf("    %s\n", message.value("message", "").c_str());
  } else if (type == "done") {
    // Leave the handler before the view goes away.
    g_idle_add_once([](gpointer self) { finish_run(*static_cast<State*>(self), true); }, &state);
  }
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto& state = *static_cast<State*>(data);
  const auto payload = nlohmann::json::parse(take(jsc_value_to_json(message, 0)), nullptr, false);
  const std::string cmd = payload.is_object() && payload.contains("cmd") && payload["cmd"].is_string()
                              ? payload["cmd"].get<std::string>()
                              : std::string();
  JSCContext* js = jsc_value_get_context(message);
  auto answer = [&](const nlohmann::json& value) {
    JSCValue* reply_value = jsc_value_new_from_json(js, value.dump().c_str());
    webkit_script_message_reply_return_value(reply, reply_value);
    g_object_unref(reply_value);
  };
  if (cmd == "kvtest_received") {
    answer(state.received);
    state.received = nlohmann::json::array();
  } else if (cmd == "kvtest_echo") {
    answer(payload);
  } else {
    state.received.push_back(payload);
    webkit_script_message_reply_return_error_message(reply, ("command " + cmd + " not allowed").c_str());
  }
  return TRUE;
}

// A press and a release, as GDK would deliver them from the X server, to the view's window.
void send_input(State& state, const nlohmann::json& input) {
  GtkWidget* widget = GTK_WIDGET(state.view);
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  const bool click = input.value("type", "") == "click";
  guint keyval = 0;
  guint16 keycode = 0;
  if (!click) {
    keyval = gdk_keyval_from_name(input.value("name", "").c_str());
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gtk_widget_get_display(widget)), keyval, &keys,
                                          &count) &&
        count > 0) {
      keycode = static_cast<guint16>(keys[0].keycode);
    }
    g_free(keys);
    gtk_widget_grab_focus(widget);
  }
  const auto modifiers = static_cast<guint>(input.value("shift", false) ? GDK_SHIFT_MASK : 0) |
                         static_cast<guint>(input.value("alt", false) ? GDK_MOD1_MASK : 0);
  for (const bool press : {true, false}) {
    GdkEvent* event = gdk_event_new(click ? (press ? GDK_BUTTON_PRESS : GDK_BUTTON_RELEASE)
                                          : (press ? GDK_KEY_PRESS : GDK_KEY_RELEASE));
    if (click) {
      event->button.window = GDK_WINDOW(g_object_ref(window));
      event->button.send_event = TRUE;
      event->button.time = GDK_CURRENT_TIME;
      event->button.x = input.value("x", 0.0);
      event->button.y = input.value("y", 0.0);
      event->button.button = 1;
      event->button.state = press ? 0 : GDK_BUTTON1_MASK;
      gdk_event_set_device(event, gdk_seat_get_pointer(seat));
    } else {
      event->key.window = GDK_WINDOW(g_object_ref(window));
      event->key.send_event = TRUE;
      event->key.time = GDK_CURRENT_TIME;
      event->key.keyval = keyval;
      event->key.hardware_keycode = keycode;
      event->key.state = modifiers;
      gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
    }
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

gboolean on_input_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                          gpointer data) {
  auto& state = *static_cast<State*>(data);
  const auto input = nlohmann::json::parse(take(jsc_value_to_json(message, 0)), nullptr, false);
  if (state.view != nullptr && input.is_object()) send_input(state, input);
  JSCValue* done = jsc_value_new_boolean(jsc_value_get_context(message), TRUE);
  webkit_script_message_reply_return_value(reply, done);
  g_object_unref(done);
  return TRUE;
}

// A page leaving the asset origin is held there: the navigation is ignored and the page is told
// where it went through window.__kvtest_navigated(address).
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri.rfind("kvapp:", 0) == 0 || uri.rfind("about:", 0) == 0) return FALSE;
  webkit_policy_decision_ignore(decision);
  const std::string script =
      "window.__kvtest_navigated && window.__kvtest_navigated(" + nlohmann::json(uri).dump() + ")";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  return TRUE;
}

void start_run(State& state) {
  const Run& run = state.runs[state.current];
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, test_handler);
  g_signal_connect(content, "script-message-received::kvtest", G_CALLBACK(on_test_message), &state);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, input_handler, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::kvinput", G_CALLBACK(on_input_message), &state);
  if (run.mode == "bridge") {
    const std::string handler = kv::platform::gtk::bridge_handler_name;
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
    g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_bridge_message),
                     &state);
  }
  std::string source = "window.__KV_OS = 'linux';\nwindow.__kvtest_mode = " + nlohmann::json(run.mode).dump() +
                       ";\nwindow.__kvtest_console = " + nlohmann::json(kv::config::console_origin()).dump() + ";\n" +
                       state.harness + "\n";
  if (!run.mode.empty()) source = std::string(kv::platform::gtk::bridge_script()) + "\n" + source;
  source += "window.__kvtest_data = {};\n";
  for (const auto& path : run.data) {
    const auto file = std::filesystem::path(run.file).parent_path() / path;
    const auto parsed = nlohmann::json::parse(read_file(file), nullptr, false);
    source += "window.__kvtest_data[" + nlohmann::json(file.stem().string()).dump() +
              "] = " + (parsed.is_discarded() ? std::string("null") : parsed.dump()) + ";\n";
  }
  // The test file as a script of its own: one that does not parse leaves the harness running,
  // which then reports that no test was registered.
  for (const std::string& text : {source, read_file(run.file)}) {
    WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  static WebKitWebContext* web = nullptr;
  if (web == nullptr) {
    web = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(web, "kvapp", serve, &state, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, "kvapp");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kvapp");
  }
  state.view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_signal_connect(state.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  state.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(state.window), 1440, run.path.rfind("/titlebar.html", 0) == 0 ? 36 : 900);
  gtk_container_add(GTK_CONTAINER(state.window), GTK_WIDGET(state.view));
  gtk_widget_show_all(state.window);
  state.received = nlohmann::json::array();
  state.timeout = g_timeout_add(
      run_timeout_ms,
      [](gpointer self) -> gboolean {
        auto& running = *static_cast<State*>(self);
        running.timeout = 0;
        finish_run(running, false);
        return G_SOURCE_REMOVE;
      },
      &state);
  webkit_web_view_load_uri(state.view, (kv::platform::asset_origin() + run.path).c_str());
}

// "// run: PATH [MODE]" lines of a test file.
std::vector<Run> runs_of(const std::string& file) {
  std::vector<Run> runs;
  std::vector<std::string> data;
  std::istringstream lines(read_file(file));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("// data: ", 0) == 0) data.push_back(line.substr(9));
    if (line.rfind("// run: ", 0) != 0) continue;
    std::istringstream words(line.substr(8));
    Run run{file, "", "", {}};
    words >> run.path >> run.mode;
    runs.push_back(run);
  }
  for (auto& run : runs) run.data = data;
  return runs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s TEST_FILE...\n", argv[0]);
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  State state;
  state.context = kv::config::application_context();
  state.harness = read_file(KV_PAGES_WEBKIT_HARNESS);
  if (state.harness.empty()) {
    std::fprintf(stderr, "cannot read %s\n", KV_PAGES_WEBKIT_HARNESS);
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    auto runs = runs_of(argv[i]);
    if (runs.empty()) {
      std::fprintf(stderr, "%s names no run (\"// run: PATH [bridge|script-only]\")\n", argv[i]);
      return 2;
    }
    state.runs.insert(state.runs.end(), runs.begin(), runs.end());
  }
  state.loop = g_main_loop_new(nullptr, FALSE);
  start_run(state);
  g_main_loop_run(state.loop);
  std::printf("%d passed, %d failed\n", state.passed, state.failed);
  std::fflush(stdout);
  // The engine's threads run up to the end; its libraries' exit-time destructors are not run.
  std::_Exit(state.failed == 0 && state.passed > 0 ? 0 : 1);
}
