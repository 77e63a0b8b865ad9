// Drives the guest page in headless Chromium for the tests, one message per line on stdin/stdout.
//   argv: <page url> <camera .y4m> <microphone .wav> [deny]   ("deny": the camera prompt is refused)
//   in:  "JOIN <login> <password> <code> [create]"  -> out: "CLICKED" once "Dołącz" is clicked
//   in:  "PLAYING <ms>"     -> out: "PLAYING <json>": the OBS picture plays (first frame since the
//                              click, size, frames decoded at two times, a colour of its left half)
//   in:  "ERROR <ms>"       -> out: "ERROR-TEXT <text>" once the page shows an error
//   in:  "SCREENSHOT <path>" -> out: "SAVED"
//   in:  "WATCH"            -> out: "WATCHING": from now each picture the remote video shows is noted
//   in:  "MARK <name>"      -> out: "MARKED": notes when this line came (the test changed something)
//   in:  "FRAMES"           -> out: "FRAMES <json>": the marks, each picture shown since WATCH as
//                              [when, RTP timestamp], and the video's getStats figures at WATCH and now
//   in:  "STATS"            -> out: "STATS <json>": those getStats figures now, with what the page sends
//   (times in ms on the clock both the page and this driver read: performance.timeOrigin + now())
// Anything that goes wrong answers "FAILED <why>". The page comes from the service itself.
const path = require('path');
const fs = require('fs');
const os = require('os');
const readline = require('readline');
const { performance } = require('perf_hooks');
const { chromium } = require('playwright-core');

const [pageUrl, camera, microphone, mode] = process.argv.slice(2);
const send = line => process.stdout.write(line + '\n');
const marks = [];
let watchedFrom = {};
// The page's received video as getStats has it (run in the page).
async function videoStats() {
  const out = {};
  for (const pc of window.testPeers)
    if (pc.connectionState === 'connected')
      (await pc.getStats()).forEach(r => {
        if (r.type === 'inbound-rtp' && r.kind === 'video') {
          for (const k of ['framesDecoded', 'keyFramesDecoded', 'pliCount', 'firCount', 'nackCount', 'freezeCount',
            'totalFreezesDuration', 'packetsLost', 'framesDropped'])
            out[k] = (out[k] || 0) + (r[k] || 0);
        } else if (r.type === 'outbound-rtp' && r.kind === 'video') {
          out.sentBytes = (out.sentBytes || 0) + r.bytesSent + r.headerBytesSent;
          out.targetBitrate = r.targetBitrate;
          out.sentWidth = r.frameWidth;
          out.sentFps = r.framesPerSecond;
          out.limitedBy = r.qualityLimitationReason;
        } else if (r.type === 'candidate-pair' && r.nominated && r.state === 'succeeded') {
          out.availableOutgoingBitrate = r.availableOutgoingBitrate;
          out.rttMs = Math.round((r.currentRoundTripTime || 0) * 1000);
        } else if (r.type === 'transport') {
          out.transportBytesSent = r.bytesSent;
        }
      });
  out.at = performance.timeOrigin + performance.now();
  return out;
}

