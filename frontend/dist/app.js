// A small page of our own in place of the product's: it boots through the bridge, signs in,
// lists the communities the gateway's READY names, shows a channel's messages and sends one,
// and lists what the native side pushes, so that a person (and the GUI tests) can see the
// native side at work.
'use strict';

const $ = (id) => document.getElementById(id);
const status = $('status');
const eventList = $('events');
const result = $('signin-result');
const messageList = $('messages');

// What the page knows of the session: from Boot, then from each sign-in and the gateway.
const session = { server: '', serverName: '', user: '', token: false, environment: '', gateway: 'offline', links: '' };
let ticket = '';
let guilds = [];
let channel = null; // the channel on show: {id, name, topic, guild}
let shown = new Set(); // ids of the messages on show
const unread = new Set();
let typingTimer = 0;

function setText(id, text) { $(id).textContent = text; }

// The session panel and the header say the same thing: who, where, and the gateway.
function showSession() {
  setText('s-user', session.user || (session.token ? 'someone (waiting for the gateway)' : 'nobody'));
  const server = $('s-server');
  server.replaceChildren();
  if (session.serverName) server.append(session.serverName, document.createElement('br'));
  const url = document.createElement('span');
  url.className = 'url';
  url.textContent = session.server || 'none';
  server.append(url);
  setText('s-environment', session.environment || 'production');
  setText('s-token', session.token ? 'yes' : 'no');
  setText('s-gateway', session.gateway);
  setText('s-links', session.links || 'none');
  status.textContent = session.gateway;
  status.dataset.state = session.gateway;
  setText('who', session.token ? (session.user || '…') + ' on ' + (session.serverName || session.server) : '');
}

// Signed in, the page shows the communities and a channel; signed out, the sign-in form.
function showSignedIn(on) {
  document.body.classList.toggle('signed-in', on);
  $('signin').hidden = on;
  $('communities').hidden = !on;
  $('chat').hidden = !on;
  $('signout').hidden = !on;
  if (!on) {
    guilds = [];
    channel = null;
    renderGuilds();
    messageList.replaceChildren();
    shown = new Set();
    $('login').hidden = false;
    $('second').hidden = true;
    const form = $('login').elements;
    form.password.value = '';
    [form.server, form.username, form.password].find((input) => !input.value).focus();
  }
}

function addEvent(name, value) {
  const li = document.createElement('li');
  const head = document.createElement('b');
  head.textContent = name;
  li.appendChild(head);
  const text = JSON.stringify(value);
  li.appendChild(document.createTextNode(' ' + (text && text.length > 300 ? text.slice(0, 300) + '…' : text)));
  li.title = text;
  eventList.prepend(li);
  while (eventList.children.length > 200) eventList.lastChild.remove();
}

function say(text, bad) {
  result.textContent = text;
  result.className = bad ? 'bad' : 'ok';
}

// The page shows an error text with its first letter raised.
const errorText = (e) => {
  const m = String(e && e.message ? e.message : e);
  return m.charAt(0).toUpperCase() + m.slice(1);
};

async function signedIn(answer) {
  ticket = '';
  say('');
  session.token = true;
  session.user = answer && answer.user ? answer.user.username || answer.user.id || '' : '';
  // What the native side now holds, rather than what was typed.
  try {
    session.server = await orvy.call('ServerURL');
  } catch (e) {
    addEvent('ServerURL failed', errorText(e));
  }
  showSignedIn(true);
  showSession();
}

// ---- Communities, channels and messages

function renderGuilds() {
  const list = $('guilds');
  list.replaceChildren();
  $('no-communities').hidden = guilds.length > 0;
  for (const g of guilds) {
    const li = document.createElement('li');
    const name = document.createElement('b');
    name.textContent = g.name || g.id;
    li.appendChild(name);
    const channels = document.createElement('ul');
    for (const c of g.channels || []) {
      const item = document.createElement('li');
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'channel';
      button.textContent = '# ' + (c.name || c.id);
      button.dataset.id = c.id;
      if (channel && channel.id === c.id) button.classList.add('current');
      if (unread.has(c.id)) button.classList.add('unread');
      button.addEventListener('click', () => openChannel(c, g));
      item.appendChild(button);
      channels.appendChild(item);
    }
    li.appendChild(channels);
    list.appendChild(li);
  }
}

