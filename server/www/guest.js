// The guest's side of a Duetcast room: the same REST calls and signalling messages as the OBS
// plug-in, so the OBS side cannot tell a browser from another PC. Plain script, no build step.
'use strict';

const REQUEST_TIMEOUT_MS = 15000;
// A peer that is online and negotiating but not linked after this long counts as a failed link.
const LINK_TIMEOUT_MS = 25000;
const STATS_INTERVAL_MS = 1000;
// Waits between attempts to bring back a lost signalling channel or a lost link: doubling from the
// first to the ceiling, each spread by a fifth either way so that two sides do not retry in step.
const SIGNALING_RETRY = { firstMs: 500, ceilingMs: 10000 };
const LINK_RETRY = { firstMs: 1000, ceilingMs: 30000 };
// A link that received nothing this long is not trusted for a peer that comes back.
const SILENT_LINK_MS = 2500;
// "disconnected" this long counts as lost.
const DISCONNECTED_LIMIT_MS = 3000;

class Backoff {
  constructor({ firstMs, ceilingMs }) {
    this.firstMs = firstMs;
    this.ceilingMs = ceilingMs;
    this.attempts = 0;
  }

  next() {
    this.attempts += 1;
    const nominal = Math.min(this.ceilingMs, this.firstMs * 2 ** Math.min(this.attempts - 1, 20));
    return Math.round(nominal * (0.8 + 0.4 * Math.random()));
  }

  reset() {
    this.attempts = 0;
  }
}

const text = {
  camera: 'Dostęp do kamery i mikrofonu…',
  cameraRefused: 'Brak zgody na kamerę lub mikrofon — zezwól na nie w przeglądarce i spróbuj ponownie.',
  cameraMissing: 'Nie znaleziono kamery lub mikrofonu.',
  cameraBusy: 'Kamera lub mikrofon są zajęte przez inny program.',
  cameraFailed: 'Nie udało się włączyć kamery lub mikrofonu: ',
  insecure: 'Przeglądarka daje dostęp do kamery tylko na stronie https:// (lub na localhost).',
  noH264: 'Ta przeglądarka nie wysyła H.264 w profilu, który odbiera OBS — użyj Chrome, Edge lub Safari.',
  loggingIn: 'Logowanie…',
  registering: 'Tworzenie konta…',
  joiningRoom: 'Dołączanie do pokoju…',
  credentials: 'Pobieranie TURN i tokenu sygnalizacji…',
  signaling: 'Łączenie z sygnalizacją…',
  waiting: 'Pokój połączony — oczekiwanie na OBS',
  online: ' · online · łączenie WebRTC…',
  offline: ' · offline',
  linked: 'Połączono z OBS — obraz i dźwięk płyną',
  interrupted: 'Połączenie przerwane — ponawianie…',
  signalingLost: 'Sygnalizacja rozłączona — dołącz ponownie.',
  signalingBack: 'Sygnalizacja rozłączona — ponowne łączenie…',
  reconnecting: 'Łączenie ponownie… (próba ',
  serverUnreachable: 'Nie można połączyć się z serwerem Duetcast — sprawdź połączenie z siecią.',
  serverFailed: 'Serwer Duetcast odpowiedział błędem ',
  linkFailed: 'Połączenie z OBS nie powiodło się — sprawdź sieć i spróbuj ponownie.',
  roomToken: 'Pokój nie przyjął tego połączenia — dołącz ponownie.',
  signalingError: 'Błąd sygnalizacji: ',
  left: 'Rozłączono',
  noStats: 'Statystyki pojawią się po połączeniu',
};

const $ = id => document.getElementById(id);
const ui = {
  form: $('join-form'), login: $('login'), password: $('password'), code: $('code'),
  create: $('create-account'), join: $('join'), leave: $('leave'), status: $('status'),
  error: $('error'), remote: $('remote'), local: $('local'), stats: $('stats'),
};

// status: the service's HTTP status, 0 when it was not reached.
class GuestError extends Error {
  constructor(message, status = 0) {
    super(message);
    this.status = status;
  }
}

