// The Chromium pair of duetcast-network-bench: two headless Chromium browsers, the sending one in
// the lab's side-a namespace and the receiving one in side b, each started through
// `ip netns exec`, so their media crosses the lab's forwarder like the plug-in's does. Signalling
// is carried here by page.evaluate, so no signalling network is needed.
//
// Usage: node chromium-bench.js <side-a namespace> <side-b namespace>
// One command a line on stdin, one answer a line on stdout:
//   LINK <links> <max bits/s>   -> LINKED | ERROR <why>    (links from a to b, H.264)
//   WARM <ms> <bits/s>           -> WARMED <ms taken> <target>  (until each link's encoder target
//                                  reaches the rate given, or the time is up)
//   START                        measuring starts (getStats every 250 ms, pictures read back)
//   MARK burst-end | cap <kb/s> | lift <kb/s>   the bench changed the path now
//   STOP                         -> FIGURES key=value ...   (see figures() below)
// End of input closes both browsers.
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');
const { performance } = require('perf_hooks');
const { chromium } = require('playwright-core');

const send = line => process.stdout.write(line + '\n');
const now = () => performance.timeOrigin + performance.now();
const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));
const html = fs.readFileSync(path.join(__dirname, 'chromium-bench.html'));
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'duetcast-chromium-bench-'));

async function browserIn(namespace) {
  // playwright starts the executable it is given; this one enters the namespace first.
  const launcher = path.join(work, 'chromium-' + namespace);
  fs.writeFileSync(launcher, `#!/bin/sh\nexec ip netns exec '${namespace}' /usr/bin/chromium "$@"\n`, { mode: 0o755 });
  const browser = await chromium.launch({
    executablePath: launcher,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required',
      '--disable-background-timer-throttling', '--disable-renderer-backgrounding',
      '--disable-backgrounding-occluded-windows', '--use-fake-ui-for-media-stream',
      '--use-fake-device-for-media-stream'],
  });
  const page = await browser.newPage();
  page.on('console', m => process.stderr.write(`[${namespace}] ${m.text()}\n`));
  // The page comes from here, not from a network: the namespaces have only the lab link.
  await page.route('http://localhost/**', route => route.fulfill({ contentType: 'text/html', body: html }));
  await page.goto('http://localhost/');
  // A granted microphone lets Chromium gather the namespace's real address (else it hides it
  // behind an mDNS name nobody in the lab can resolve).
  await page.evaluate(async () => { window.keepAlive = await navigator.mediaDevices.getUserMedia({ audio: true }); });
  return { browser, page };
}

const percentile = (values, p) => {
  if (!values.length)
    return -1;
  const sorted = [...values].sort((x, y) => x - y);
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
};
const round = (value, digits = 0) => (value < 0 || !isFinite(value) ? -1 : Number(value.toFixed(digits)));

// The bits a second over the second before each sample, from a counter of bytes.
function windowRates(samples, field) {
  const out = [];
  for (let i = 0; i < samples.length; i++) {
    let j = i;
    while (j > 0 && samples[i].at - samples[j - 1].at <= 1000)
      j--;
    if (j < i && samples[i][field] !== undefined && samples[j][field] !== undefined)
      out.push({ at: samples[i].at, rate: (samples[i][field] - samples[j][field]) * 8000 / (samples[i].at - samples[j].at) });
  }
  return out;
}