function timeOf(stamp) {
  const d = new Date(stamp);
  return isNaN(d) ? '' : d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

// Adds a message at the end, once (the answer to a send and the gateway both bring it).
function showMessage(m) {
  if (!m || !m.id || shown.has(m.id)) return;
  shown.add(m.id);
  const li = document.createElement('li');
  const author = document.createElement('b');
  author.textContent = m.author ? m.author.username || m.author.id : '?';
  const when = document.createElement('time');
  when.textContent = timeOf(m.timestamp);
  const text = document.createElement('p');
  text.textContent = m.content;
  if (m.author && m.author.username === session.user) li.className = 'mine';
  li.append(author, when, text);
  for (const a of m.attachments || []) {
    const file = document.createElement('p');
    file.className = 'quiet';
    file.textContent = `attached: ${a.filename} (${a.size} bytes)`;
    li.append(file);
  }
  messageList.appendChild(li);
  messageList.scrollTop = messageList.scrollHeight;
}

async function openChannel(c, g) {
  channel = { id: c.id, name: c.name || c.id, topic: c.topic || '', guild: g.id };
  unread.delete(c.id);
  renderGuilds();
  setText('channel-name', '# ' + channel.name);
  setText('channel-topic', channel.topic);
  setText('send-result', '');
  setText('typing', '');
  $('composer').elements.content.placeholder = 'Message #' + channel.name;
  messageList.replaceChildren();
  shown = new Set();
  try {
    const newest = await orvy.call('Messages', c.id, '', 50);
    if (!channel || channel.id !== c.id) return;
    for (const m of (newest || []).slice().reverse()) showMessage(m);
  } catch (e) {
    setText('send-result', errorText(e));
  }
  $('composer').elements.content.focus();
}

function onReady(d) {
  if (d.user && d.user.username) session.user = d.user.username;
  session.token = true;
  showSignedIn(true);
  showSession();
  guilds = Array.isArray(d.guilds) ? d.guilds : [];
  renderGuilds();
  // Stay in the channel on show across reconnects; else the first one there is.
  const all = guilds.flatMap((g) => (g.channels || []).map((c) => [c, g]));
  const same = channel && all.find(([c]) => c.id === channel.id);
  const pick = same || all[0];
  if (pick) openChannel(pick[0], pick[1]);
}

function onMessage(m) {
  if (!m) return;
  if (channel && m.channel_id === channel.id) {
    showMessage(m);
    setText('typing', '');
  } else if (m.channel_id) {
    unread.add(m.channel_id);
    renderGuilds();
  }
}

function onTyping(d) {
  if (!d || !channel || d.channel_id !== channel.id) return;
  const who = d.user ? d.user.username : d.user_id;
  if (who === session.user) return;
  setText('typing', who + ' is typing…');
  clearTimeout(typingTimer);
  typingTimer = setTimeout(() => setText('typing', ''), 4000);
}

// ---- Files: announced, pushed in chunks through the local upload route, then sent

const CHUNK = 524288;
let uploadId = '';

// Each slice goes as its bytes: WebKit cannot hand a Blob body to our scheme's handler.
async function stageFile(id, part, blob) {
  let at = 0;
  while (at < blob.size) {
    const bytes = await blob.slice(at, at + CHUNK).arrayBuffer();
    const res = await fetch(`/orvy/upload/${id}/${part}?offset=${at}`, { method: 'POST', body: bytes });
    const text = await res.text();
    if (!res.ok) throw new Error(text.trim() || 'the files could not be staged');
    const size = JSON.parse(text).size;
    if (!(size > at)) throw new Error('the files could not be staged');
    at = size;
  }
}

async function sendWithFiles(channelId, text, files) {
  const list = files.map((f) => ({ name: f.name, mime: f.type, size: f.size, poster: 0 }));
  const id = await orvy.call('UploadStart', channelId, { content: text }, list, 0);
  uploadId = id;
  $('upload').hidden = false;
  try {
    for (let i = 0; i < files.length; i++) await stageFile(id, String(i), files[i]);
    return await orvy.call('UploadSend', id);
  } catch (e) {
    await orvy.call('UploadCancel', id).catch(() => {});
    throw e;
  } finally {
    uploadId = '';
    $('upload').hidden = true;
  }
}

function onUploadProgress(p) {
  if (!p || p.id !== uploadId) return;
  $('upload-bar').value = p.total > 0 ? Math.floor((p.done / p.total) * 1000) : 0;
  setText('upload-phase', `${p.phase} ${p.done} of ${p.total}`);
}

$('composer').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const input = ev.target.elements.content;
  const picker = ev.target.elements.files;
  const text = input.value;
  const files = Array.from(picker.files || []);
  if (!channel || (!text.trim() && files.length === 0)) return;
  input.disabled = true;
  try {
    if (files.length > 0) {
      showMessage(await sendWithFiles(channel.id, text, files));
      picker.value = '';
    } else {
      showMessage(await orvy.call('SendMessage', channel.id, text));
    }
    input.value = '';
    setText('send-result', '');
  } catch (e) {
    setText('send-result', errorText(e));
  } finally {
    input.disabled = false;
    input.focus();
  }
});

