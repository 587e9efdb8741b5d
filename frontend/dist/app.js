// A small page of our own in place of the product's: it boots through the bridge, signs in
// and lists what the native side pushes, so that a person (and the GUI tests) can see the
// native side at work.
'use strict';

const $ = (id) => document.getElementById(id);
const status = $('status');
const eventList = $('events');
const result = $('signin-result');
let server = '';
let ticket = '';

function setStatus(text) {
  status.textContent = text;
  status.dataset.state = text;
}

function addEvent(name, value) {
  const li = document.createElement('li');
  const head = document.createElement('b');
  head.textContent = name;
  li.appendChild(head);
  li.appendChild(document.createTextNode(' ' + JSON.stringify(value)));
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

function signedIn(answer) {
  ticket = '';
  $('second').hidden = true;
  $('login').hidden = false;
  const user = answer && answer.user ? answer.user.username || answer.user.id : '';
  say('Signed in' + (user ? ' as ' + user : '') + '.');
}

function watch() {
  orvy.on('gw:status', (s) => { setStatus(s); addEvent('gw:status', s); });
  orvy.on('gw', (frame) => addEvent('gw ' + (frame && frame.t ? frame.t : ''), frame && frame.d));
  for (const name of ['invite:open', 'app:open', 'update:state', 'upload:progress', 'passkey:pair']) {
    orvy.on(name, (v) => addEvent(name, v));
  }
}

async function boot() {
  const lang = (navigator.language || 'en').split('-')[0];
  await orvy.call('SetLanguage', lang);
  const b = await orvy.call('Boot');
  $('boot').textContent = JSON.stringify(b, null, 2);
  server = b.server_url || '';
  const form = $('login').elements;
  form.server.value = server;
  (server ? form.username : form.server).focus();
  if (b.pending_invite) addEvent('pending invite', b.pending_invite);
  if (b.pending_app) addEvent('pending app', b.pending_app);
  if (b.has_token) say('Signed in; the gateway is starting.');
  if (server) greet(server);
}

// The server's greeting tells the user that the address reaches a server of the service.
async function greet(address) {
  try {
    const hello = await orvy.call('Hello', address);
    $('server-name').textContent = hello && hello.name ? hello.name : address;
  } catch (e) {
    $('server-name').textContent = errorText(e);
  }
}

$('login').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const f = ev.target.elements;
  server = f.server.value;
  greet(server);
  say('Signing in…');
  try {
    const answer = await orvy.call('Login', server, f.username.value, f.password.value);
    if (answer && answer.two_factor && answer.two_factor.ticket) {
      ticket = answer.two_factor.ticket;
      $('login').hidden = true;
      $('second').hidden = false;
      say('A second step is needed.');
      $('second').elements.code.focus();
      return;
    }
    signedIn(answer);
  } catch (e) {
    say(errorText(e), true);
  }
});

$('second').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const f = ev.target.elements;
  try {
    signedIn(await orvy.call('SecondStep', server, ticket, f.method.value, f.code.value));
  } catch (e) {
    say(errorText(e), true);
  }
});

if (window.orvy) {
  watch();
  boot().catch((e) => { $('boot').textContent = 'Boot failed: ' + errorText(e); });
} else {
  $('boot').textContent = 'This page runs inside Orvy; the bridge is missing.';
}
