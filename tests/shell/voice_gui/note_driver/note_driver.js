// The test's eyes in the product page: it clicks nothing itself (the test clicks as a user,
// through the display) but answers what the test asks about the page, one question at a
// time: "TestAsk" hands over the last answer and brings the next question; "report" ends
// the run. It reads the page only through its document.
'use strict';
(() => {
  const $ = (id) => document.getElementById(id);
  const player = $('note-player');
  const t0 = performance.now();
  const ms = () => Math.round(performance.now() - t0);

  // The player's events as they came, with where it stood at each.
  const heard = [];
  for (const name of ['loadedmetadata', 'durationchange', 'canplay', 'play', 'playing', 'timeupdate', 'pause', 'ended',
    'seeking', 'seeked', 'waiting', 'stalled', 'error', 'emptied']) {
    player.addEventListener(name, () => heard.push({
      name, at: ms(), time: player.currentTime, duration: player.duration, ready: player.readyState,
    }));
  }

  // On screen: laid out, and inside no hidden ancestor.
  const shown = (el) => !!el && el.getClientRects().length > 0 && !el.closest('[hidden]');
  const finite = (v) => (Number.isFinite(v) ? v : String(v));

  function look() {
    const messages = $('messages').children;
    return {
      at: ms(),
      server: $('login').elements.server.value,
      signin_result: $('signin-result').textContent,
      signed_in: document.body.classList.contains('signed-in'),
      channel: $('channel-name').textContent,
      note_state: $('note-state').textContent,
      record_shown: shown($('note-record')),
      stop_shown: shown($('note-stop')),
      note_shown: shown($('note-made')),
      player: {
        src: (player.getAttribute('src') || '').slice(0, 40),
        duration: finite(player.duration),
        time: player.currentTime,
        paused: player.paused,
        ended: player.ended,
        ready: player.readyState,
        network: player.networkState,
        error: player.error ? player.error.code + ': ' + player.error.message : '',
      },
      heard,
      last_message: messages.length ? messages[messages.length - 1].textContent : '',
    };
  }

  // Where an element is on the screen, in the window's pixels, after scrolling it into view.
  function rect(selector) {
    const el = document.querySelector(selector);
    if (!el) throw new Error('no ' + selector + ' on the page');
    el.scrollIntoView({ block: 'center', inline: 'nearest' });
    const r = el.getBoundingClientRect();
    return { x: r.left, y: r.top, width: r.width, height: r.height, shown: shown(el), scale: devicePixelRatio };
  }

  async function answer(q) {
    switch (q.do) {
      case 'look': return look();
      case 'rect': return rect(q.selector);
      case 'fill': {
        const el = document.querySelector(q.selector);
        if (!el) throw new Error('no ' + q.selector + ' on the page');
        el.value = q.value;
        return true;
      }
      case 'fetch': {
        const r = await fetch(q.url);
        return { status: r.status, length: (await r.arrayBuffer()).byteLength };
      }
      default: throw new Error('unknown question ' + JSON.stringify(q));
    }
  }

  async function serve() {
    let reply = null;
    for (;;) {
      const q = await orvy.call('TestAsk', reply);
      if (q.do === 'report') return orvy.call('TestReport', {});
      try {
        reply = { ok: await answer(q) };
      } catch (e) {
        reply = { failed: String(e && e.message ? e.message : e) };
      }
    }
  }
  serve().catch((e) => orvy.call('TestReport', { failed: String(e && e.message ? e.message : e) }));
})();