// From the measurement's records: the figures the bench prints beside the plug-in's.
function figures(run, drawn, shown, maxBitrate) {
  const { start, stop, marks, sender, receiver } = run;
  const links = sender[0].length;
  const delta = (series, link, field) =>
    (series[series.length - 1][link][field] || 0) - (series[0][link][field] || 0);
  const sum = (series, field) => [...Array(links).keys()].reduce((s, l) => s + delta(series, l, field), 0);
  const out = {};
  out.recvd = sum(receiver, 'framesReceived');
  out.decoded = sum(receiver, 'framesDecoded');
  out.freezeCount = sum(receiver, 'freezeCount');
  out.freezesMs = round(sum(receiver, 'totalFreezesDuration') * 1000);
  out.dropped = sum(receiver, 'framesDropped');
  out.keys = sum(receiver, 'keyFramesDecoded');
  out.pli = sum(receiver, 'pliCount');
  out.nack = sum(receiver, 'nackCount');
  out.lost = sum(receiver, 'packetsLost');

  // Pictures shown (a new number), stills over 100 ms, delays from drawing to showing.
  const delays = [], shownAt = [];
  let freezes = 0, longest = 0;
  for (let link = 0; link < links; link++) {
    let last = start, lastNumber = -1;
    for (const [l, n, at] of shown) {
      if (l !== link || n === lastNumber)
        continue;
      lastNumber = n;
      const still = at - last;
      if (still > 100)
        freezes++;
      longest = Math.max(longest, still);
      last = at;
      shownAt.push(at);
      if (drawn[n] !== undefined && at > drawn[n] && at - drawn[n] < 5000)
        delays.push({ at, ms: at - drawn[n] });
    }
    longest = Math.max(longest, stop - last);
  }
  shownAt.sort((x, y) => x - y);
  out.shown = shownAt.length;
  out.freezes = freezes;
  out.longest = round(longest);
  out.p50 = round(percentile(delays.map(d => d.ms), 0.5));
  out.p99 = round(percentile(delays.map(d => d.ms), 0.99));

  // From each burst's end to the next new picture.
  let burst = -1;
  for (const mark of marks.filter(m => m.kind === 'burst-end')) {
    const next = shownAt.find(at => at >= mark.at);
    if (next !== undefined)
      burst = Math.max(burst, next - mark.at);
  }
  out.burst = round(burst);

  // Rates: what left the sender (the whole transport: media, retransmissions, RTCP), the
  // encoder's target and the estimate, per link and together.
  const seconds = (stop - start) / 1000;
  const perLink = [...Array(links).keys()].map(l => delta(sender, l, 'bytesSent') * 8 / seconds / 1e6);
  out.sentMbps = round(perLink.reduce((s, r) => s + r, 0), 2);
  const last = sender[sender.length - 1];
  out.targetMbps = round(last.reduce((s, l) => s + (l.targetBitrate || 0), 0) / 1e6, 2);
  out.availMbps = round(last.reduce((s, l) => s + (l.available || 0), 0) / 1e6, 2);
  out.fps = round(last[0].framesPerSecond || 0);
  out.width = last[0].frameWidth || 0;
  out.limit = last[0].qualityLimitationReason || '-';
  out.encoder = (last[0].encoderImplementation || '-').replace(/\s+/g, '_');
  if (links > 1) {
    // Each link's share over the second half, when both have found their rate.
    const half = sender.findIndex(s => s[0].at >= start + (stop - start) / 2);
    const tail = sender.slice(Math.max(0, half));
    const span = (tail[tail.length - 1][0].at - tail[0][0].at) / 1000;
    out.share = perLink.map((_, l) => round(delta(tail, l, 'bytesSent') * 8 / span / 1e6, 2)).join('/');
  }

  // A cap: when the sent rate (the sum over links, over one second) went under it to stay until
  // the next change, and the delays after that.
  const total = sender.map(s => ({ at: s[0].at, bytes: s.reduce((sum, l) => sum + (l.bytesSent || 0), 0) }));
  const rates = windowRates(total, 'bytes');
  const caps = marks.filter(m => m.kind === 'cap');
  if (caps.length) {
    const cap = caps[caps.length - 1];
    const next = marks.find(m => m.at > cap.at);
    const end = next ? next.at : stop;
    const during = rates.filter(r => r.at >= cap.at && r.at <= end);
    let settled = -1;
    for (let i = during.length - 1; i >= 0 && during[i].rate <= cap.value * 1000; i--)
      settled = during[i].at;
    out.settle = settled < 0 ? -1 : round(settled - cap.at);
    const after = delays.filter(d => settled >= 0 && d.at >= settled && d.at <= end).map(d => d.ms);
    out.p50settled = round(percentile(after, 0.5));
    out.p99settled = round(percentile(after, 0.99));
  }
  // The cap lifted: until the encoder's target is back within 10 % of the profile's rate.
  const lift = marks.find(m => m.kind === 'lift');
  if (lift) {
    const back = sender.find(s => s[0].at >= lift.at &&
      s.reduce((sum, l) => sum + (l.targetBitrate || 0), 0) >= 0.9 * maxBitrate * links);
    out.climb = back ? round(back[0].at - lift.at) : -1;
  }
  return out;
}