$('signout').addEventListener('click', async () => {
  try {
    await orvy.call('Logout');
  } catch (e) {
    addEvent('Logout failed', errorText(e));
  }
  session.token = false;
  session.user = '';
  session.gateway = 'offline';
  try {
    session.server = await orvy.call('ServerURL');
  } catch (e) {
    session.server = '';
  }
  if (!session.server) session.serverName = '';
  showSignedIn(false);
  showSession();
  say('Signed out.');
});

// ---- Events from the native side

function watch() {
  orvy.on('gw:status', (s) => {
    session.gateway = s;
    showSession();
    addEvent('gw:status', s);
    if (s === 'unauthorized' && session.token) {
      session.token = false;
      session.user = '';
      showSignedIn(false);
      showSession();
      say('The service ended the session: sign in again.', true);
    }
  });
  orvy.on('gw', (frame) => {
    const type = frame && frame.t ? frame.t : '';
    addEvent('gw ' + type, frame && frame.d);
    if (type === 'READY') onReady(frame.d || {});
    if (type === 'MESSAGE_CREATE') onMessage(frame.d);
    if (type === 'TYPING_START') onTyping(frame.d);
  });
  orvy.on('upload:progress', onUploadProgress);
  orvy.on('update:state', showUpdate);
  orvy.on('update:progress', showUpdateProgress);
  orvy.on('update:idle', onUpdateIdle);
  for (const name of ['invite:open', 'app:open', 'update:state', 'update:idle', 'upload:progress', 'passkey:pair']) {
    orvy.on(name, (v) => addEvent(name, v));
  }
  // The connection reports every 2 s in a call: listed only when its state changes, as
  // each line added repaints the whole list.
  for (const name of ['voice:me', 'voice:error', 'voice:conn', 'voice:moved', 'voice:disconnected', 'voice:notice']) {
    orvy.on(name, (v) => {
      if (name !== 'voice:conn' || (v && v.state !== voice.conn)) addEvent(name, v);
      if (name === 'voice:me') showVoice(v);
      if (name === 'voice:conn' && v && v.state && v.state !== voice.conn) {
        voice.conn = v.state;
        showVoiceState();
      }
    });
  }
  // Levels come many times a second: only who is heard is shown, and not listed as events.
  // A voice stays heard through short gaps: its packets come in bunches on a busy machine,
  // and a report between two bunches says nobody speaks. Without the hold the line changed
  // with most reports, and each change repainted the window.
  orvy.on('voice:levels', (v) => {
    const now = performance.now();
    for (const k of v && Array.isArray(v.speaking) ? v.speaking : []) {
      if (k !== 'me') voice.lastHeard.set(k, now);
    }
    for (const [k, at] of voice.lastHeard) {
      if (now - at > heardHoldMs) voice.lastHeard.delete(k);
    }
    const heard = [...voice.lastHeard.keys()].sort();
    if (heard.join() === voice.heard.join()) return;
    voice.heard = heard;
    showVoiceState();
  });
}

