"""The real program against the console stand-in: with the site up, the connecting screen's
probe passes and the console webview goes on to the sign-in page, over TLS the system trusts."""

from __future__ import annotations

import unittest

from harness import (BAR_HEIGHT, CONSOLE_ORIGIN, VERSION, ProgramTestCase, Screenshot, close_to, content_rect,
                     standin_control, standin_requests, wait_until, x)

STANDIN_PAGE_COLOUR = (0x1B, 0x24, 0x30)  # the stand-in's own page background
TOKEN = f"ROVivozuZeriroz/{VERSION}"
CONSOLE_PORT = CONSOLE_ORIGIN.rsplit(":", 1)[1]


class ConsoleStandIn(ProgramTestCase):
    standin_settings = {"health": "up"}

    def console_requests(self) -> list[dict]:
        return [r for r in standin_requests(self.requests_mark) if r["site"] == "console"]

    def test_site_up_reaches_sign_in_page(self):
        program = self.launch()
        wid = program.wait_window()

        def signed_in_page_requested():
            return [r for r in self.console_requests()
                    if r["method"] == "GET" and r["path"] == "/desktop/login"
                    and r["query"] == "next=/dashboard/vizizo"]
        page = wait_until(signed_in_page_requested, 30, "the console webview to request the sign-in page")[0]
        self.assertIn(TOKEN, page["headers"].get("User-Agent", ""), page)

        probe = [r for r in self.console_requests() if r["path"] == "/api/v1/health"]
        self.assertTrue(probe, "the probe never asked the health endpoint")
        self.assertIn(TOKEN, probe[0]["headers"].get("User-Agent", ""), probe[0])
        self.assertLess(probe[0]["seq"], page["seq"], "the sign-in page was loaded before the probe")

        def page_shown():
            shot = Screenshot()
            r = content_rect(wid, shot)
            got = shot.pixel(r.x + 8, r.y + BAR_HEIGHT + 8)
            return got if close_to(got, STANDIN_PAGE_COLOUR) else None
        try:
            wait_until(page_shown, 20, "the sign-in page on screen")
        finally:
            self.screenshot("sign-in")


    def click_blank(self, wid: int) -> None:
        """Clicks an empty spot of the console page, which gives it the keyboard focus."""
        r = content_rect(wid)
        x("xdotool", "mousemove", str(r.x + r.width - 40), str(r.y + r.height - 40), "click", "1")

    def page_loaded(self, path: str) -> bool:
        return any(l.endswith(f"[INFO] page loaded: {path}") for l in self.session.log_lines())

    def test_link_to_another_site_goes_to_the_system_handler(self):
        # Every dashboard page comes up with its link to the other site focused.
        standin_control(focus="link-other")
        program = self.launch()
        wid = program.wait_window()
        wait_until(lambda: self.page_loaded("/desktop/login"), 30, "the sign-in page")
        self.click_blank(wid)
        x("xdotool", "key", "Return")  # signs in with the prefilled form
        wait_until(lambda: self.page_loaded("/dashboard/vizizo"), 20, "the overview page after signing in")
        self.click_blank(wid)
        x("xdotool", "key", "Return")  # follows the focused link
        opened = wait_until(self.session.opened, 10, "the system handler to be called")
        self.assertEqual(opened, [f"https://127.0.0.1:{int(CONSOLE_PORT) + 1}/landing"])
        self.assertEqual([r for r in standin_requests(self.requests_mark) if r["site"] == "other"], [],
                         "the console webview loaded the other site itself")


if __name__ == "__main__":
    unittest.main()
