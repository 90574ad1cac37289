// The connecting screen's states in the engine that ships it, each in a fresh load: a fresh
// start, the offline verdict (texts, the focused button, the progress bar hidden in place), the
// proxy's and the certificate's texts.
// run: /index.html
'use strict';
{
  const { equal, ok } = kvtest;
  const OFFLINE_TEXT = 'Can\u2019t reach Kestrava. Check your internet connection. Trying again shortly.';
  const $ = (selector) => document.querySelector(selector);
  const shown = (selector) => { const e = $(selector); return !!e && getComputedStyle(e).display !== 'none' && e.getClientRects().length > 0; };
  const details = [
    [{ proxy: 'proxy.corp.example' }, 'Can\u2019t reach Kestrava: the proxy proxy.corp.example does not answer. Trying again shortly.'],
    [{ proxy: '' }, 'Can\u2019t reach Kestrava: the proxy does not answer. Trying again shortly.'],
    [{ proxy: '<b>x</b>' }, 'Can\u2019t reach Kestrava: the proxy <b>x</b> does not answer. Trying again shortly.'],
    [{ proxy: 7 }, OFFLINE_TEXT],
    [{ certificate: 'missing' }, 'The console asks for a certificate that this computer does not have.'],
    [{ certificate: 'missing', proxy: 'proxy.corp.example' }, 'The console asks for a certificate that this computer does not have.'],
    [{ certificate: 'missing', card: 'Operator card' }, 'The console asks for the certificate on the card \u201cOperator card\u201d, which is no longer there. Insert the card and press \u201cTry again\u201d; if the console still asks for it, restart Kestrava.'],
    [{ certificate: 'other' }, OFFLINE_TEXT],
    [{}, OFFLINE_TEXT],
    [null, OFFLINE_TEXT],
  ];

  kvtest.eachDocument('a fresh start, then the offline verdict with each detail and its text', [
    async () => {
      equal($('#status').textContent, 'Connecting', 'a fresh start');
      equal(shown('#retry'), false, 'the button before a verdict');
      window.__kvHealth(false);
      equal($('#status').textContent, OFFLINE_TEXT);
      equal(shown('#retry'), true, 'the button');
      equal(document.activeElement.id, 'retry', 'the focus');
      equal(document.body.classList.contains('offline'), true);
      const bar = $('.progress');
      equal(getComputedStyle(bar).visibility, 'hidden', 'the progress bar');
      const box = bar.getBoundingClientRect();
      equal(`${box.width}x${box.height}`, '168x2', 'the progress bar keeps its place');
    },
    ...details.map(([detail, text]) => async () => {
      window.__kvHealth(false, detail);
      equal($('#status').textContent, text, JSON.stringify(detail));
      equal(document.querySelectorAll('#status b').length, 0, JSON.stringify(detail));
      ok(shown('#retry'), JSON.stringify(detail));
    }),
  ]);
}