function showStatus(message) {
  ui.status.textContent = message;
}

function showError(message) {
  ui.error.textContent = message;
  ui.error.hidden = !message;
}

// One REST call; every failure becomes a GuestError with a text the guest can act on.
async function api(method, path, body, token) {
  const headers = {};
  if (body !== undefined)
    headers['Content-Type'] = 'application/json';
  if (token)
    headers.Authorization = 'Bearer ' + token;
  let response;
  try {
    response = await fetch(path, {
      method, headers, body: body === undefined ? undefined : JSON.stringify(body),
      cache: 'no-store', signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS),
    });
  } catch (e) {
    throw new GuestError(text.serverUnreachable);
  }
  let reply = null;
  try {
    reply = await response.json();
  } catch (e) {
    reply = null;
  }
  if (!response.ok) {
    const message = reply && typeof reply.message === 'string' ? reply.message : '';
    throw new GuestError(message || text.serverFailed + response.status + '.', response.status);
  }
  if (!reply || typeof reply !== 'object')
    throw new GuestError(text.serverFailed + response.status + '.', response.status);
  return reply;
}

async function openCamera() {
  if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia)
    throw new GuestError(text.insecure);
  try {
    return await navigator.mediaDevices.getUserMedia({
      video: { width: { ideal: 640 }, height: { ideal: 480 }, frameRate: { ideal: 30 } },
      audio: { echoCancellation: true, noiseSuppression: true },
    });
  } catch (e) {
    if (e.name === 'NotAllowedError' || e.name === 'SecurityError')
      throw new GuestError(text.cameraRefused);
    if (e.name === 'NotFoundError' || e.name === 'OverconstrainedError')
      throw new GuestError(text.cameraMissing);
    if (e.name === 'NotReadableError' || e.name === 'AbortError')
      throw new GuestError(text.cameraBusy);
    throw new GuestError(text.cameraFailed + e.message);
  }
}

// The codecs the plug-in decodes: H.264 constrained baseline in packetization mode 1, and Opus.
function preferredCodecs(kind) {
  const capabilities = RTCRtpReceiver.getCapabilities(kind);
  const codecs = capabilities ? capabilities.codecs : [];
  if (kind === 'audio')
    return codecs.filter(c => c.mimeType.toLowerCase() === 'audio/opus');
  return codecs.filter(c => c.mimeType.toLowerCase() === 'video/h264' &&
    /packetization-mode=1/.test(c.sdpFmtpLine || '') &&
    /profile-level-id=42e0/i.test(c.sdpFmtpLine || ''));
}

function preferCodecs(pc) {
  for (const transceiver of pc.getTransceivers()) {
    const kind = transceiver.receiver.track.kind;
    const codecs = preferredCodecs(kind);
    if (!codecs.length) {
      if (kind === 'video')
        throw new GuestError(text.noH264);
      continue;
    }
    transceiver.setCodecPreferences(codecs);
  }
}

// The plug-in names its sections "video" and "audio" and answers only sections it knows by name,
// so an offer of ours travels with those names (and without the header extension that would carry
// our own names in every packet); the answer's names are turned back before the browser sees it.
function sectionMids(sdp) {
  return sdp.split(/\r\n/).filter(line => line.startsWith('m=') || line.startsWith('a=mid:'))
    .reduce((sections, line) => {
      if (line.startsWith('m='))
        sections.push({ kind: line.slice(2).split(' ')[0], mid: null });
      else if (sections.length)
        sections[sections.length - 1].mid = line.slice(6);
      return sections;
    }, []);
}

function renameMids(sdp, rename) {
  return sdp.split(/\r\n/).filter(line => !/^a=extmap:\d+(\/\w+)? urn:ietf:params:rtp-hdrext:sdes:/.test(line))
    .map(line => {
      if (line.startsWith('a=mid:'))
        return 'a=mid:' + rename(line.slice(6));
      if (line.startsWith('a=group:BUNDLE '))
        return 'a=group:BUNDLE ' + line.slice(15).split(' ').map(rename).join(' ');
      return line;
    }).join('\r\n');
}

