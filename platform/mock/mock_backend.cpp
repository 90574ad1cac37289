/*
 * Plays the desktop and its web engine in memory, so code above the platform layer can be driven
 * without a real screen. Calls that reach the backend change plain records of windows, webviews,
 * menus and dialogs and mostly add a line to one call log; raise_, press_, click_ and answer_
 * methods then act as the user or the engine and call the stored handlers. Posted and spawned work
 * waits in queues until the test or run() drains it, and time moves by advance(). The mutex covers
 * the log, queues, clock, notifications and scripted answers, while windows and webviews are
 * reached without it.
 */
#include "platform/mock/mock_backend.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

namespace kv::platform::mock {
namespace {

// Fills each "{}" of `pattern` with the next value, booleans as true/false.
void fill(std::ostringstream& out, std::string_view pattern) { out << pattern; }
// Each step writes the text up to the first "{}", then the value, and recurses on the rest of the
// pattern with the remaining values. A value that itself contains "{}" is not scanned again,
// because only the pattern's remainder is passed on.
template <class First, class... Rest>
void fill(std::ostringstream& out, std::string_view pattern, const First& first, const Rest&... rest) {
  const auto at = pattern.find("{}");
  // More values than placeholders: the surplus is dropped. With too few values the plain overload
  // prints the rest of the pattern, its "{}" included.
  if (at == std::string_view::npos) {
    out << pattern;
    return;
  }
  out << pattern.substr(0, at) << first;
  fill(out, pattern.substr(at + 2), rest...);
}
// Builds most of the log lines that carry numbers or booleans. Tests compare those lines as whole
// strings, so changing a pattern changes what was_called() must be given.
template <class... Values>
std::string fmt(std::string_view pattern, const Values&... values) {
  std::ostringstream out;
  // The flag stays on the stream for all the values that follow, so a visible window logs
  // "visible=true" and not "visible=1".
  out << std::boolalpha;
  fill(out, pattern, values...);
  return out.str();
}

std::string lower(std::string text) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Compares parsed keys and not the text, so "Ctrl+r" matches "Ctrl+R". Text that does not parse
// matches nothing, not even an identical string.
bool same_keys(const std::string& a, const std::string& b) {
  auto x = parse_accelerator(a);
  auto y = parse_accelerator(b);
  if (!x || !y) return false;
  return x->ctrl == y->ctrl && x->alt == y->alt && x->shift == y->shift && x->super == y->super &&
         lower(x->key) == lower(y->key);
}

std::uint32_t to_physical(double logical, double scale) {
  return static_cast<std::uint32_t>(std::lround(std::max(0.0, logical * scale)));
}

std::string rect_text(LogicalRect r) {
  return fmt("{},{} {}x{}", r.position.x, r.position.y, r.size.width, r.size.height);
}

}  // namespace

// The engine object with_engine() hands to its closure. It keeps the webview's label and not a
// pointer, so every call looks the webview up again and reports not_found once the webview has
// gone.
class MockBackend::MockEngine : public Engine {
 public:
  MockEngine(MockBackend& backend, std::string label) : backend_(backend), label_(std::move(label)) {}

  Result<std::string> user_agent() override {
    auto view = checked("user_agent");
    if (!view) return std::unexpected(view.error());
    return (*view)->user_agent;
  }
  // The log line is written only after checked() has passed, so a scripted failure or a missing
  // webview leaves neither a line nor a changed value.
  Result<> set_user_agent(const std::string& user_agent) override {
    auto view = checked("set_user_agent");
    if (!view) return std::unexpected(view.error());
    backend_.record("set_user_agent " + label_ + " " + user_agent);
    (*view)->user_agent = user_agent;
    return {};
  }
  Result<> set_browser_keys_enabled(bool enabled) override {
    auto view = checked("set_browser_keys_enabled");
    if (!view) return std::unexpected(view.error());
    backend_.record(fmt("set_browser_keys_enabled {} {}", label_, enabled));
    (*view)->browser_keys_enabled = enabled;
    return {};
  }
  Result<std::string> source() override {
    auto view = checked("source");
    if (!view) return std::unexpected(view.error());
    return (*view)->url;
  }
  // Keeps one handler per webview: a second registration replaces the first.
  // raise_navigation_completed() is what calls it later; the handlers for process failures and
  // zoom changes are paired with their raise_ methods in the same way.
  Result<> on_navigation_completed(std::function<void(const NavigationCompleted&)> handler) override {
    auto view = checked("on_navigation_completed");
    if (!view) return std::unexpected(view.error());
    (*view)->on_navigation_completed = std::move(handler);
    return {};
  }
  Result<> on_process_failed(std::function<void(const ProcessFailed&)> handler) override {
    auto view = checked("on_process_failed");
    if (!view) return std::unexpected(view.error());
    (*view)->on_process_failed = std::move(handler);
    return {};
  }
  Result<> on_zoom_changed(std::function<void(double factor)> handler) override {
    auto view = checked("on_zoom_changed");
    if (!view) return std::unexpected(view.error());
    (*view)->on_zoom_changed = std::move(handler);
    return {};
  }

 private:
  // The common entry of all engine calls: a scripted failure comes first, then the lookup. The
  // failure is keyed by the bare call name, so fail_next("source") hits the next source() call on
  // whichever webview it is made.
  Result<Webview*> checked(const std::string& call) {
    if (auto ok = backend_.check(call); !ok) return std::unexpected(ok.error());
    return backend_.webview(label_);
  }

  // A reference, not owned: the backend has to outlive the engine object.
  MockBackend& backend_;
  std::string label_;
};

// The clock starts an hour past its epoch, so code that subtracts a shorter interval from now()
// still gets a time after the epoch.
MockBackend::MockBackend() : clock_(MonoTime{} + std::chrono::hours(1)) {}
MockBackend::~MockBackend() = default;

// ---- call log, failures, clock, queues ----

void MockBackend::record(std::string line) {
  // Takes the lock itself, so callers that also need mutex_ call record() before they lock.
  std::lock_guard lock(mutex_);
  calls.push_back(std::move(line));
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on
// recording.
std::vector<std::string> MockBackend::call_log() const {
  std::lock_guard lock(mutex_);
  return calls;
}

// Matches whole lines only: "show main" is not found by asking for "show".
bool MockBackend::was_called(const std::string& line) const {
  std::lock_guard lock(mutex_);
  return std::ranges::find(calls, line) != calls.end();
}

void MockBackend::fail_next(const std::string& call) { fail_next_with(call, Errc::failed); }

// Failures queue up per call name, each used once. Two fail_next("show") make the next two show()
// calls fail, and the third works again.
void MockBackend::fail_next_with(const std::string& call, Errc code) {
  std::lock_guard lock(mutex_);
  failures_[call].push_back(code);
}

// Uses up the oldest scripted failure for this call name, or succeeds when there is none. Methods
// that support scripted failures call it before changing anything, so a failed call leaves the
// state as it was.
Result<> MockBackend::check(const std::string& call) {
  std::lock_guard lock(mutex_);
  auto it = failures_.find(call);
  if (it == failures_.end()) return {};
  const Errc code = it->second.front();
  it->second.pop_front();
  // An emptied queue is removed at once, which is why an entry that is found always has a front
  // element to read.
  if (it->second.empty()) failures_.erase(it);
  return fail(code, "mock: " + call + " failed");
}

// Moves the clock and hands over the tasks that have fallen due, earliest first. They are only
// placed in the posted queue; run_next_posted() has to run them. A task posted for 50 ms is moved
// by advance(50ms), since a due time equal to the clock counts as reached.
void MockBackend::advance(std::chrono::milliseconds by) {
  std::lock_guard lock(mutex_);
  clock_ += by;
  while (!delayed_.empty() && delayed_.begin()->first <= clock_) {
    posted_.push_back(std::move(delayed_.begin()->second));
    delayed_.erase(delayed_.begin());
  }
}

// The due time is fixed from the clock at this moment. Even a delay of zero waits for the next
// advance(), because nothing else looks at the delayed tasks.
void MockBackend::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  std::lock_guard lock(mutex_);
  delayed_.emplace(clock_ + delay, std::move(task));
}

MonoTime MockBackend::now() {
  std::lock_guard lock(mutex_);
  return clock_;
}

// Runs one task on the calling thread. True means a task was taken from the queue, even if it was
// an empty function.
bool MockBackend::run_next_posted() {
  std::function<void()> task;
  {
    std::lock_guard lock(mutex_);
    if (posted_.empty()) return false;
    task = std::move(posted_.front());
    posted_.pop_front();
  }
  // Called after the lock is released, because a task may itself post, record or read the clock,
  // and each of those takes the same mutex.
  if (task) task();
  return true;
}

// Tasks posted by a running task are run and counted too, so this returns only when the queue is
// empty. A task that posts itself again each time would keep it going for ever.
std::size_t MockBackend::run_posted() {
  std::size_t count = 0;
  while (run_next_posted()) ++count;
  return count;
}

// Counts only what is ready to run; tasks from post_after() are left out until advance() moves
// them over.
std::size_t MockBackend::posted_count() const {
  std::lock_guard lock(mutex_);
  return posted_.size();
}

// Stands in for the worker threads: spawned tasks run one after another on the caller's thread,
// and those they spawn in turn run in the same call. As with posted tasks, the lock is dropped
// before each one.
std::size_t MockBackend::run_spawned() {
  std::size_t count = 0;
  while (true) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (spawned_.empty()) return count;
      task = std::move(spawned_.front());
      spawned_.pop_front();
    }
    if (task) task();
    ++count;
  }
}