(async () => {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'guest-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 412, height: 860 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--autoplay-policy=no-user-gesture-required', '--allow-loopback-in-peer-connection',
      mode === 'deny' ? '--use-fake-ui-for-media-stream=deny' : '--use-fake-ui-for-media-stream',
      '--use-fake-device-for-media-stream', '--use-file-for-fake-video-capture=' + camera,
      '--use-file-for-fake-audio-capture=' + microphone,
      // A service on a lab address, not loopback: the page still needs its camera and microphone.
      ...(/^(127\.|localhost$)/.test(new URL(pageUrl).hostname) ? []
        : ['--unsafely-treat-insecure-origin-as-secure=' + new URL(pageUrl).origin])],
  });
  const page = context.pages()[0] || await context.newPage();
  // The page keeps its peer connection to itself; the tests read its figures all the same.
  await page.addInitScript(() => {
    const Original = window.RTCPeerConnection;
    window.testPeers = [];
    window.RTCPeerConnection = function (...args) {
      const pc = new Original(...args);
      window.testPeers.push(pc);
      return pc;
    };
    window.RTCPeerConnection.prototype = Original.prototype;
    Object.assign(window.RTCPeerConnection, Original);
    window.RTCPeerConnection.generateCertificate = Original.generateCertificate;
  });
  // Whatever the page's Content-Security-Policy blocked: the page must need nothing it forbids.
  const blocked = [];
  page.on('console', m => {
    process.stderr.write('[page] ' + m.text() + '\n');
    if (/Content Security Policy/i.test(m.text()))
      blocked.push(m.text());
  });
  page.on('pageerror', e => process.stderr.write('[page error] ' + e + '\n'));
  const finish = async () => {
    await context.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
    process.exit(0);
  };
  const response = await page.goto(pageUrl);
  if (!response || !response.ok())
    throw new Error('the page did not load: ' + (response ? response.status() : 'no response'));
  send('READY');

  const lines = readline.createInterface({ input: process.stdin });
  lines.on('close', finish);
  for await (const line of lines) {
    const [command, ...rest] = line.split(' ');
    try {
      if (command === 'JOIN') {
        const [login, password, code, create] = rest;
        await page.fill('#login', login);
        await page.fill('#password', password);
        await page.fill('#code', code);
        await page.setChecked('#create-account', create === 'create');
        await page.evaluate(() => {
          // When the guest clicked, as the page's own clock has it.
          document.getElementById('join-form').addEventListener('submit', () => {
            window.clickedAt = performance.now();
          }, { capture: true, once: true });
        });
        await page.click('#join');
        send('CLICKED');
      } else if (command === 'PLAYING') {
        const timeout = Number(rest[0]);
        await page.waitForFunction(() => {
          const video = document.getElementById('remote');
          return video.videoWidth > 0 && video.getVideoPlaybackQuality().totalVideoFrames > 0;
        }, null, { timeout, polling: 10 });
        const first = await page.evaluate(() => ({
          firstFrameMs: Math.round(performance.now() - window.clickedAt),
          frames: document.getElementById('remote').getVideoPlaybackQuality().totalVideoFrames,
        }));
        // The page's own figures are refreshed every second.
        await page.waitForFunction(() => Number(document.getElementById('stats').dataset.framesDecoded) > 0,
          null, { timeout });
        const decodedBefore = await page.evaluate(() => Number(document.getElementById('stats').dataset.framesDecoded));
        // A third of a second of pictures more, given time for a stall: after a lost packet the picture
        // waits for the next key frame (every two seconds from OBS).
        await page.waitForFunction(([decoded, frames]) => {
          const video = document.getElementById('remote');
          return Number(document.getElementById('stats').dataset.framesDecoded) >= decoded + 10 &&
            video.getVideoPlaybackQuality().totalVideoFrames >= frames + 10;
        }, [decodedBefore, first.frames], { timeout: 10000, polling: 100 }).catch(() => {});
        const later = await page.evaluate(() => {
          const video = document.getElementById('remote');
          const canvas = document.createElement('canvas');
          canvas.width = video.videoWidth;
          canvas.height = video.videoHeight;
          const painter = canvas.getContext('2d');
          painter.drawImage(video, 0, 0);
          // A point of the left half, where the OBS pattern is flat.
          const pixel = painter.getImageData(Math.floor(canvas.width / 8), Math.floor(canvas.height / 4), 1, 1).data;
          const stats = document.getElementById('stats');
          return {
            width: video.videoWidth, height: video.videoHeight,
            frames: video.getVideoPlaybackQuality().totalVideoFrames,
            decoded: Number(stats.dataset.framesDecoded), statsWidth: Number(stats.dataset.width),
            rttMs: stats.dataset.rttMs, sentCodec: stats.dataset.sentCodec,
            rgb: [pixel[0], pixel[1], pixel[2]], status: document.getElementById('status').textContent,
            statsText: stats.textContent, error: document.getElementById('error').textContent,
          };
        });
        send('PLAYING ' + JSON.stringify({ ...later, firstFrameMs: first.firstFrameMs,
          framesBefore: first.frames, decodedBefore, blocked }));
      } else if (command === 'STATUS') {
        // STATUS <timeout ms> <text the status line starts with>
        const expected = rest.slice(1).join(' ');
        await page.waitForFunction(start => document.getElementById('status').textContent.startsWith(start),
          expected, { timeout: Number(rest[0]), polling: 50 });
        send('STATUS-TEXT ' + await page.textContent('#status'));
      } else if (command === 'ERROR') {
        await page.waitForSelector('#error:not([hidden])', { timeout: Number(rest[0]) });
        send('ERROR-TEXT ' + await page.textContent('#error'));
      } else if (command === 'SCREENSHOT') {
        // Taken while linked, if the link is up within a few seconds.
        await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Połączono'),
          null, { timeout: 5000 }).catch(() => {});
        await page.screenshot({ path: rest.join(' '), fullPage: true });
        send('SAVED');
      } else if (command === 'WATCH') {
        await page.evaluate(() => {
          const clock = () => performance.timeOrigin + performance.now();
          window.watched = [];
          const video = document.getElementById('remote');
          const onFrame = (at, metadata) => {
            window.watched.push([clock(), metadata.rtpTimestamp === undefined ? -1 : metadata.rtpTimestamp]);
            video.requestVideoFrameCallback(onFrame);
          };
          video.requestVideoFrameCallback(onFrame);
        });
        watchedFrom = await page.evaluate(videoStats);
        marks.length = 0;
        send('WATCHING');
      } else if (command === 'STATS') {
        send('STATS ' + JSON.stringify(await page.evaluate(videoStats)));
      } else if (command === 'MARK') {
        marks.push([rest[0], performance.timeOrigin + performance.now()]);
        send('MARKED');
      } else if (command === 'FRAMES') {
        const after = await page.evaluate(videoStats);
        send('FRAMES ' + JSON.stringify({ marks: Object.fromEntries(marks),
          frames: await page.evaluate(() => window.watched), before: watchedFrom, after }));
      } else {
        send('FAILED unknown command ' + command);
      }
    } catch (e) {
      const state = await page.evaluate(() => document.getElementById('status').textContent + ' | ' +
        document.getElementById('error').textContent).catch(() => '');
      send('FAILED ' + String(e).split('\n')[0] + ' | ' + state);
    }
  }
})().catch(e => {
  send('FAILED ' + String(e).replace(/\n/g, ' '));
  process.exit(1);
});