// ---- Voice: the demo room's keys are fixed; a real page gets them from the call-key routes.

const demoRoomKeys = { epoch: 1, leaf: 1, keys: { 1: 'MTExMTExMTExMTExMTExMQ', 2: 'MjIyMjIyMjIyMjIyMjIyMg' } };

// The call as the Voice box shows it: the room, whether its sound is sealed end to end, the
// connection's state and who is heard now.
const voice = { channel: '', sealed: false, conn: '', heard: [], lastHeard: new Map() };
// How long a voice stays heard after the last report that it speaks.
const heardHoldMs = 600;

function showVoice(me) {
  voice.channel = me && me.channel_id ? me.channel_id : '';
  voice.sealed = !!(me && me.sealed);
  if (!voice.channel) {
    voice.conn = '';
    voice.heard = [];
    voice.lastHeard.clear();
  }
  showVoiceState();
}

function showVoiceState() {
  if (!voice.channel) {
    setText('voice-state', 'not in a call');
    return;
  }
  const parts = ['room ' + voice.channel, voice.sealed ? 'sealed' : 'not sealed'];
  if (voice.conn) parts.push('connection ' + voice.conn);
  parts.push(voice.heard.length ? 'hearing ' + voice.heard.join(', ') : 'nobody speaking');
  setText('voice-state', parts.join(' · '));
}

$('voice-join').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const channel = ev.target.elements.channel.value;
  try {
    await orvy.call('VoiceJoin', channel);
    const k = demoRoomKeys;
    const taken = await orvy.call('VoiceFrameKeys', channel, k.epoch, k.leaf, k.keys);
    addEvent('VoiceFrameKeys', taken);
  } catch (e) {
    addEvent('VoiceJoin failed', errorText(e));
  }
});

$('voice-leave').addEventListener('click', async () => {
  try {
    await orvy.call('VoiceLeave');
  } catch (e) {
    addEvent('VoiceLeave failed', errorText(e));
  }
});

// ---- Voice messages: recorded by the native side, heard here before they are sent.

const note = { id: '' };

function showNote(state, bad) {
  setText('note-state', state);
  $('note-state').className = bad ? 'bad' : 'quiet';
}

function forgetNote() {
  note.id = '';
  $('note-player').removeAttribute('src');
  $('note-made').hidden = true;
}

// The note's bytes as a data: address.
function dataAddress(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(blob);
  });
}

$('note-record').addEventListener('click', async () => {
  if (note.id) await orvy.call('VoiceNoteDiscard', note.id).catch(() => {});
  forgetNote();
  try {
    await orvy.call('VoiceNoteStart');
    $('note-record').hidden = true;
    $('note-stop').hidden = false;
    showNote('recording…');
  } catch (e) {
    showNote(errorText(e), true);
  }
});

$('note-stop').addEventListener('click', async () => {
  $('note-stop').hidden = true;
  $('note-record').hidden = false;
  showNote('finishing…');
  try {
    const made = await orvy.call('VoiceNoteStop');
    // WebKitGTK's player takes no source from the app's own scheme: the note is read from
    // the local route and played from memory. Not from a blob: address, which that player
    // reads as a stream it never finishes: its controls turn a spinner where the length
    // belongs until played, and playing may stop partway. A data: address it reads whole.
    const answer = await fetch(made.url);
    if (!answer.ok) throw new Error((await answer.text()).trim() || 'the voice message is gone');
    const address = await dataAddress(await answer.blob());
    note.id = made.id;
    $('note-player').src = address;
    $('note-made').hidden = false;
    showNote((made.duration_ms / 1000).toFixed(1) + ' s');
  } catch (e) {
    showNote(errorText(e), true);
  }
});