std::size_t MockBackend::spawned_count() const {
  std::lock_guard lock(mutex_);
  return spawned_.size();
}

std::optional<int> MockBackend::exit_requested() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

void MockBackend::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(task));
}

// Nothing runs here. The task waits until run_spawned(), so a test can look at the state between
// starting background work and its end.
void MockBackend::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  spawned_.push_back(std::move(task));
}

void MockBackend::request_exit(int code) {
  // Recorded before the lock below is taken, as record() locks the same mutex. A later request
  // replaces the code of an earlier one.
  record(fmt("request_exit {}", code));
  std::lock_guard lock(mutex_);
  exit_code_ = code;
}

Result<> MockBackend::start(const Context& context, BackendCallbacks backend_callbacks) {
  // A scripted failure returns before the context and callbacks are kept, so the backend still
  // counts as not started and raise_page_command() refuses commands.
  if (auto ok = check("start"); !ok) return ok;
  started_with = context;
  callbacks = std::move(backend_callbacks);
  return {};
}

// The main loop: on_ready first, then posted tasks until an exit is asked for or nothing is left
// to do. Unlike a real loop it does not wait; with an empty queue and no idle work it returns
// idle_exit.
int MockBackend::run(std::function<void()> on_ready) {
  if (on_ready) on_ready();
  // Checked before each task, so tasks still queued when the exit was requested are not run. If
  // on_ready asks for the exit, no posted task runs here.
  while (!exit_requested()) {
    if (run_next_posted()) continue;
    // The idle hook is asked only when the queue is empty. Returning true means there may be new
    // work and the loop goes round again; it has to return false or request an exit at some point
    // for run() to end.
    if (on_idle && on_idle()) continue;
    break;
  }
  auto code = exit_requested();
  return code ? *code : idle_exit;
}

// ---- lookups ----

Result<MockBackend::Window*> MockBackend::window(const std::string& label) {
  // The pointer goes into the map itself, so it is valid only while the window exists. Code that
  // calls handlers in between looks the label up again, as a handler may close the window.
  auto it = windows.find(label);
  if (it == windows.end()) return fail(Errc::not_found, "no window " + label);
  return &it->second;
}

Result<MockBackend::Webview*> MockBackend::webview(const std::string& label) {
  auto it = webviews.find(label);
  if (it == webviews.end()) return fail(Errc::not_found, "no webview " + label);
  return &it->second;
}

// Each getter and setter of a window or webview: scripted failure, lookup, then the work.
#define KV_MOCK_WINDOW(call, label)                                   \
  if (auto ok = check(call); !ok) return std::unexpected(ok.error()); \
  auto found = window(label);                                         \
  if (!found) return std::unexpected(found.error());                  \
  Window& w = **found
// Expands to several statements that can return from the calling method, and it leaves `found` and
// `v` in that method's scope. It therefore has to stand at the top level of the body, before any
// change or log line, and once per method.
#define KV_MOCK_WEBVIEW(call, label)                                  \
  if (auto ok = check(call); !ok) return std::unexpected(ok.error()); \
  auto found = webview(label);                                        \
  if (!found) return std::unexpected(found.error());                  \
  Webview& v = **found

// ---- windows ----

Result<> MockBackend::create_window(const WindowSpec& spec, WindowEventHandler handler) {
  if (auto ok = check("create_window"); !ok) return ok;
  // A label names one window for its whole life; creating it again is refused and the existing
  // window is left untouched.
  if (windows.contains(spec.label)) return fail(Errc::refused, "window " + spec.label + " exists");
  Window w;
  w.spec = spec;
  w.handler = std::move(handler);
  w.scale = default_scale;
  // The specification is in logical pixels and the record in physical ones: 800x600 at a scale of
  // 1.25 is stored as 1000x750.
  w.inner = {to_physical(spec.inner_size.width, w.scale), to_physical(spec.inner_size.height, w.scale)};
  // An explicit position wins over centring. It is rounded as a signed value, so a place left of
  // or above the origin stays negative.
  if (spec.position) {
    w.position = {static_cast<std::int32_t>(std::lround(spec.position->x * w.scale)),
                  static_cast<std::int32_t>(std::lround(spec.position->y * w.scale))};
  } else if (spec.centered && !monitor_areas.empty()) {
    // Centres on the first monitor: a 1920x1080 area at 0,0 and an 800x600 window give 560,240.
    // The casts to signed matter when the window is larger than the monitor: 1000 minus 1200 must
    // give an offset of -100 and not wrap around.
    const auto& m = monitor_areas.front();
    w.position = {m.x + (static_cast<std::int32_t>(m.width) - static_cast<std::int32_t>(w.inner.width)) / 2,
                  m.y + (static_cast<std::int32_t>(m.height) - static_cast<std::int32_t>(w.inner.height)) / 2};
  }
  w.visible = spec.visible;
  w.title = spec.title;
  // Stored before the callback below, so that a callback which looks the window up, to restore its
  // place for example, finds it.
  windows[spec.label] = std::move(w);
  record(fmt("create_window {} visible={}", spec.label, spec.visible));
  if (spec.remember_state && callbacks.window_created) callbacks.window_created(spec.label);
  return {};
}

bool MockBackend::has_window(const std::string& label) { return windows.contains(label); }

std::vector<MonitorArea> MockBackend::monitors() { return monitor_areas; }

Result<> MockBackend::set_window_event_handler(const std::string& label, WindowEventHandler handler) {
  KV_MOCK_WINDOW("set_window_event_handler", label);
  // Replaces the handler at once. raise_window_event() calls a copy, so a handler may do this to
  // its own window while it runs.
  w.handler = std::move(handler);
  record("set_window_event_handler " + label);
  return {};
}

Result<PhysicalSize> MockBackend::inner_size(const std::string& label) {
  KV_MOCK_WINDOW("inner_size", label);
  return w.inner;
}

Result<PhysicalPosition> MockBackend::outer_position(const std::string& label) {
  KV_MOCK_WINDOW("outer_position", label);
  return w.position;
}

Result<double> MockBackend::scale_factor(const std::string& label) {
  KV_MOCK_WINDOW("scale_factor", label);
  return w.scale;
}

Result<> MockBackend::set_inner_size(const std::string& label, PhysicalSize size) {
  KV_MOCK_WINDOW("set_inner_size", label);
  // Like a toolkit, the window never goes below its minimum size.
  if (w.spec.min_inner_size) {
    // The minimum is kept in logical pixels and scaled here: a minimum width of 400 at scale 1.5
    // is 600, so a request for 500 becomes 600. The log shows the size after this step, not the
    // one asked for.
    size.width = std::max(size.width, to_physical(w.spec.min_inner_size->width, w.scale));
    size.height = std::max(size.height, to_physical(w.spec.min_inner_size->height, w.scale));
  }
  w.inner = size;
  record(fmt("set_inner_size {} {}x{}", label, size.width, size.height));
  return {};
}