class Link {
  constructor(session) {
    this.session = session;
    this.toWire = new Map();
    this.toLocal = new Map();
    this.pendingCandidates = [];
    this.negotiated = false;
    this.offerApplied = false;
    this.receivedAt = performance.now();
    this.pc = new RTCPeerConnection({ iceServers: session.iceServers });
    // Video first, like the plug-in's own sections.
    for (const track of [...session.media.getVideoTracks(), ...session.media.getAudioTracks()]) {
      if (track.kind === 'video')
        track.contentHint = 'detail';
      this.pc.addTrack(track, session.media);
    }
    this.pc.onicecandidate = event => {
      if (!event.candidate || !event.candidate.candidate)
        return;
      this.session.send('ice-candidate', {
        candidate: event.candidate.candidate,
        mid: this.wireMid(event.candidate.sdpMid),
      });
    };
    this.pc.ontrack = event => {
      const stream = event.streams[0] || new MediaStream([event.track]);
      if (ui.remote.srcObject !== stream) {
        ui.remote.srcObject = stream;
        ui.remote.play().catch(() => {});
      }
    };
    this.pc.onconnectionstatechange = () => {
      console.info('Duetcast: WebRTC ' + this.pc.connectionState);
      this.session.onLinkState(this, this.pc.connectionState);
    };
  }

  wireMid(mid) {
    return this.toWire.get(mid) || mid;
  }

  async offer() {
    this.negotiated = true;
    preferCodecs(this.pc);
    await this.pc.setLocalDescription(await this.pc.createOffer());
    const sdp = this.pc.localDescription.sdp;
    for (const section of sectionMids(sdp)) {
      this.toWire.set(section.mid, section.kind);
      this.toLocal.set(section.kind, section.mid);
    }
    this.session.send('offer', { type: 'offer', sdp: renameMids(sdp, mid => this.wireMid(mid)) });
  }

  async accept(payload) {
    this.negotiated = true;
    if (payload.type === 'answer') {
      if (this.pc.signalingState !== 'have-local-offer')
        return;
      const sdp = renameMids(payload.sdp, mid => this.toLocal.get(mid) || mid);
      await this.pc.setRemoteDescription({ type: 'answer', sdp });
    } else {
      this.offerApplied = true;
      await this.pc.setRemoteDescription({ type: 'offer', sdp: payload.sdp });
      preferCodecs(this.pc);
      await this.pc.setLocalDescription(await this.pc.createAnswer());
      this.session.send('answer', { type: 'answer', sdp: this.pc.localDescription.sdp });
    }
    for (const candidate of this.pendingCandidates.splice(0))
      await this.addCandidate(candidate);
  }

  async addCandidate(payload) {
    if (!this.pc.remoteDescription) {
      this.pendingCandidates.push(payload);
      return;
    }
    const candidate = String(payload.candidate || '').replace(/^a=/, '');
    if (!candidate)
      return;
    const mid = this.toLocal.get(payload.mid) || payload.mid;
    try {
      await this.pc.addIceCandidate({ candidate, sdpMid: mid });
    } catch (e) {
      console.warn('candidate refused', e);
    }
  }

  connected() {
    return this.pc.connectionState === 'connected';
  }

  // Connected and still receiving.
  alive() {
    return this.connected() && performance.now() - this.receivedAt < SILENT_LINK_MS;
  }

  close() {
    this.pc.close();
  }
}

class Session {
  constructor() {
    this.closed = false;
    this.media = null;
    this.link = null;
    this.socket = null;
    this.joined = false;
    this.peer = { id: '', name: '', online: false };
    this.linkTimer = 0;
    this.statsTimer = 0;
    this.signalingTimer = 0;
    this.restartTimer = 0;
    this.signalingBackoff = new Backoff(SIGNALING_RETRY);
    this.linkBackoff = new Backoff(LINK_RETRY);
    this.lastStats = null;
    this.clickedAt = performance.now();
  }

