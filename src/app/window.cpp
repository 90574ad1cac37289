#include "src/app/window.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "src/app/logging.hpp"
#include "src/app/state.hpp"
#include "src/config/config.hpp"

namespace kv {
namespace {

constexpr platform::Rgba bar_colour{0x15, 0x12, 0x0E, 0xFF};

const std::string main_window(main_label);
const std::string titlebar(titlebar_label);

// Inner size and scale factor of the main window; a scale that is not a positive number counts
// as unreadable, since every logical size is divided by it.
bool bar_revealed(const platform::App& app) {
  const auto* revealed = app.try_get<BarRevealed>();
  return revealed != nullptr && revealed->value.load();
}

// The pointer moved in full screen: the bar comes or goes.
void follow_pointer(platform::App& app, double y) {
  auto& revealed = app.get<BarRevealed>().value;
  const bool wanted = app.get<FullScreen>().value.load() && bar_reveal_wanted(y, revealed.load());
  if (revealed.exchange(wanted) != wanted) layout_webviews(app);
}

platform::Result<WebviewLayout> current_layout(platform::App& app, bool full_screen) {
  auto inner = app.backend().inner_size(main_window);
  if (!inner) return std::unexpected(inner.error());
  auto scale = app.backend().scale_factor(main_window);
  if (!scale) return std::unexpected(scale.error());
  if (!std::isfinite(*scale) || *scale <= 0.0) return platform::fail(platform::Errc::failed, "unusable scale factor");
  return compute_layout(*inner, *scale, full_screen, full_screen && bar_revealed(app));
}

}  // namespace

platform::WindowSpec main_window_spec(StartMode mode) {
  return platform::WindowSpec{
      .label = main_window,
      .title = std::string(config::product_name),
      .inner_size = {1440, 900},
      .min_inner_size = platform::LogicalSize{1024, 560},
      .position = std::nullopt,
      .centered = true,
      .decorations = false,
      .shadow = true,
      .visible = mode != StartMode::minimised,
      .background = bar_colour,
      .theme = platform::Theme::dark,
      .remember_state = true,
  };
}

WebviewLayout compute_layout(platform::PhysicalSize inner, double scale, bool full_screen, bool bar_revealed) {
  const double width = inner.width / scale;
  const double height = inner.height / scale;
  const double bar = full_screen ? 0.0 : bar_height;
  return WebviewLayout{
      .titlebar = {{0, 0}, {width, bar_height}},
      .console = {{0, bar}, {width, std::max(height - bar, 0.0)}},
      .bar_visible = !full_screen || bar_revealed,
  };
}

bool bar_reveal_wanted(double y, bool shown) {
  if (std::isnan(y)) return shown;
  // The top edge: the first two pixel rows, so a pointer pushed against the screen's edge counts.
  constexpr double edge = 2.0;
  return y < edge || (shown && y < bar_height);
}

void show_full_screen_hint(platform::App& app) {
  if (app.backend().has_window(main_window)) (void)app.backend().show_hint(main_window, std::string(full_screen_hint));
}

platform::Result<> create_main_window(platform::App& app, StartMode mode, const platform::WebviewSpec& titlebar_spec,
                                      const platform::WebviewSpec& console_spec) {
  auto& backend = app.backend();
  // The real handler is registered by the setup step once the first layout has run.
  if (auto created = backend.create_window(main_window_spec(mode), [](platform::WindowEvent&) {}); !created) {
    return created;
  }
  // The first placement always reserves the bar.
  auto layout = current_layout(app, false);
  if (!layout) return std::unexpected(layout.error());
  if (auto added = backend.add_webview(main_window, titlebar_spec, layout->titlebar); !added) return added;
  return backend.add_webview(main_window, console_spec, layout->console);
}

void layout_webviews(platform::App& app) {
  const bool full_screen = app.get<FullScreen>().value.load();
  auto layout = current_layout(app, full_screen);
  if (!layout) return;
  auto& backend = app.backend();
  const bool has_bar = backend.has_webview(titlebar);
  // Refused changes are ignored: the next resize lays out again.
  if (has_bar && layout->bar_visible) (void)backend.set_webview_bounds(titlebar, layout->titlebar);
  if (backend.has_webview(main_window)) (void)backend.set_webview_bounds(main_window, layout->console);
  if (has_bar) (void)backend.set_webview_visible(titlebar, layout->bar_visible);
  const bool maximized = backend.is_maximized(main_window).value_or(false);
  set_titlebar_state(app, "state", maximized ? "__kv.state({maximized:true})" : "__kv.state({maximized:false})");
}

namespace {

TitlebarShown& titlebar_shown(platform::App& app) { return app.get<TitlebarShown>(); }

}  // namespace

void set_titlebar_state(platform::App& app, std::string_view key, std::string script) {
  eval_in_titlebar(app, script);
  auto& scripts = titlebar_shown(app).scripts;
  auto kept = std::ranges::find(scripts, key, &std::pair<std::string, std::string>::first);
  if (kept == scripts.end()) {
    scripts.emplace_back(std::string(key), std::move(script));
  } else {
    kept->second = std::move(script);
  }
}

void resend_titlebar_state(platform::App& app) {
  for (const auto& [key, script] : titlebar_shown(app).scripts) eval_in_titlebar(app, script);
}

void eval_in_titlebar(platform::App& app, std::string_view script) {
  auto& backend = app.backend();
  if (!backend.has_webview(titlebar)) return;
  std::string guarded = "window.__kv && ";
  guarded += script;
  (void)backend.eval(titlebar, guarded);
}

platform::WindowEventHandler main_window_event_handler(platform::App& app, MainWindowHooks hooks) {
  return [&app, hooks = std::move(hooks)](platform::WindowEvent& event) {
    using Kind = platform::WindowEvent::Kind;
    switch (event.kind) {
      case Kind::resized:
      case Kind::scale_factor_changed:
        layout_webviews(app);
        break;
      case Kind::state_changed: {
        // Full screen left (or entered) through the window manager counts as much as the shell's
        // own toggle; a maximise that kept the size still changes the bar's button.
        const bool was_full_screen = app.get<FullScreen>().value.exchange(event.fullscreen);
        if (!event.fullscreen) {
          if (auto* revealed = app.try_get<BarRevealed>()) revealed->value.store(false);
        }
        layout_webviews(app);
        if (was_full_screen != event.fullscreen) {
          if (event.fullscreen) show_full_screen_hint(app);
          if (hooks.full_screen_changed) hooks.full_screen_changed(app);
        }
        break;
      }
      case Kind::pointer_moved:
        follow_pointer(app, event.pointer.y);
        break;
      case Kind::mnemonic_key:
        // The bar's titles show their access keys (Alt+F, ...) while Alt is held.
        eval_in_titlebar(app, event.held ? "__kv.mnemonics(true)" : "__kv.mnemonics(false)");
        break;
      case Kind::close_requested:
        // The window is never destroyed while the shell runs; closing hides it or quits.
        event.prevent_close = true;
        if (hooks.close_requested) {
          hooks.close_requested(app);
        } else {
          log_info("no tray available; closing the window quits");
          app.exit(0);
        }
        break;
      case Kind::focused:
        if (hooks.focused) hooks.focused(app);
        break;
      case Kind::moved:
      case Kind::unfocused:
      case Kind::destroyed:
      case Kind::theme_changed:
      case Kind::file_drop:
        break;
    }
  };
}

}  // namespace kv