Result<> MockBackend::set_position(const std::string& label, PhysicalPosition position) {
  KV_MOCK_WINDOW("set_position", label);
  // Stored as given, with no check against the monitors. No moved event follows; a test that wants
  // one uses raise_window_event().
  w.position = position;
  record(fmt("set_position {} {},{}", label, position.x, position.y));
  return {};
}

Result<> MockBackend::set_title(const std::string& label, const std::string& title) {
  KV_MOCK_WINDOW("set_title", label);
  w.title = title;
  record("set_title " + label + " " + title);
  return {};
}

Result<> MockBackend::show(const std::string& label) {
  KV_MOCK_WINDOW("show", label);
  w.visible = true;
  record("show " + label);
  return {};
}

Result<> MockBackend::hide(const std::string& label) {
  KV_MOCK_WINDOW("hide", label);
  w.visible = false;
  // A hidden window cannot stay the active one. No other window gets the focus in its place, so
  // none may be focused afterwards.
  w.focused = false;
  record("hide " + label);
  return {};
}

Result<bool> MockBackend::is_visible(const std::string& label) {
  KV_MOCK_WINDOW("is_visible", label);
  return w.visible;
}

Result<> MockBackend::focus(const std::string& label) {
  KV_MOCK_WINDOW("focus", label);
  // Windows and dialogs share one focus: it is cleared everywhere before this window gets it.
  // Webviews keep a focus flag of their own, which this leaves alone.
  for (auto& [name, other] : windows) other.focused = false;
  for (auto& dialog : dialogs) dialog.focused = false;
  w.focused = true;
  record("focus " + label);
  return {};
}

Result<bool> MockBackend::is_active(const std::string& label) {
  KV_MOCK_WINDOW("is_active", label);
  return w.focused;
}

Result<> MockBackend::set_urgency(const std::string& label, bool urgent) {
  KV_MOCK_WINDOW("set_urgency", label);
  w.urgent = urgent;
  record("set_urgency " + label + (urgent ? " on" : " off"));
  return {};
}

Result<> MockBackend::minimize(const std::string& label) {
  KV_MOCK_WINDOW("minimize", label);
  // Only this flag changes: the window still counts as visible, and its focus and size stay as
  // they were.
  w.minimized = true;
  record("minimize " + label);
  return {};
}

Result<> MockBackend::unminimize(const std::string& label) {
  KV_MOCK_WINDOW("unminimize", label);
  w.minimized = false;
  record("unminimize " + label);
  return {};
}

Result<bool> MockBackend::is_minimized(const std::string& label) {
  KV_MOCK_WINDOW("is_minimized", label);
  return w.minimized;
}

Result<> MockBackend::maximize(const std::string& label) {
  KV_MOCK_WINDOW("maximize", label);
  w.maximized = true;
  record("maximize " + label);
  return {};
}

Result<> MockBackend::unmaximize(const std::string& label) {
  KV_MOCK_WINDOW("unmaximize", label);
  w.maximized = false;
  record("unmaximize " + label);
  return {};
}

Result<bool> MockBackend::is_maximized(const std::string& label) {
  KV_MOCK_WINDOW("is_maximized", label);
  return w.maximized;
}

Result<> MockBackend::set_fullscreen(const std::string& label, bool on) {
  KV_MOCK_WINDOW("set_fullscreen", label);
  w.fullscreen = on;
  record(fmt("set_fullscreen {} {}", label, on));
  return {};
}

Result<bool> MockBackend::is_fullscreen(const std::string& label) {
  KV_MOCK_WINDOW("is_fullscreen", label);
  return w.fullscreen;
}

Result<bool> MockBackend::is_decorated(const std::string& label) {
  KV_MOCK_WINDOW("is_decorated", label);
  // Answers from the specification the window was created with.
  return w.spec.decorations;
}

Result<> MockBackend::set_always_on_top(const std::string& label, bool on) {
  KV_MOCK_WINDOW("set_always_on_top", label);
  w.on_top = on;
  record(fmt("set_always_on_top {} {}", label, on));
  return {};
}

Result<> MockBackend::start_resize_drag(const std::string& label, ResizeDirection direction) {
  KV_MOCK_WINDOW("start_resize_drag", label);
  (void)w;
  // The direction is logged as the number of its enum value, so reordering that enum changes the
  // expected log lines.
  record(fmt("start_resize_drag {} {}", label, static_cast<int>(direction)));
  return {};
}

Result<> MockBackend::start_move_drag(const std::string& label) {
  KV_MOCK_WINDOW("start_move_drag", label);
  (void)w;
  record("start_move_drag " + label);
  return {};
}

// Replaces the whole set; an empty list removes all bindings. The log gives the number kept, so
// three bindings of which one does not parse are logged as 2.
Result<> MockBackend::set_key_bindings(const std::string& label, const std::vector<KeyBinding>& bindings) {
  KV_MOCK_WINDOW("set_key_bindings", label);
  w.key_bindings.clear();
  // As with the toolkit, a binding whose keys do not parse is simply not made.
  for (const auto& binding : bindings) {
    if (parse_accelerator(binding.accelerator)) w.key_bindings.push_back(binding);
  }
  record(fmt("set_key_bindings {} {}", label, w.key_bindings.size()));
  return {};
}

Result<> MockBackend::popup_menu(const std::string& window_label, MenuId menu, LogicalPosition at) {
  KV_MOCK_WINDOW("popup_menu", window_label);
  (void)w;
  // Tested before the lookup with [] below, which would otherwise add an empty menu under an
  // unknown id.
  if (!menus.contains(menu.value)) return fail(Errc::not_found, fmt("no menu {}", menu.value));
  record(fmt("popup_menu {} {} {},{}", window_label, menus[menu.value].spec.title, at.x, at.y));
  return {};
}

// Opens a row of menus at one title and keeps it as the current session, which move_in_menu_bar(),
// hover_menu_bar() and close_menu_bar() then work on. `shown` is told the open menu each time, and
// nothing once the row is closed.
Result<> MockBackend::popup_menu_bar(const std::string& window_label, std::vector<MenuBarTitle> titles,
                                     std::size_t index, std::function<void(std::optional<MenuId>)> shown) {
  KV_MOCK_WINDOW("popup_menu_bar", window_label);
  (void)w;
  if (index >= titles.size()) return fail(Errc::not_found, fmt("no title {} in a row of {}", index, titles.size()));
  // Every title's menu is checked, not just the one to open, because moving along the row later
  // reads the other menus without a check of its own.
  for (const auto& title : titles) {
    if (!menus.contains(title.menu.value)) return fail(Errc::not_found, fmt("no menu {}", title.menu.value));
  }
  // The id is copied and the line logged before `titles` is moved into the session; after that
  // move the vector can no longer be read here.
  const MenuId menu = titles[index].menu;
  record(fmt("popup_menu_bar {} {} {},{}", window_label, menus[menu.value].spec.title, titles[index].popup.x,
             titles[index].popup.y));
  menu_bar = MenuBarSession{window_label, std::move(titles), index, std::move(shown)};
  // Called last, when the session is in place, so a `shown` that asks about the row sees it open.
  if (menu_bar->shown) menu_bar->shown(menu);
  return {};
}

bool MockBackend::move_in_menu_bar(int step) {
  if (!menu_bar) return false;
  // Steps with wrap-around: from index 2 of three titles, +1 leads to 0. In a row of one title the
  // index stays the same, and the menu is still logged and reported again.
  menu_bar->index = menu_bar_neighbour(menu_bar->index, menu_bar->titles.size(), step);
  const MenuId menu = menu_bar->titles[menu_bar->index].menu;
  record(fmt("menu bar shows {}", menus[menu.value].spec.title));
  if (menu_bar->shown) menu_bar->shown(menu);
  return true;
}

bool MockBackend::hover_menu_bar(LogicalPosition point) {
  if (!menu_bar) return false;
  const auto under = menu_bar_title_at(menu_bar->titles, point);
  // Between titles, or over the title already open, nothing happens. The open menu stays and
  // `shown` is not called again for each small movement of the pointer.
  if (!under || *under == menu_bar->index) return false;
  menu_bar->index = *under;
  const MenuId menu = menu_bar->titles[*under].menu;
  record(fmt("menu bar shows {}", menus[menu.value].spec.title));
  if (menu_bar->shown) menu_bar->shown(menu);
  return true;
}