  async start(username, password, code, createAccount) {
    showStatus(text.camera);
    this.media = await openCamera();
    this.check();
    ui.local.srcObject = this.media;

    showStatus(createAccount ? text.registering : text.loggingIn);
    const auth = await api('POST', createAccount ? '/api/register' : '/api/login', { username, password });
    this.check();
    this.token = auth.access_token;
    this.me = { id: auth.user.id, name: auth.user.username };

    showStatus(text.joiningRoom);
    const room = await api('POST', '/api/rooms/join', { invite_code: code.trim().toUpperCase() }, this.token);
    this.check();
    this.roomToken = room.room_token;
    for (const member of room.room.members || [])
      if (member.id !== this.me.id)
        this.peer = { id: member.id, name: member.username, online: !!member.online };

    showStatus(text.credentials);
    const [ws, turn] = await Promise.all([api('POST', '/api/ws-token', {}, this.token),
      api('GET', '/api/turn-credentials', undefined, this.token)]);
    this.check();
    this.iceServers = turn.ice_servers || [];
    this.link = new Link(this);
    this.openSignaling(ws.ws_token);
  }

  // A session the guest has left, or that failed, goes no further.
  check() {
    if (this.closed)
      throw new GuestError('');
  }

  openSignaling(wsToken) {
    showStatus(text.signaling);
    const url = new URL('/ws', location.href);
    url.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
    url.search = 'token=' + encodeURIComponent(wsToken);
    const socket = new WebSocket(url);
    this.socket = socket;
    socket.onopen = () => socket.send(JSON.stringify({ type: 'join', room_token: this.roomToken }));
    socket.onmessage = event => this.onMessage(event.data).catch(e => this.fail(e));
    socket.onclose = () => {
      if (this.socket !== socket || this.closed)
        return;
      // The link goes on carrying media meanwhile; the channel comes back by itself.
      this.joined = false;
      showStatus(text.signalingBack);
      this.scheduleSignaling();
    };
  }

  scheduleSignaling() {
    if (this.closed || this.signalingTimer)
      return;
    this.signalingTimer = setTimeout(() => {
      this.signalingTimer = 0;
      this.reopenSignaling().catch(e => this.fail(e));
    }, this.signalingBackoff.next());
  }

  // A fresh signalling token for the same room; a service that is away is asked again later, one
  // that refuses this guest ends the session.
  async reopenSignaling() {
    let ws;
    try {
      ws = await api('POST', '/api/ws-token', {}, this.token);
    } catch (e) {
      if (e instanceof GuestError && e.status >= 400 && e.status < 500)
        throw new GuestError(text.signalingLost);
      this.check();
      showStatus(text.signalingBack);
      return this.scheduleSignaling();
    }
    this.check();
    this.openSignaling(ws.ws_token);
  }

  send(type, payload) {
    if (!this.socket || this.socket.readyState !== WebSocket.OPEN || !this.peer.id)
      return;
    this.socket.send(JSON.stringify({ type, to_user_id: this.peer.id, payload }));
  }

  // Code-unit order, as the plug-in compares: the member whose id orders first offers.
  ordersFirst() {
    return this.me.id < this.peer.id;
  }

  async onMessage(data) {
    if (this.closed)
      return;
    let message;
    try {
      message = JSON.parse(data);
    } catch (e) {
      return;
    }
    if (message.type === 'joined') {
      this.joined = true;
      this.signalingBackoff.reset();
      // Back after a lost channel over a live link: nothing to negotiate.
      if (this.link.connected())
        return showStatus(text.linked);
      this.showPeer(text.waiting);
      if (this.peer.id && this.peer.online && this.ordersFirst() && !this.link.negotiated)
        await this.requestOffer();
      return;
    }
    if (message.type === 'presence')
      return this.updatePeer(message.user_id, message.username, !!message.online);
    if (message.type === 'error') {
      if (message.code === 'invalid-room-token')
        throw new GuestError(text.roomToken);
      if (message.code !== 'peer-offline')
        console.warn(text.signalingError + message.code);
      return;
    }
    // Only the room's other member may negotiate with the page: the owner it joined, once known.
    if (!message.from_user_id || (this.peer.id && message.from_user_id !== this.peer.id))
      return;
    await this.updatePeer(message.from_user_id, message.from_username, true);
    const payload = message.payload || {};
    // One offer per connection: another one comes from a peer that started anew.
    if (message.type === 'offer' && this.link.offerApplied)
      this.restartLink();
    if (message.type === 'offer' || message.type === 'answer')
      await this.link.accept(payload);
    else if (message.type === 'ice-candidate')
      await this.link.addCandidate(payload);
  }