(async () => {
  const [nsA, nsB] = process.argv.slice(2);
  if (!nsB)
    throw new Error('usage: chromium-bench.js <side-a namespace> <side-b namespace>');
  const a = await browserIn(nsA), b = await browserIn(nsB);
  send('READY');

  let run = null, sampling = null, maxBitrate = 0;
  const finish = async () => {
    await Promise.all([a.browser.close(), b.browser.close()].map(p => p.catch(() => {})));
    fs.rmSync(work, { recursive: true, force: true });
    process.exit(0);
  };
  // Commands run one after another; the end of input closes the browsers after the last one.
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    const [command, ...words] = line.trim().split(/\s+/);
    try {
      if (command === 'LINK') {
        const links = Number(words[0]);
        maxBitrate = Number(words[1]);
        for (let link = 0; link < links; link++) {
          const offer = await a.page.evaluate(([l, rate]) => offer(l, rate), [link, maxBitrate]);
          const answer = await b.page.evaluate(([l, sdp]) => answer(l, sdp), [link, offer]);
          await a.page.evaluate(([l, sdp]) => accept(l, sdp), [link, answer]);
        }
        const until = now() + 20000;
        while (!(await a.page.evaluate(() => connected()) && await b.page.evaluate(() => connected())))
          if (now() > until)
            throw new Error('the Chromium pair did not connect across the lab');
          else
            await sleep(100);
        send('LINKED');
      } else if (command === 'WARM') {
        const began = now(), until = began + Number(words[0]), wanted = Number(words[1]);
        let target = 0;
        do {
          await sleep(250);
          target = Math.min(...(await a.page.evaluate(() => sample())).map(l => l.targetBitrate || 0));
        } while (target < wanted && now() < until);
        send(`WARMED ${Math.round(now() - began)} ${target}`);
      } else if (command === 'START') {
        await b.page.evaluate(() => takeShown());
        run = { start: now(), marks: [], sender: [], receiver: [], drawnAtStart: await a.page.evaluate(() => drawnCount) };
        const take = async () => {
          const [s, r] = await Promise.all([a.page.evaluate(() => sample()), b.page.evaluate(() => sample())]);
          run.sender.push(s);
          run.receiver.push(r);
        };
        await take();
        sampling = setInterval(() => take().catch(() => {}), 250);
      } else if (command === 'MARK') {
        run.marks.push({ at: now(), kind: words[0], value: Number(words[1] || 0) });
      } else if (command === 'STOP') {
        clearInterval(sampling);
        run.stop = now();
        const [s, r] = await Promise.all([a.page.evaluate(() => sample()), b.page.evaluate(() => sample())]);
        run.sender.push(s);
        run.receiver.push(r);
        const drawn = await a.page.evaluate(since => drawnSince(since), run.start - 5000);
        const shown = (await b.page.evaluate(() => takeShown())).filter(([, , at]) => at <= run.stop);
        if (process.env.CHROMIUM_BENCH_DEBUG)
          process.stderr.write(JSON.stringify({ start: run.start, stop: run.stop, sender: run.sender, receiver: run.receiver }) + "\n");
        const out = figures(run, drawn, shown, maxBitrate);
        out.drawn = (await a.page.evaluate(() => drawnCount)) - run.drawnAtStart;
        send('FIGURES ' + Object.entries(out).map(([k, v]) => `${k}=${v}`).join(' '));
      }
    } catch (e) {
      send('ERROR ' + String(e).replace(/\n/g, ' '));
    }
  }
  await finish();
})().catch(e => {
  send('ERROR ' + String(e).replace(/\n/g, ' '));
  process.exit(1);
});