bool MockBackend::close_menu_bar() {
  if (!menu_bar) return false;
  // The callback is moved out and the session ended before it is called, so it already sees the
  // row as closed and can open a new one without having it reset afterwards.
  auto shown = std::move(menu_bar->shown);
  menu_bar.reset();
  record("menu bar closed");
  if (shown) shown(std::nullopt);
  return true;
}

Result<> MockBackend::show_hint(const std::string& label, const std::string& text) {
  KV_MOCK_WINDOW("show_hint", label);
  (void)w;
  record(fmt("show_hint {} {}", label, text));
  return {};
}

// ---- webviews ----

namespace {

// The engine's two asks: first without the frame, then, if the handler wants, with it.
NavigationDecision decide(const WebviewHandlers& handlers, NavigationRequest request) {
  // Without a handler every navigation is allowed.
  if (!handlers.navigation) return NavigationDecision::allow;
  // The real frame is put aside for the second ask; an unknown one is taken to be the main frame.
  const FrameKind frame = request.frame == FrameKind::unknown ? FrameKind::main : request.frame;
  request.frame = FrameKind::unknown;
  // Called through a copy, since the handler might replace or remove the webview that owns it.
  auto handler = handlers.navigation;
  NavigationDecision decision = handler(request);
  // A plain allow or refuse ends it here, so a handler that does not need the frame is asked once.
  if (decision != NavigationDecision::ask_when_frame_known) return decision;
  request.frame = frame;
  decision = handler(request);
  // On the second ask the frame is known, so asking for it again is no answer: whatever is not a
  // clear allow becomes a refusal.
  return decision == NavigationDecision::allow ? decision : NavigationDecision::refuse;
}

}  // namespace

// The address changes only if the handler lets the navigation through. A refused one leaves the
// previous address and gives the caller no error, as navigate() still reports success.
void MockBackend::load(Webview& view, const std::string& url) {
  if (decide(view.spec.handlers, NavigationRequest{.url = url}) == NavigationDecision::refuse) return;
  view.url = url;
}

Result<> MockBackend::add_webview(const std::string& window_label, const WebviewSpec& spec, LogicalRect bounds) {
  if (auto ok = check("add_webview"); !ok) return ok;
  // The checks run from the outside in: window, engine, then label. When several would fail, the
  // first of them decides the error code.
  if (!windows.contains(window_label)) return fail(Errc::not_found, "no window " + window_label);
  if (!engine_available) return fail(Errc::unsupported, "the web engine is not available");
  if (webviews.contains(spec.label)) return fail(Errc::refused, "webview " + spec.label + " exists");
  Webview v;
  v.window = window_label;
  v.spec = spec;
  v.bounds = bounds;
  // The token tells popups which webview opened them. Both ways of creating a webview draw on the
  // same counter, so no two get the same token.
  v.opener_token = PopupOpener{next_opener_token_++};
  record("add_webview " + window_label + " " + spec.label + " " + spec.url + " " + rect_text(bounds));
  // Stored before the first load, because that load asks the navigation handler, which may look
  // the webview up. If the handler refuses, the webview exists all the same, with an empty
  // address.
  auto& stored = webviews[spec.label] = std::move(v);
  if (!spec.url.empty()) load(stored, spec.url);
  return {};
}

Result<> MockBackend::create_popup_window(const WindowSpec& window_spec, const WebviewSpec& webview_spec,
                                          PopupOpener opener) {
  if (auto ok = check("create_popup_window"); !ok) return ok;
  // Both labels are tested before anything is stored, so a clash cannot leave a window without its
  // webview.
  if (windows.contains(window_spec.label)) return fail(Errc::refused, "window " + window_spec.label + " exists");
  if (webviews.contains(webview_spec.label)) return fail(Errc::refused, "webview " + webview_spec.label + " exists");
  record(fmt("create_popup_window {} opener={}", window_spec.label, opener.token));
  Window w;
  w.spec = window_spec;
  w.scale = default_scale;
  w.inner = {to_physical(window_spec.inner_size.width, w.scale), to_physical(window_spec.inner_size.height, w.scale)};
  w.visible = window_spec.visible;
  w.title = window_spec.title;
  windows[window_spec.label] = std::move(w);
  Webview v;
  v.window = window_spec.label;
  v.spec = webview_spec;
  // The webview fills the whole window. Its bounds are logical, so they take the size from the
  // specification and not the scaled one in w.inner.
  v.bounds = LogicalRect{{0, 0}, window_spec.inner_size};
  v.opener_token = PopupOpener{next_opener_token_++};
  // The engine fills the popup with the opener's requested content; nothing is navigated here.
  webviews[webview_spec.label] = std::move(v);
  return {};
}

bool MockBackend::has_webview(const std::string& label) { return webviews.contains(label); }

Result<> MockBackend::set_webview_bounds(const std::string& label, LogicalRect bounds) {
  KV_MOCK_WEBVIEW("set_webview_bounds", label);
  v.bounds = bounds;
  record("set_webview_bounds " + label + " " + rect_text(bounds));
  return {};
}

Result<> MockBackend::set_webview_visible(const std::string& label, bool visible) {
  KV_MOCK_WEBVIEW("set_webview_visible", label);
  v.visible = visible;
  record(fmt("set_webview_visible {} {}", label, visible));
  return {};
}

Result<> MockBackend::navigate(const std::string& label, const std::string& url) {
  KV_MOCK_WEBVIEW("navigate", label);
  record("navigate " + label + " " + url);
  // Logged first, so the log holds the request even when the navigation handler refuses it.
  load(v, url);
  return {};
}

Result<> MockBackend::reload(const std::string& label) {
  KV_MOCK_WEBVIEW("reload", label);
  (void)v;
  record("reload " + label);
  return {};
}

Result<> MockBackend::end_renderer(const std::string& label) {
  KV_MOCK_WEBVIEW("end_renderer", label);
  (void)v;
  // With its renderer gone the webview has no memory figure, so renderer_resident_bytes() reports
  // not_found until a new one is set.
  v.renderer_resident.reset();
  record("end_renderer " + label);
  return {};
}

// Read every few seconds: not written to the call log.
Result<std::uint64_t> MockBackend::renderer_resident_bytes(const std::string& label) {
  KV_MOCK_WEBVIEW("renderer_resident_bytes", label);
  if (!v.renderer_resident) return fail(Errc::not_found, "the renderer of " + label + " has not told its process");
  return *v.renderer_resident;
}

Result<> MockBackend::stop_loading(const std::string& label) {
  KV_MOCK_WEBVIEW("stop_loading", label);
  (void)v;
  record("stop_loading " + label);
  return {};
}

Result<std::string> MockBackend::url(const std::string& label) {
  KV_MOCK_WEBVIEW("url", label);
  return v.url;
}

Result<> MockBackend::eval(const std::string& label, const std::string& script) {
  KV_MOCK_WEBVIEW("eval", label);
  // Nothing is run. The script is kept for the test to read, and the call succeeds whatever the
  // script contains.
  v.scripts.push_back(script);
  record("eval " + label + " " + script);
  return {};
}

Result<> MockBackend::eval_with_result(const std::string& label, const std::string& script, EvalCallback callback) {
  KV_MOCK_WEBVIEW("eval_with_result", label);
  v.scripts.push_back(script);
  // The callback waits here until complete_eval() or fail_eval() answers it. Answers go to the
  // oldest waiting script first, so a test gives them in the order the scripts were sent.
  v.pending_evals.push_back({script, std::move(callback)});
  record("eval_with_result " + label + " " + script);
  return {};
}

Result<> MockBackend::focus_webview(const std::string& label) {
  KV_MOCK_WEBVIEW("focus_webview", label);
  // One webview has the focus at a time, across all windows. The focus of the windows themselves
  // is not changed.
  for (auto& [name, other] : webviews) other.focused = false;
  v.focused = true;
  record("focus_webview " + label);
  return {};
}

Result<> MockBackend::print(const std::string& label) {
  KV_MOCK_WEBVIEW("print", label);
  (void)v;
  record("print " + label);
  return {};
}

