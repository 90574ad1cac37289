// Recovery of the console webview: failed console pages go to the connecting screen, which
// returns to them once the site answers; a crashed renderer reloads, and a second crash soon
// after the first goes to the connecting screen instead.
//
// Main loop only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "platform/types.hpp"
#include "platform/webview.hpp"
#include "src/app/renderer_guard.hpp"

namespace kv {

// What a failed console page met: no connection (or no HTTP answer), a gateway error, or a host
// that refused the handshake for want of the client certificate.
enum class PageFailure { connection, error_answer, client_certificate };

// Sends the console webview to the connecting screen with `url` as `next`, when `url` is a
// console page; logs "console page failed to load ({path}); showing the connecting screen".
// When the connecting screen returned to that page fewer than 20 s before, the screen comes up
// in its offline state instead and tries again on its own after a wait that grows from 10 s to
// 60 s with each such failure ("retry" in its address; "answer=error" after a gateway error,
// "answer=certificate" after a refused client certificate, so that its text names the cause).
void show_connecting_screen(platform::App& app, const std::string& url, PageFailure failure = PageFailure::connection);

// The connecting screen at `screen_url` has been told that the site is up and is returning to
// its `next` page (or, without one, to the start address).
void note_return(platform::App& app, const std::string& screen_url);

// Where the connecting screen at `screen_url` goes once the site is up: its `next` page when
// that is a console address, else the start address; normalised.
std::string return_target(const std::string& screen_url);

// True for a connecting screen that waits before it tries again ("retry" in its address): it
// takes no verdict.
bool screen_waits_to_retry(const std::string& screen_url);

// The console webview has finished loading `url`. A blank or other engine page (about:, or no
// address at all) is never a console page nor a way back to one: the console goes to the start
// address through the connecting screen, with the warning "console webview left on a blank page;
// going to the start address through the connecting screen".
void leave_blank_page(platform::App& app, const std::string& url);

// The first value of the parameter `name` in an address's `query`, form-urldecoded.
std::optional<std::string> address_query_value(const std::string& query, std::string_view name);

// The connecting screen's address returning to `url` (already a console address):
// the screen followed by "?next=" and the normalised address, form-urlencoded.
std::string connecting_screen_for(const std::string& url);

// A console navigation that ended with 502, 503 or 504, or failed for want of a connection or of
// the client certificate the host asks for, shows the connecting screen. The address is the console webview's current
// one.
void on_navigation_completed(platform::App& app, const platform::NavigationCompleted& event);

// Renderer ended or unresponsive: reload, or the connecting screen when it happened soon after
// the previous failure; an unresponsive renderer is ended first. Other kinds are only logged.
void on_process_failed(platform::App& app, const platform::ProcessFailed& event);

// The console renderer may hold 2 GiB. The console is a dashboard of tables and live call lists:
// a heavy session stays well under 1 GiB, so the limit leaves room for it while stopping a page
// that streams without end long before it takes the desktop's memory.
inline constexpr std::uint64_t renderer_memory_limit = std::uint64_t{2048} * 1024 * 1024;
// How often its resident size is read (a few bytes from the system each time), and how often
// once it holds half the limit or more. The slow reading is most of what wakes the program at
// idle, so it is seldom; the fast one catches a page on its way up: one growing by 500 MB a
// second is ended at most half a second after it passes the limit once a reading has seen it
// past half, and at worst at the first reading past the limit, about 3 GB (no more than one
// slow interval of growth beyond half the limit).
inline constexpr std::chrono::milliseconds renderer_memory_interval{4000};
inline constexpr std::chrono::milliseconds renderer_memory_interval_near_limit{500};

// Reads the console renderer's resident size once; past the limit it logs "console web process
// uses N MiB, over its limit of 2048 MiB; ending it" and ends the renderer, which then recovers
// as one that stopped answering does. The time until the next reading.
std::chrono::milliseconds check_renderer_memory(platform::App& app);

// Reads it every renderer_memory_interval (or the shorter one near the limit) from now on.
void watch_renderer_memory(platform::App& app);

}  // namespace kv
