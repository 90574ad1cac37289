"""The real program against the console stand-in: with the site up, the connecting screen's
probe passes and the console webview goes on to the sign-in page, over TLS the system trusts."""

from __future__ import annotations

import unittest

from harness import (BAR_HEIGHT, VERSION, ProgramTestCase, Screenshot, close_to, content_rect,
                     standin_requests, wait_until)

STANDIN_PAGE_COLOUR = (0x1B, 0x24, 0x30)  # the stand-in's own page background
TOKEN = f"ROVivozuZeriroz/{VERSION}"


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


if __name__ == "__main__":
    unittest.main()