void MockBackend::count_matches(const std::string& label, const std::string& text, unsigned limit,
                                std::function<void(Result<unsigned>)> done) {
  // Has no return value, so a missing webview is reported through `done`, and by way of the queue:
  // the caller never gets the answer before this method has returned.
  record(fmt("count_matches {} {}", label, text));
  auto found = webview(label);
  if (!found) {
    post([done = std::move(done), label] { done(fail(Errc::not_found, "no webview " + label)); });
    return;
  }
  (*found)->pending_counts.push_back({text, limit, std::move(done)});
}

Result<> MockBackend::set_zoom(const std::string& label, double factor) {
  KV_MOCK_WEBVIEW("set_zoom", label);
  // Sets the value without calling the zoom handler; raise_zoom_changed() plays a change made by
  // the user.
  v.zoom = factor;
  record(fmt("set_zoom {} {}", label, factor));
  return {};
}

Result<double> MockBackend::zoom(const std::string& label) {
  KV_MOCK_WEBVIEW("zoom", label);
  return v.zoom;
}

// Errors known at once are given to `body` directly, before this returns, while success is queued.
// A caller has to be ready for both orders.
void MockBackend::with_engine(const std::string& label, std::function<void(Result<Engine*>)> body) {
  if (!body) return;
  if (auto ok = check("with_engine"); !ok) return body(std::unexpected(ok.error()));
  if (!webviews.contains(label)) return body(fail(Errc::not_found, "no webview " + label));
  if (!engine_available) return body(fail(Errc::unsupported, "the web engine is not available"));
  // As WebKitGTK's backend does, the closure runs queued on the main loop, after the caller
  // (the setup step) has returned; the webview is looked up again when it runs.
  post([this, label, body = std::move(body)] {
    if (!webviews.contains(label)) return body(fail(Errc::not_found, "no webview " + label));
    // The engine object lives on the stack for this one call, so `body` must not keep the pointer
    // it is given.
    MockEngine engine(*this, label);
    body(&engine);
  });
}

// ---- menus and tray ----

Result<Menu> MockBackend::create_menu(const MenuSpec& spec) {
  if (auto ok = check("create_menu"); !ok) return std::unexpected(ok.error());
  MenuRecord rec;
  rec.spec = spec;
  rec.menu.id = MenuId{next_menu_id_++};
  // Each check item gets its own id, in entry order. For an item, check A, a separator and check B
  // the list is the ids of A and B; click_menu_item() relies on that order to find an item's
  // state.
  for (const auto& entry : spec.entries) {
    if (const auto* item = std::get_if<MenuCheckItem>(&entry)) {
      const CheckItemId id{next_check_id_++};
      rec.menu.check_items.push_back(id);
      // From here on the checked state lives in this table and not in the specification, which
      // keeps the values the menu was created with.
      check_items[id.value] = CheckRecord{rec.menu.id, item->id, item->checked, item->enabled};
    }
  }
  record(fmt("create_menu {} {}", spec.title, spec.entries.size()));
  // Copied before the record is moved into the map, as the moved-from record no longer holds the
  // list of check items.
  const Menu menu = rec.menu;
  menus[menu.id.value] = std::move(rec);
  return menu;
}

Result<> MockBackend::replace_menu(MenuId menu, const MenuSpec& spec) {
  if (auto ok = check("replace_menu"); !ok) return ok;
  auto it = menus.find(menu.value);
  if (it == menus.end()) return fail(Errc::not_found, fmt("no menu {}", menu.value));
  it->second.spec = spec;
  // Details belong to the old entries and are dropped with them; a caller that still wants them
  // sets them again. The menu keeps its id, so holders of the id see the new entries.
  it->second.details.clear();
  record(fmt("replace_menu {} {}", spec.title, spec.entries.size()));
  return {};
}

Result<bool> MockBackend::is_checked(CheckItemId item) {
  if (auto ok = check("is_checked"); !ok) return std::unexpected(ok.error());
  auto it = check_items.find(item.value);
  if (it == check_items.end()) return fail(Errc::not_found, fmt("no check item {}", item.value));
  return it->second.checked;
}

Result<> MockBackend::set_checked(CheckItemId item, bool checked) {
  if (auto ok = check("set_checked"); !ok) return ok;
  auto it = check_items.find(item.value);
  if (it == check_items.end()) return fail(Errc::not_found, fmt("no check item {}", item.value));
  // Set without a menu event. Only a click through click_menu_item() reports one.
  it->second.checked = checked;
  record(fmt("set_checked {} {}", it->second.id, checked));
  return {};
}

Result<> MockBackend::set_menu_item_detail(MenuId menu, const std::string& id, const std::string& detail) {
  if (auto ok = check("set_menu_item_detail"); !ok) return ok;
  auto it = menus.find(menu.value);
  if (it == menus.end()) return fail(Errc::not_found, fmt("no menu {}", menu.value));
  // Only normal and check items have an id, so separators and standard items can never match.
  const bool has_entry = std::ranges::any_of(it->second.spec.entries, [&](const MenuEntry& entry) {
    if (const auto* item = std::get_if<MenuItem>(&entry)) return item->id == id;
    if (const auto* check_item = std::get_if<MenuCheckItem>(&entry)) return check_item->id == id;
    return false;
  });
  if (!has_entry) return fail(Errc::not_found, fmt("no entry {} in menu {}", id, menu.value));
  // An empty detail removes the stored one, so the map holds no empty strings.
  if (detail.empty()) {
    it->second.details.erase(id);
  } else {
    it->second.details[id] = detail;
  }
  record(fmt("set_menu_item_detail {} {} {}", it->second.spec.title, id, detail));
  return {};
}

Result<bool> MockBackend::create_tray(const TraySpec& spec) {
  if (auto ok = check("create_tray"); !ok) return std::unexpected(ok.error());
  if (tray) return fail(Errc::refused, "the tray icon exists");
  tray = spec;
  record(fmt("create_tray {} shown={}", spec.tooltip, tray_host));
  // False is not a failure: the icon exists, but no host shows it yet. set_tray_host() can show it
  // later, and a second create_tray() is refused in both cases.
  return tray_host;
}

Result<> MockBackend::set_tray_tooltip(const std::string& tooltip) {
  if (auto ok = check("set_tray_tooltip"); !ok) return ok;
  if (!tray) return fail(Errc::not_found, "no tray icon");
  tray->tooltip = tooltip;
  record("set_tray_tooltip " + tooltip);
  return {};
}

Result<> MockBackend::set_tray_attention(bool attention) {
  if (auto ok = check("set_tray_attention"); !ok) return ok;
  if (!tray) return fail(Errc::not_found, "no tray icon");
  tray_attention = attention;
  record(std::string("set_tray_attention ") + (attention ? "on" : "off"));
  return {};
}

bool MockBackend::has_window_icon() { return window_icon; }
bool MockBackend::can_keep_above() { return keep_above; }

// ---- desktop services ----

Result<> MockBackend::open_url(const std::string& url) {
  if (auto ok = check("open_url"); !ok) return ok;
  opened_urls.push_back(url);
  record("open_url " + url);
  return {};
}

Result<> MockBackend::open_file(const std::filesystem::path& path) {
  if (auto ok = check("open_file"); !ok) return ok;
  opened_files.push_back(path);
  record("open_file " + path.string());
  return {};
}

// Like the desktop, the outcome arrives later, through the main-loop queue.
void MockBackend::reveal_in_folder(const std::filesystem::path& path, std::function<void(Result<>)> done) {
  auto ok = check("reveal_in_folder");
  if (ok) {
    // Only a successful call keeps the path. The result, good or bad, is captured by value and
    // delivered when the posted queue runs.
    revealed_paths.push_back(path);
    record("reveal_in_folder " + path.string());
  }
  post([done = std::move(done), ok] {
    if (done) done(ok);
  });
}

void MockBackend::message_dialog(const MessageDialogSpec& spec, std::function<void(bool)> answered) {
  record("message_dialog " + spec.title);
  // A new dialog takes the focus from all windows and older dialogs.
  for (auto& [name, window] : windows) window.focused = false;
  for (auto& dialog : dialogs) dialog.focused = false;
  dialogs.push_back({spec, std::move(answered), true});
}