  async updatePeer(id, name, online) {
    if (!id || id === this.me.id || (this.peer.id && id !== this.peer.id))
      return;
    const cameBack = online && !this.peer.online && id === this.peer.id;
    this.peer = { id, name: name || '', online };
    if (!online || !this.link.connected())
      this.showPeer(null);
    // The old connection holds an offer lost while the peer was away, or a link it dropped (which
    // may still read "connected" for a few seconds): only a link that goes on receiving is kept.
    if (cameBack && this.link.negotiated && !this.link.alive())
      this.restartLink();
    if (online && this.joined && this.ordersFirst() && !this.link.negotiated)
      await this.requestOffer();
    this.armLinkTimer();
  }

  showPeer(fallback) {
    if (!this.peer.id)
      return showStatus(fallback || text.waiting);
    showStatus('OBS: ' + this.peer.name + (this.peer.online ? text.online : text.offline));
  }

  async requestOffer() {
    await this.link.offer();
    this.armLinkTimer();
  }

  restartLink() {
    clearTimeout(this.restartTimer);
    this.restartTimer = 0;
    this.link.close();
    this.link = new Link(this);
  }

  // Waiting for an absent peer is fine; a present peer that does not link is tried again.
  armLinkTimer() {
    clearTimeout(this.linkTimer);
    this.linkTimer = 0;
    if (this.peer.online && !this.link.connected())
      this.linkTimer = setTimeout(() => {
        if (this.peer.online && !this.link.connected())
          this.linkLost();
      }, LINK_TIMEOUT_MS);
  }

  // The side that offers starts a fresh connection after a growing wait; the other side waits for
  // that offer, which starts its side anew too.
  linkLost() {
    if (this.closed || !this.peer.online)
      return this.showPeer(null);
    showStatus(text.reconnecting + (this.linkBackoff.attempts + 1) + ')');
    if (!this.ordersFirst() || this.restartTimer)
      return;
    this.restartTimer = setTimeout(() => {
      this.restartTimer = 0;
      if (this.closed || !this.peer.online || !this.joined || this.link.alive())
        return;
      showStatus(text.reconnecting + this.linkBackoff.attempts + ')');
      this.restartLink();
      this.requestOffer().catch(e => this.fail(e));
    }, this.linkBackoff.next());
  }

  onLinkState(link, state) {
    if (link !== this.link || this.closed)
      return;
    clearTimeout(this.disconnectedTimer);
    if (state === 'connected') {
      clearTimeout(this.linkTimer);
      this.linkBackoff.reset();
      link.receivedAt = performance.now();
      showStatus(text.linked);
      showError('');
      if (!this.statsTimer)
        this.statsTimer = setInterval(() => this.updateStats().catch(() => {}), STATS_INTERVAL_MS);
    } else if (state === 'disconnected') {
      showStatus(text.interrupted);
      this.disconnectedTimer = setTimeout(() => {
        if (link === this.link && !link.connected())
          this.linkLost();
      }, DISCONNECTED_LIMIT_MS);
    } else if (state === 'failed') {
      // OBS went away: it gets a fresh connection when it comes back.
      this.linkLost();
    }
  }