$('note-send').addEventListener('click', async () => {
  if (!note.id) return;
  if (!channel) {
    showNote('open a channel to send it to', true);
    return;
  }
  try {
    showMessage(await orvy.call('VoiceNoteSend', note.id, channel.id, { content: '' }));
    forgetNote();
    showNote('sent to #' + channel.name);
  } catch (e) {
    showNote(errorText(e), true);
  }
});

$('note-discard').addEventListener('click', async () => {
  if (note.id) await orvy.call('VoiceNoteDiscard', note.id).catch(() => {});
  forgetNote();
  showNote('');
});

// ---- Updates: the state the native side reports, the switch, and the install.

const updateWords = {
  '': () => 'none known',
  available: (v) => v + ' is available',
  ready: (v) => v + ' is ready: it starts with the next launch',
  downloading: (v) => 'downloading ' + v + '…',
  installing: (v) => 'installing ' + v + '…',
  restarting: (v) => 'restarting into ' + v + '…',
};

function showUpdate(u) {
  const state = u && typeof u.state === 'string' ? u.state : '';
  const version = u && u.version ? u.version : '';
  const line = $('u-state');
  if (state === 'error') {
    line.textContent = 'update' + (version ? ' ' + version : '') + ' failed: ' + (u.message || 'unknown error');
    line.className = 'bad';
  } else {
    line.textContent = (updateWords[state] || updateWords[''])(version);
    line.className = state === 'ready' ? 'ok' : '';
  }
  const staging = state === 'downloading' || state === 'installing';
  $('u-bar').hidden = !staging;
  if (staging && u.total > 0) showUpdateProgress(u);
  const install = $('u-install');
  install.hidden = state !== 'available' && state !== 'ready';
  install.textContent = state === 'ready' ? 'Restart now' : 'Install and restart';
  if (state === 'ready') {
    orvy.call('NotifyUpdate', version, 'Orvy ' + version + ' is ready', 'It starts with the next launch, or restart now.')
      .catch((e) => addEvent('NotifyUpdate failed', errorText(e)));
  }
}

function showUpdateProgress(p) {
  if (!p || !(p.total > 0)) return;
  const bar = $('u-bar');
  bar.hidden = false;
  bar.value = Math.min(1000, Math.round((p.received / p.total) * 1000));
}

// Out of use with an update waiting: restart unless something is under way here.
function onUpdateIdle() {
  const busy = $('upload').hidden === false || $('composer').elements.content.value !== '';
  if (!busy) orvy.call('RestartForUpdate').catch((e) => addEvent('RestartForUpdate failed', errorText(e)));
}

$('u-install').addEventListener('click', async () => {
  try {
    await orvy.call('InstallUpdate');
  } catch (e) {
    showUpdate({ state: 'error', version: '', message: errorText(e) });
  }
});

$('u-auto').addEventListener('change', async (ev) => {
  const on = ev.target.checked;
  try {
    await orvy.call('SetAutoUpdate', on);
  } catch (e) {
    ev.target.checked = !on;
    addEvent('SetAutoUpdate failed', errorText(e));
  }
});

// Before Boot: a newer build may be installed and started at once.
async function updateFirst() {
  try {
    setText('u-version', await orvy.call('Version'));
    $('u-auto').checked = await orvy.call('AutoUpdate');
    const check = await orvy.call('StartupUpdateCheck');
    addEvent('update check', check);
    if (check.status === 'restarting') {
      showUpdate({ state: 'restarting', version: check.version });
      return false;
    }
    if (check.status === 'error') showUpdate({ state: 'error', version: check.version || '', message: check.message });
    else showUpdate(await orvy.call('UpdateState'));
  } catch (e) {
    addEvent('update check failed', errorText(e));
  }
  return true;
}

// ---- Consent: the two switches of what the analytics client may send

function showConsent(c) {
  for (const id of ['a-usage', 'a-diagnostics']) $(id).disabled = !c.available;
  $('a-usage').checked = c.usage;
  $('a-diagnostics').checked = c.diagnostics;
  if (!c.available) setText('a-state', 'This build sends nothing.');
  else if (c.ask) setText('a-state', 'Choose what Orvy may send; nothing is sent until you do.');
  else setText('a-state', 'Your choice is kept; change it at any time.');
}