void MockBackend::present_dialogs() {
  record("present_dialogs");
  if (dialogs.empty()) return;
  for (auto& [name, window] : windows) window.focused = false;
  for (auto& dialog : dialogs) dialog.focused = false;
  // The newest dialog comes to the front, whereas answer_dialog() answers the oldest one first.
  dialogs.back().focused = true;
}

void MockBackend::proxy_sign_in(const std::string& proxy, std::function<void(bool)> done) {
  record("proxy_sign_in " + proxy);
  // Waits for answer_proxy_sign_in(). The certificate dialogs below work alike: each kind has its
  // own queue, and the matching answer_ method takes the oldest entry.
  proxy_sign_ins.emplace_back(proxy, std::move(done));
}

void MockBackend::certificate_pin(const std::string& token, std::function<void(bool)> done) {
  record("certificate_pin " + token);
  certificate_pins.emplace_back(token, std::move(done));
}

void MockBackend::choose_client_certificate(std::function<void(std::optional<std::string>)> done) {
  record("choose_client_certificate");
  certificate_choosers.push_back(std::move(done));
}

void MockBackend::prefer_client_certificate(const std::string& address) {
  record("prefer_client_certificate " + address);
  preferred_certificate = address;
}

void MockBackend::choose_certificate_file(std::function<void(std::optional<std::string>)> done) {
  record("choose_certificate_file");
  certificate_file_choosers.push_back(std::move(done));
}

void MockBackend::certificate_password(const std::string& file, std::function<void(bool)> done) {
  record("certificate_password " + file);
  certificate_passwords.emplace_back(file, std::move(done));
}

Result<> MockBackend::show_about(const AboutInfo& about) {
  if (auto ok = check("show_about"); !ok) return ok;
  about_boxes.push_back(about);
  record("show_about " + about.name);
  return {};
}

void MockBackend::notify(NotificationSpec spec, std::function<void(Result<>)> done) {
  auto ok = check("notify");
  if (ok) {
    // Logged before the lock is taken, because record() locks the same mutex.
    record("notify " + spec.title + " | " + spec.body);
    std::lock_guard lock(mutex_);
    notifications_.emplace_back(spec.title, spec.body);
    // The two lists grow together under one lock, so an index names the same notification in both.
    // An empty click action is stored as well, to keep them in step.
    notification_clicks_.push_back(std::move(spec.clicked));
  }
  post([done = std::move(done), ok] {
    if (done) done(ok);
  });
}

Result<HttpResponse> MockBackend::http_get(const HttpRequest& request) {
  if (auto ok = check("http_get"); !ok) return std::unexpected(ok.error());
  record("http_get " + request.url);
  std::lock_guard lock(mutex_);
  // The request is kept before it is judged, so http_requests() also shows those that were refused
  // or had no answer. Only a scripted failure, which returns earlier, leaves no trace here.
  http_requests_.push_back(request);
  // Tested before the scripted answers, so even an address with an answer is refused when it is
  // plain http and the request insists on https.
  if (request.https_only && !request.url.starts_with("https://")) {
    return fail(Errc::refused, "GET " + request.url + ": not an https address");
  }
  auto it = http_answers_.find(request.url);
  if (it == http_answers_.end()) return fail(Errc::network, "mock: no answer scripted for " + request.url);
  return it->second;
}

void MockBackend::respond(const std::string& url, HttpResponse response) {
  std::lock_guard lock(mutex_);
  // The answer stays in place for every later request to this address, until respond() or
  // respond_error() replaces it.
  http_answers_.insert_or_assign(url, Result<HttpResponse>(std::move(response)));
}

void MockBackend::respond_error(const std::string& url, Error error) {
  std::lock_guard lock(mutex_);
  http_answers_.insert_or_assign(url, Result<HttpResponse>(std::unexpected(std::move(error))));
}

std::vector<HttpRequest> MockBackend::http_requests() const {
  std::lock_guard lock(mutex_);
  return http_requests_;
}

Result<HttpDownloadHead> MockBackend::http_download(const HttpDownload& request, const HttpDownloadSink& sink) {
  if (auto ok = check("http_download"); !ok) return std::unexpected(ok.error());
  record("http_download " + request.url);
  // Starts out as the error for an address without a script, and is replaced by a copy of the
  // scripted answer if there is one. The copy lets the rest of the method run without the lock.
  Result<DownloadAnswer> answer = fail(Errc::network, "mock: no download scripted for " + request.url);
  {
    std::lock_guard lock(mutex_);
    download_requests_.push_back(request);
    if (auto it = download_answers_.find(request.url); it != download_answers_.end()) answer = it->second;
  }
  if (request.https_only && !request.url.starts_with("https://")) {
    return fail(Errc::refused, "GET " + request.url + ": not an https address");
  }
  if (!answer) return std::unexpected(answer.error());
  // The sink runs without the lock: it may write files and call back into the backend.
  if (auto accepted = sink.head(answer->head); !accepted) return std::unexpected(accepted.error());
  for (const auto& chunk : answer->chunks) {
    // Time passes before each chunk, the first included: three chunks with a gap of 100 ms move
    // the clock by 300 ms. Delayed tasks that fall due are queued but not run during the download.
    if (answer->gap_before_each.count() > 0) advance(answer->gap_before_each);
    // The span points into the local copy of the answer and is valid only during this call. An
    // error from the sink ends the download and becomes its result.
    if (auto taken = sink.chunk(std::span<const char>(chunk.data(), chunk.size())); !taken) {
      return std::unexpected(taken.error());
    }
  }
  // Plays a connection that breaks late: the sink has already had the head and all the chunks when
  // the call fails.
  if (answer->error_after) return std::unexpected(*answer->error_after);
  return answer->head;
}

void MockBackend::respond_download(const std::string& url, DownloadAnswer answer) {
  std::lock_guard lock(mutex_);
  download_answers_.insert_or_assign(url, Result<DownloadAnswer>(std::move(answer)));
}

std::vector<HttpDownload> MockBackend::download_requests() const {
  std::lock_guard lock(mutex_);
  return download_requests_;
}

void MockBackend::update_progress(const UpdateProgress& progress) {
  using Stage = UpdateProgress::Stage;
  const char* stage = progress.stage == Stage::downloading ? "downloading"
                      : progress.stage == Stage::verifying ? "verifying"
                                                           : "ended";
  std::string line = std::string("update_progress ") + stage;
  if (progress.stage == Stage::downloading) {
    // Gives "update_progress downloading 512/2048", or "512/?" while the total is not known. The
    // other stages have no figures.
    line += " " + std::to_string(progress.received) + "/" + (progress.total ? std::to_string(*progress.total) : "?");
  }
  record(line);
}

