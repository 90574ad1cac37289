// The three view settings of the main window: zoom of the console page in fixed steps, always on
// top and full screen, with the zoom and always-on-top settings remembered across runs.
//
// Main loop only.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"

namespace kv {

inline constexpr std::array<double, 11> zoom_factors{0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0};
// The shortest decimal form of each factor, as written to the "zoom" file.
inline constexpr std::array<std::string_view, 11> zoom_texts{"0.5", "0.67", "0.75", "0.8",  "0.9", "1",
                                                             "1.1", "1.25", "1.5",  "1.75", "2"};
inline constexpr std::size_t default_zoom_step = 5;

inline constexpr std::string_view zoom_file = "zoom";
inline constexpr std::string_view on_top_file = "always-on-top";

// The step whose factor is nearest to `factor`; ties go to the lower step. Not-a-number gives
// the default step.
std::size_t nearest_zoom_step(double factor);

// The zoom file's text as a factor: trimmed of white space, a finite decimal number and nothing
// else. Unset for anything else ("nan", "inf", out of range, trailing garbage, empty).
std::optional<double> parse_zoom_text(std::string_view text);

// The remembered factor, 1.0 when the file is missing, unreadable or not a number.
double load_zoom(const platform::App& app);
// Registers `ZoomLevel` with the nearest step of the remembered factor, unless one exists.
void register_zoom_level(platform::App& app);
// Gives the console webview the remembered zoom when it is not 100 %.
void apply_stored_zoom(platform::App& app);

// A step's factor as the percentage people read: "50%", "67%", "100%", "125%".
std::string zoom_level_text(std::size_t step);
// Shows the current step beside the View menu's "Actual size" and, with `indicate`, briefly in
// the title bar.
void show_zoom_level(platform::App& app, bool indicate);

// The zoom actions: +1 one step in, -1 one step out, 0 back to 100 %. Saves the step every time.
void zoom_step(platform::App& app, int delta);
// The console webview's zoom changed (by the shell or inside the page): remember the nearest step.
void on_zoom_changed(platform::App& app, double factor);

// Whether the always-on-top marker file exists.
bool on_top_stored(const platform::App& app);
// At start: puts the main window on top when the marker exists.
void apply_stored_on_top(platform::App& app);
// The action "on_top": applies the "Always on top" check mark and stores it.
void apply_on_top(platform::App& app);

// The action "fullscreen": flips `FullScreen`, asks the window to follow, lays the webviews out;
// on entering, the hint says how to leave.
void toggle_full_screen(platform::App& app);
// Marks the View menu's "Full screen" as `FullScreen` says.
void show_full_screen_mark(platform::App& app);

}  // namespace kv