  async updateStats() {
    const report = await this.link.pc.getStats();
    const now = performance.now();
    const figures = { rxBytes: 0, txBytes: 0, frames: 0, width: 0, height: 0, rtt: null, sentCodec: '' };
    const codecs = new Map();
    let pairId = '';
    report.forEach(entry => {
      if (entry.type === 'codec')
        codecs.set(entry.id, entry.mimeType);
      else if (entry.type === 'transport' && entry.selectedCandidatePairId)
        pairId = entry.selectedCandidatePairId;
    });
    report.forEach(entry => {
      if (entry.type === 'inbound-rtp') {
        figures.rxBytes += entry.bytesReceived || 0;
        if (entry.kind === 'video') {
          figures.frames = entry.framesDecoded || 0;
          figures.width = entry.frameWidth || 0;
          figures.height = entry.frameHeight || 0;
        }
      } else if (entry.type === 'outbound-rtp') {
        figures.txBytes += entry.bytesSent || 0;
        if (entry.kind === 'video' && entry.codecId)
          figures.sentCodec = (codecs.get(entry.codecId) || '').replace(/^video\//, '');
      } else if (entry.id === pairId && entry.currentRoundTripTime !== undefined) {
        figures.rtt = Math.round(entry.currentRoundTripTime * 1000);
      }
    });
    const last = this.lastStats;
    if (!last || figures.rxBytes !== last.rxBytes)
      this.link.receivedAt = now;
    const seconds = last ? (now - last.at) / 1000 : 0;
    const kbps = (bytes, before) => (seconds > 0 ? Math.max(0, Math.round((bytes - before) * 8 / seconds / 1000)) : 0);
    const rx = last ? kbps(figures.rxBytes, last.rxBytes) : 0;
    const tx = last ? kbps(figures.txBytes, last.txBytes) : 0;
    this.lastStats = { at: now, rxBytes: figures.rxBytes, txBytes: figures.txBytes };

    ui.stats.textContent =
      'Odbiór: ' + rx + ' kbit/s · obraz ' + figures.width + '×' + figures.height +
      ' · klatki zdekodowane: ' + figures.frames + '\n' +
      'Wysyłanie: ' + tx + ' kbit/s' + (figures.sentCodec ? ' · ' + figures.sentCodec : '') + '\n' +
      'RTT: ' + (figures.rtt === null ? '—' : figures.rtt + ' ms');
    Object.assign(ui.stats.dataset, {
      framesDecoded: figures.frames, width: figures.width, height: figures.height,
      rxKbps: rx, txKbps: tx, rttMs: figures.rtt === null ? '' : figures.rtt, sentCodec: figures.sentCodec,
    });
  }

  fail(error) {
    if (this.closed)
      return;
    this.close();
    showStatus(text.left);
    showError(error instanceof GuestError ? error.message : text.linkFailed);
    if (!(error instanceof GuestError))
      console.error(error);
    finished();
  }

  close() {
    this.closed = true;
    clearTimeout(this.linkTimer);
    clearTimeout(this.signalingTimer);
    clearTimeout(this.restartTimer);
    clearTimeout(this.disconnectedTimer);
    clearInterval(this.statsTimer);
    if (this.socket) {
      const socket = this.socket;
      this.socket = null;
      socket.close();
    }
    if (this.link)
      this.link.close();
    if (this.media)
      this.media.getTracks().forEach(track => track.stop());
    ui.remote.srcObject = null;
    ui.local.srcObject = null;
  }
}

let session = null;

function finished() {
  ui.join.disabled = false;
  ui.leave.disabled = true;
}

ui.form.addEventListener('submit', event => {
  event.preventDefault();
  if (session)
    session.close();
  showError('');
  ui.stats.textContent = text.noStats;
  ui.join.disabled = true;
  ui.leave.disabled = false;
  const current = new Session();
  session = current;
  current.start(ui.login.value.trim(), ui.password.value, ui.code.value, ui.create.checked)
    .catch(error => {
      if (session === current && error.message)
        current.fail(error);
    });
});

ui.leave.addEventListener('click', () => {
  if (session)
    session.close();
  session = null;
  showStatus(text.left);
  finished();
});