Result<> MockBackend::install_package(const InstallRequest& request) {
  if (auto ok = check("install_package"); !ok) return ok;
  record("install_package " + request.kind + " " + request.package.filename().string());
  InstalledPackage installed{.request = request, .bytes = {}, .mode = 0};
  // The content is read now, so a test can check it even after the caller has deleted the package.
  // A file that cannot be opened leaves the bytes empty and is not an error here.
  if (std::ifstream in(request.package, std::ios::binary); in) {
    installed.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::error_code error;
  const auto status = std::filesystem::status(request.package, error);
  // Keeps the nine read, write and execute bits and drops the others, so a file readable and
  // writable by its owner alone gives 0600.
  if (!error) installed.mode = static_cast<unsigned>(status.permissions()) & 0777u;
  std::lock_guard lock(mutex_);
  // Stored whatever the scripted result is, so a test can look at the request of an installation
  // that is reported as failed.
  installed_.push_back(std::move(installed));
  return install_result_;
}

std::vector<MockBackend::InstalledPackage> MockBackend::installed_packages() const {
  std::lock_guard lock(mutex_);
  return installed_;
}

void MockBackend::set_install_result(Result<> result) {
  std::lock_guard lock(mutex_);
  install_result_ = std::move(result);
}

std::vector<std::pair<std::string, std::string>> MockBackend::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

bool MockBackend::click_notification(std::size_t index) {
  std::function<void()> clicked;
  {
    std::lock_guard lock(mutex_);
    if (index >= notification_clicks_.size() || !notification_clicks_[index]) return false;
    // Copied out so that it can run without the lock. The stored action stays, so the same
    // notification can be clicked again until it is closed.
    clicked = notification_clicks_[index];
  }
  clicked();
  return true;
}

void MockBackend::close_notification(std::size_t index) {
  std::lock_guard lock(mutex_);
  // The entry is emptied and not erased, as erasing it would shift the index of every later
  // notification.
  if (index < notification_clicks_.size()) notification_clicks_[index] = nullptr;
}

// ---- events raised by tests ----

WindowEvent MockBackend::raise_window_event(const std::string& label, WindowEvent event) {
  auto found = window(label);
  if (!found) return event;
  Window& w = **found;
  // The record is updated before any handler runs, so a handler that asks for the size, position
  // or focus gets the new values.
  switch (event.kind) {
    case WindowEvent::Kind::resized:
      w.inner = event.size;
      break;
    case WindowEvent::Kind::moved:
      w.position = event.position;
      break;
    case WindowEvent::Kind::scale_factor_changed:
      w.scale = event.scale_factor;
      break;
    case WindowEvent::Kind::focused:
      for (auto& [name, other] : windows) other.focused = false;
      w.focused = true;
      break;
    case WindowEvent::Kind::unfocused:
      w.focused = false;
      break;
    case WindowEvent::Kind::state_changed:
      w.maximized = event.maximized;
      w.fullscreen = event.fullscreen;
      break;
    default:
      break;
  }
  // The backend-wide callback comes before the window's own handler. Either may close the window,
  // which is why `w` is not used from here on and the label is looked up again.
  if (callbacks.window_event) callbacks.window_event(label, event);
  // The handler may be replaced while it runs; call a copy.
  if (auto handler = windows.contains(label) ? windows[label].handler : WindowEventHandler{}) handler(event);
  // The window closes unless a handler has set prevent_close. Its webviews go first, so none is
  // left naming a window that no longer exists. The event is returned so the test can see what the
  // handlers decided.
  if (event.kind == WindowEvent::Kind::close_requested && !event.prevent_close && windows.contains(label)) {
    record("close " + label);
    std::erase_if(webviews, [&](const auto& item) { return item.second.window == label; });
    windows.erase(label);
  }
  return event;
}

NavigationDecision MockBackend::raise_navigation(const std::string& label, NavigationRequest request) {
  auto found = webview(label);
  if (!found) return NavigationDecision::refuse;
  // A frame of unknown kind counts as the main one, as in decide(). Navigation inside a sub frame
  // is judged in the same way but does not change the webview's address.
  const bool main_frame = request.frame != FrameKind::sub;
  // Copied here because the request is moved into decide() on the next line.
  const std::string url = request.url;
  if (decide((*found)->spec.handlers, std::move(request)) == NavigationDecision::refuse)
    return NavigationDecision::refuse;
  if (main_frame && webviews.contains(label)) webviews[label].url = url;
  return NavigationDecision::allow;
}

NewWindowDecision MockBackend::raise_new_window(const std::string& label, NewWindowRequest request) {
  auto found = webview(label);
  if (!found || !(*found)->spec.handlers.new_window) return NewWindowDecision::refuse;
  // Filled in from the webview itself, whatever the test passed, so the handler can give
  // create_popup_window() the token of the real opener.
  request.opener = (*found)->opener_token;
  auto handler = (*found)->spec.handlers.new_window;
  return handler(request);
}

bool MockBackend::raise_page_load(const std::string& label, const std::string& url, PageLoadEvent event) {
  auto found = webview(label);
  if (!found) return false;
  // The address changes once loading is past its start, and does so even without a handler. The
  // return value tells only whether a handler was called.
  if (event != PageLoadEvent::started) (*found)->url = url;
  auto handler = (*found)->spec.handlers.page_load;
  if (!handler) return false;
  handler(url, event);
  return true;
}

bool MockBackend::raise_title(const std::string& label, const std::string& title) {
  auto found = webview(label);
  if (!found || !(*found)->spec.handlers.document_title) return false;
  auto handler = (*found)->spec.handlers.document_title;
  handler(title);
  return true;
}

bool MockBackend::raise_web_notification(const std::string& label, const WebNotification& notification) {
  auto found = webview(label);
  if (!found || !(*found)->spec.handlers.notification) return false;
  auto handler = (*found)->spec.handlers.notification;
  handler(notification);
  return true;
}

PermissionDecision MockBackend::raise_permission(const std::string& label, PermissionKind kind) {
  auto found = webview(label);
  // Without a handler the choice is left to the engine, which is a different answer from allowing
  // or denying.
  if (!found || !(*found)->spec.handlers.permission) return PermissionDecision::engine_default;
  auto handler = (*found)->spec.handlers.permission;
  return handler(kind);
}

CommandResult MockBackend::raise_page_command(const std::string& label, const std::string& command,
                                              nlohmann::json args) {
  auto found = webview(label);
  // All of these must hold before a page's command is looked at: the webview has the bridge,
  // start() has succeeded, and the permissions name this webview or window as a caller. Otherwise
  // the page sees the same answer as if there were no bridge.
  if (!found || !(*found)->spec.command_bridge || !started_with ||
      !names_command_caller(started_with->permissions, label, (*found)->window)) {
    return std::unexpected("the command bridge is unavailable");
  }
  if (!callbacks.command) return std::unexpected("command " + command + " not allowed");
  auto serve = callbacks.command;
  // The address passed on is the webview's current one, so a test sets it by a navigation or page
  // load before it raises the command.
  return serve(CommandCall{command, label, (*found)->window, (*found)->url, std::move(args)});
}

bool MockBackend::raise_download(const std::string& label, DownloadEvent& event) {
  auto found = webview(label);
  if (!found) return false;
  auto handler = (*found)->spec.handlers.download;
  // The event is passed on by reference, so the handler can change it, for example by setting
  // `taken`. Without a handler the download goes ahead.
  const bool answer = handler ? handler(event) : true;
  // Only a download the engine itself carries out is listed as running. One that the handler took
  // over or refused is not, so cancel_download() does not find it.
  if (event.kind == DownloadEvent::Kind::requested && answer && !event.taken) running_downloads_[event.id] = label;
  if (event.kind == DownloadEvent::Kind::requested && !answer) running_downloads_.erase(event.id);
  if (event.kind == DownloadEvent::Kind::finished) running_downloads_.erase(event.id);
  return answer;
}

Result<> MockBackend::cancel_download(std::uint64_t id) {
  if (auto ok = check("cancel_download"); !ok) return ok;
  const auto found = running_downloads_.find(id);
  if (found == running_downloads_.end()) return fail(Errc::not_found, fmt("no download {} is running", id));
  // Copied before the erase, which ends the life of the string the iterator points to.
  const std::string label = found->second;
  // Removed at once and not when the end is reported, so a second cancel of the same id gives
  // not_found and cannot report the end twice.
  running_downloads_.erase(found);
  record(fmt("cancel_download {}", id));
  // As the engine does: the end is reported later, with nothing kept.
  post([this, label, id] {
    DownloadEvent ended;
    ended.kind = DownloadEvent::Kind::finished;
    ended.id = id;
    ended.cancelled = true;
    (void)raise_download(label, ended);
  });
  return {};
}

bool MockBackend::raise_navigation_completed(const std::string& label, const NavigationCompleted& event) {
  auto found = webview(label);
  if (!found) return false;
  // As WebKitGTK does: a page that arrived is the webview's address from then on; a failed load
  // leaves the address of the page before it.
  if (event.success.value_or(false) && event.url) (*found)->url = *event.url;
  if (!(*found)->on_navigation_completed) return false;
  auto handler = (*found)->on_navigation_completed;
  handler(event);
  return true;
}

bool MockBackend::raise_process_failed(const std::string& label, const ProcessFailed& event) {
  auto found = webview(label);
  if (!found || !(*found)->on_process_failed) return false;
  auto handler = (*found)->on_process_failed;
  handler(event);
  return true;
}

bool MockBackend::raise_zoom_changed(const std::string& label, double factor) {
  auto found = webview(label);
  if (!found) return false;
  (*found)->zoom = factor;
  // The zoom is stored by now, so zoom() called inside the handler returns the new factor. It is
  // also kept when there is no handler and the result is false.
  auto handler = (*found)->on_zoom_changed;
  if (!handler) return false;
  handler(factor);
  return true;
}

bool MockBackend::complete_eval(const std::string& label, const std::string& json) {
  auto found = webview(label);
  if (!found || (*found)->pending_evals.empty()) return false;
  // Taken off the queue before its callback runs, so the callback can send another script, which
  // then waits for an answer of its own.
  auto pending = std::move((*found)->pending_evals.front());
  (*found)->pending_evals.pop_front();
  if (pending.callback) pending.callback(json);
  return true;
}

bool MockBackend::complete_count(const std::string& label, unsigned count) {
  auto found = webview(label);
  if (!found || (*found)->pending_counts.empty()) return false;
  auto pending = std::move((*found)->pending_counts.front());
  (*found)->pending_counts.pop_front();
  // Counting stops just past the limit: with a limit of 100, 100 matches are reported as 100 and
  // 250 as 101, which tells the receiver that there are more than it asked for.
  pending.done(count > pending.limit ? pending.limit + 1 : count);
  return true;
}

bool MockBackend::fail_eval(const std::string& label, Error error) {
  auto found = webview(label);
  if (!found || (*found)->pending_evals.empty()) return false;
  // Uses the same queue as complete_eval(), so it fails the oldest waiting script and leaves the
  // later ones waiting.
  auto pending = std::move((*found)->pending_evals.front());
  (*found)->pending_evals.pop_front();
  if (pending.callback) pending.callback(std::unexpected(std::move(error)));
  return true;
}

bool MockBackend::press_key(const std::string& window_label, const std::string& accelerator) {
  auto found = window(window_label);
  if (!found) return false;
  // The key press is logged whether or not a binding matches; the return value tells the
  // difference.
  record("press_key " + window_label + " " + accelerator);
  for (const auto& binding : (*found)->key_bindings) {
    if (!same_keys(binding.accelerator, accelerator)) continue;
    // Copied because the menu handler may set new bindings, which would destroy the one being
    // read. Only the first matching binding fires.
    const std::string id = binding.id;
    if (callbacks.menu_event) callbacks.menu_event(id);
    return true;
  }
  return false;
}

bool MockBackend::press_pointer_button(const std::string& webview_label, unsigned button) {
  auto found = webview(webview_label);
  if (!found) return false;
  record(fmt("press_pointer_button {} {}", webview_label, button));
  const WebviewSpec& spec = (*found)->spec;
  // Buttons 8 and 9 are back and forward. Any other button, or one of these without an id in the
  // specification, gives an empty id and does nothing.
  const std::string id = button == 8 ? spec.back_button_id : button == 9 ? spec.forward_button_id : std::string();
  if (id.empty()) return false;
  if (callbacks.menu_event) callbacks.menu_event(id);
  return true;
}

bool MockBackend::click_menu_item(const std::string& id) {
  for (const auto& [value, rec] : menus) {
    for (std::size_t i = 0, check_index = 0; i < rec.spec.entries.size(); ++i) {
      const auto& entry = rec.spec.entries[i];
      if (const auto* item = std::get_if<MenuItem>(&entry)) {
        // The first entry with this id decides. If it is disabled the search ends there with
        // false, even if another menu has an enabled entry with the same id.
        if (item->id != id) continue;
        if (!item->enabled) return false;
      } else if (const auto* check_item = std::get_if<MenuCheckItem>(&entry)) {
        // The index moves on for every check item passed, matching or not, because create_menu()
        // gave out the ids in entry order. Moving it only on a match would read the state of
        // another item.
        const CheckItemId check_id = rec.menu.check_items[check_index++];
        if (check_item->id != id) continue;
        auto& state = check_items[check_id.value];
        if (!state.enabled) return false;
        // Switched before the menu event is sent, as a toolkit does, so a handler that calls
        // is_checked() reads the new state.
        state.checked = !state.checked;
      } else {
        continue;
      }
      record("click_menu_item " + id);
      if (callbacks.menu_event) callbacks.menu_event(id);
      return true;
    }
  }
  return false;
}

bool MockBackend::choose_page_menu_item(const std::string& label, const std::string& id) {
  auto found = webviews.find(label);
  if (found == webviews.end() || !found->second.spec.page_menu) return false;
  const auto& items = found->second.spec.page_menu_items;
  // Only an id the webview's own page menu offers can be chosen, and only if that menu is switched
  // on.
  if (std::ranges::find(items, id, &PageMenuItem::id) == items.end()) return false;
  record("choose_page_menu_item " + label + " " + id);
  if (callbacks.menu_event) callbacks.menu_event(id);
  return true;
}

bool MockBackend::click_tray() {
  if (!tray || !tray->on_activate) return false;
  record("click_tray");
  // Called through a copy, because the handler may replace or remove the tray that owns it.
  auto handler = tray->on_activate;
  handler();
  return true;
}

void MockBackend::set_tray_host(bool shown) {
  const bool changed = tray_host != shown;
  // Stored before the handler runs. The handler is called only on a real change, so setting the
  // same value twice reports it once, though both calls are logged.
  tray_host = shown;
  record(fmt("set_tray_host {}", shown));
  if (changed && tray && tray->on_shown_changed) {
    auto handler = tray->on_shown_changed;
    handler(shown);
  }
}

bool MockBackend::answer_dialog(bool ok) {
  if (dialogs.empty()) return false;
  // The dialog leaves the queue before its callback runs, so a callback that opens another dialog
  // adds a new entry and does not disturb this one.
  auto dialog = std::move(dialogs.front());
  dialogs.pop_front();
  record(fmt("answer_dialog {}", ok));
  if (dialog.answered) dialog.answered(ok);
  return true;
}

Result<> MockBackend::watch_folder(const std::filesystem::path& folder, std::function<void()> changed) {
  record("watch_folder " + folder.string());
  // Each call adds a watcher, so a folder watched twice is reported to both.
  watched_folders.emplace_back(folder, std::move(changed));
  return {};
}

bool MockBackend::folder_changed(const std::filesystem::path& folder) {
  bool found = false;
  for (auto& [path, changed] : watched_folders) {
    // The paths are compared as written and not resolved on disk: "/a/b" and "/a/b/" differ, and a
    // change in a subfolder does not reach the watcher of its parent.
    if (path != folder) continue;
    found = true;
    changed();
  }
  return found;
}

bool MockBackend::answer_proxy_sign_in(bool signed_in) {
  if (proxy_sign_ins.empty()) return false;
  auto dialog = std::move(proxy_sign_ins.front());
  proxy_sign_ins.pop_front();
  record(fmt("answer_proxy_sign_in {}", signed_in));
  if (dialog.second) dialog.second(signed_in);
  return true;
}

bool MockBackend::answer_certificate_file_chooser(std::optional<std::string> address) {
  if (certificate_file_choosers.empty()) return false;
  auto dialog = std::move(certificate_file_choosers.front());
  certificate_file_choosers.pop_front();
  record("answer_certificate_file_chooser " + address.value_or("(declined)"));
  // Stored before the callback, which may read it. Declining, an unset address, keeps the earlier
  // choice.
  if (address) preferred_certificate = *address;
  if (dialog) dialog(std::move(address));
  return true;
}

bool MockBackend::answer_certificate_password(bool entered) {
  if (certificate_passwords.empty()) return false;
  auto dialog = std::move(certificate_passwords.front());
  certificate_passwords.pop_front();
  record(fmt("answer_certificate_password {}", entered));
  if (dialog.second) dialog.second(entered);
  return true;
}

bool MockBackend::answer_certificate_pin(bool entered) {
  if (certificate_pins.empty()) return false;
  auto dialog = std::move(certificate_pins.front());
  certificate_pins.pop_front();
  record(fmt("answer_certificate_pin {}", entered));
  if (dialog.second) dialog.second(entered);
  return true;
}

bool MockBackend::answer_certificate_chooser(std::optional<std::string> address) {
  if (certificate_choosers.empty()) return false;
  auto dialog = std::move(certificate_choosers.front());
  certificate_choosers.pop_front();
  record("answer_certificate_chooser " + address.value_or("(declined)"));
  if (address) preferred_certificate = *address;
  // The log line and the stored choice come first, because the address is moved into the callback
  // here.
  if (dialog) dialog(std::move(address));
  return true;
}

}  // namespace kv::platform::mock