async function loadConsent() {
  try {
    showConsent(await orvy.call('AnalyticsConsent'));
  } catch (e) {
    addEvent('AnalyticsConsent failed', errorText(e));
  }
}

for (const id of ['a-usage', 'a-diagnostics']) {
  $(id).addEventListener('change', async () => {
    try {
      await orvy.call('AnalyticsSetConsent', $('a-usage').checked, $('a-diagnostics').checked);
    } catch (e) {
      addEvent('AnalyticsSetConsent failed', errorText(e));
    }
    loadConsent();
  });
}

// ---- Boot and sign-in

async function boot() {
  const lang = (navigator.language || 'en').split('-')[0];
  await orvy.call('SetLanguage', lang);
  if (!(await updateFirst())) {
    say('Restarting into the new version…');
    return;
  }
  loadConsent();
  const b = await orvy.call('Boot');
  session.server = b.server_url || '';
  session.token = !!b.has_token;
  session.environment = b.environment || '';
  if (b.environment_server) session.environment += ' (' + b.environment_server + ')';
  const links = [];
  if (b.pending_invite) links.push('invite ' + b.pending_invite);
  if (b.pending_app) links.push('app ' + b.pending_app);
  session.links = links.join(', ');
  if (b.pending_invite) addEvent('pending invite', b.pending_invite);
  if (b.pending_app) addEvent('pending app', b.pending_app);
  $('login').elements.server.value = session.server;
  showSignedIn(session.token);
  showSession();
  if (session.server) greet(session.server);
}

// The server's greeting tells the user that the address reaches a server of the service.
async function greet(address) {
  try {
    const hello = await orvy.call('Hello', address);
    session.serverName = hello && hello.name ? hello.name : '';
    setText('server-name', session.serverName || address);
  } catch (e) {
    session.serverName = '';
    setText('server-name', errorText(e));
  }
  showSession();
}

$('login').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const f = ev.target.elements;
  const server = f.server.value;
  greet(server);
  say('Signing in…');
  try {
    const answer = await orvy.call('Login', server, f.username.value, f.password.value);
    f.password.value = '';
    if (answer && answer.two_factor && answer.two_factor.ticket) {
      ticket = answer.two_factor.ticket;
      session.server = server;
      $('login').hidden = true;
      $('second').hidden = false;
      say('A second step is needed.');
      $('second').elements.code.focus();
      return;
    }
    await signedIn(answer);
  } catch (e) {
    say(errorText(e), true);
  }
});

$('second').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const f = ev.target.elements;
  try {
    const answer = await orvy.call('SecondStep', session.server, ticket, f.method.value, f.code.value);
    f.code.value = '';
    await signedIn(answer);
  } catch (e) {
    say(errorText(e), true);
  }
});

// ---- Diagnostics: the native side gathers the bundle, removes names and sends it.

$('d-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const f = ev.target;
  const line = $('d-result');
  const front = {
    me: { id: '', username: session.user, name: '' },
    window: { width: innerWidth, height: innerHeight, scale: devicePixelRatio, channel: channel ? channel.id : '',
      communities: guilds.length },
  };
  line.textContent = 'sending…';
  line.className = 'quiet';
  f.querySelector('button').disabled = true;
  try {
    const id = await orvy.call('DiagnosticsShare', JSON.stringify(front), f.named.checked, f.message.value);
    line.textContent = 'sent, reference ' + id;
    line.className = 'ok';
    f.message.value = '';
  } catch (e) {
    line.textContent = errorText(e);
    line.className = 'bad';
  } finally {
    f.querySelector('button').disabled = false;
  }
});

async function diagnosticsFirst() {
  try {
    $('diagnostics').hidden = !(await orvy.call('DiagnosticsAvailable'));
  } catch (e) {
    $('diagnostics').hidden = true;
  }
}

if (window.orvy) {
  diagnosticsFirst();
  watch();
  boot().catch((e) => say('Boot failed: ' + errorText(e), true));
} else {
  say('This page runs inside Orvy; the bridge is missing.', true);
}
