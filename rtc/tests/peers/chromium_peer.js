// Drives one headless Chromium page for the tests, one message per line on stdin/stdout:
//   in:  "OFFER <sdp>"  -> out: "SDP answer <sdp>"   (the page answers our offer)
//   in:  "MAKE-OFFER"   -> out: "SDP offer <sdp>"    (the page offers) ; in: "ANSWER <sdp>"
//   in:  "STATS"        -> out: "RESULT <json>"
// Line ends inside descriptions are escaped. The page is served over loopback HTTP.
const http = require('http');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');
const { chromium } = require('playwright-core');

const escape = s => s.replace(/\\/g, '\\\\').replace(/\r/g, '\\r').replace(/\n/g, '\\n');
const unescape = s => s.replace(/\\(.)/g, (_, c) => (c === 'r' ? '\r' : c === 'n' ? '\n' : c));
const send = line => process.stdout.write(line + '\n');

(async () => {
  const html = fs.readFileSync(path.join(__dirname, 'chromium_page.html'));
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(html);
  });
  await new Promise(resolve => server.listen(0, '127.0.0.1', resolve));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'rtc-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--autoplay-policy=no-user-gesture-required', '--allow-loopback-in-peer-connection',
      '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'],
  });
  const page = context.pages()[0] || await context.newPage();
  page.on('console', m => process.stderr.write('[page] ' + m.text() + '\n'));
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  send('READY');

  const finish = async () => {
    await context.close().catch(() => {});
    server.close();
    fs.rmSync(profile, { recursive: true, force: true });
    process.exit(0);
  };
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('close', finish);
  for await (const line of lines) {
    const space = line.indexOf(' ');
    const command = space < 0 ? line : line.slice(0, space);
    const rest = space < 0 ? '' : line.slice(space + 1);
    try {
      if (command === 'OFFER')
        send('SDP answer ' + escape(await page.evaluate(sdp => answer(sdp), unescape(rest))));
      else if (command === 'MAKE-OFFER')
        send('SDP offer ' + escape(await page.evaluate(() => offer())));
      else if (command === 'ANSWER')
        await page.evaluate(sdp => accept(sdp), unescape(rest));
      else if (command === 'STATS')
        send('RESULT ' + JSON.stringify(await page.evaluate(() => stats())));
    } catch (e) {
      send('ERROR ' + String(e).replace(/\n/g, ' '));
    }
  }
})().catch(e => {
  send('ERROR ' + String(e).replace(/\n/g, ' '));
  process.exit(1);
});
