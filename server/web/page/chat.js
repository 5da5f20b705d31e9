// The chat page. A person here holds what a person at a terminal holds: a
// sender connection, which carries every request and gets one reply to each,
// in order, and a receiver connection, which joins one room and then only
// brings the room's deliveries. Each is a WebSocket to this server's /ws, one
// protocol line (without its line feed) per text message, both ways.
//
// Every text that comes from the network or from the person is put into the
// page as text (textContent), never parsed as HTML.
'use strict';

(function () {
  // The longest line the server reads, line feed included; a longer one
  // would be cut and its rest taken as a request of its own.
  const LINE_LIMIT = 255;
  // How often the member list is asked for again while nothing else asks.
  const WHO_INTERVAL_MS = 5000;
  // A server that has not answered a request (or opened a socket) in this
  // long is taken as gone: the page stops waiting and reconnects.
  const REPLY_TIMEOUT_MS = 10000;
  // The waits between reconnection attempts; the last one repeats.
  const BACKOFF_MS = [1000, 2000, 4000, 8000, 15000];
  // The log keeps this many lines; older ones are dropped from the top.
  const MAX_LOG_LINES = 2000;
  // The log follows new lines while it is scrolled to within this many
  // pixels of its end; a person reading further up is left where they are.
  const FOLLOW_SLACK_PX = 40;
  // What the protocol trims from the ends of a line.
  const EDGE_WHITESPACE = /^[ \t\n\v\f\r]+|[ \t\n\v\f\r]+$/g;

  const HELP = [
    'Commands:',
    '  TEXT            send TEXT to everyone else in the room',
    '  //TEXT          send /TEXT to everyone else in the room',
    '  /join ROOM      leave the current room and join ROOM',
    '  /msg NAME TEXT  send TEXT to the users named NAME in the room',
    '                  (TEXT cannot hold a colon)',
    '  /who            list the names of the users in the room',
    '  /help           show this list',
    '  /quit           leave the chat',
  ];

  const encoder = new TextEncoder();

  function lineSize(tag, payload) {
    return encoder.encode(tag + ':' + payload).length + 1;
  }

  function fitsLine(tag, payload) {
    return lineSize(tag, payload) <= LINE_LIMIT;
  }

  function trim(text) {
    return text.replace(EDGE_WHITESPACE, '');
  }

  // The word before the first run of white space, and the rest after it.
  function splitFirstWord(text) {
    const match = /^[ \t\n\v\f\r]*([^ \t\n\v\f\r]*)[ \t\n\v\f\r]*([\s\S]*)$/.exec(text);
    return [match[1], match[2]];
  }

  // A line is a tag, a colon and a payload; only the first colon separates.
  function parseLine(line) {
    const colon = line.indexOf(':');
    if (colon < 0) return { tag: '', payload: line };
    return { tag: line.slice(0, colon), payload: line.slice(colon + 1) };
  }

  // Control characters in caret notation, as the terminal receiver shows
  // them, so that no one's text can carry invisible or layout-breaking bytes.
  function visible(text) {
    return text.replace(/[\u0000-\u001f\u007f]/g, function (c) {
      const code = c.charCodeAt(0);
      return '^' + (code === 0x7f ? '?' : String.fromCharCode(code + 64));
    });
  }

  function webSocketUrl() {
    const scheme = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
    return scheme + '//' + window.location.host + '/ws';
  }

  // One WebSocket speaking lines. request() sends a line and resolves with
  // the next reply not yet claimed; the server answers in order, so replies
  // are matched to requests first in, first out. Lines no request waits for
  // go to onLine. onLost is called once, when the socket ends without close()
  // having been called.
  class LineSocket {
    constructor(onLine, onLost) {
      this.onLine = onLine;
      this.onLost = onLost;
      this.pending = [];
      this.closed = false;
      this.socket = null;
      this.timer = null;
    }

    open() {
      return new Promise((resolve, reject) => {
        let socket;
        try {
          socket = new WebSocket(webSocketUrl());
        } catch (error) {
          reject(error);
          return;
        }
        this.socket = socket;
        this.armTimer();
        socket.onopen = () => {
          this.disarmTimer();
          resolve();
        };
        socket.onmessage = (event) => {
          if (typeof event.data !== 'string') return;
          const waiter = this.pending.shift();
          this.disarmTimer();
          if (this.pending.length > 0) this.armTimer();
          if (waiter) waiter.resolve(parseLine(event.data));
          else this.onLine(parseLine(event.data));
        };
        socket.onclose = () => {
          reject(new Error('the server closed the connection'));
          this.ended();
        };
      });
    }

    armTimer() {
      if (this.timer !== null) return;
      this.timer = window.setTimeout(() => {
        this.timer = null;
        if (this.socket) this.socket.close();
        this.ended();
      }, REPLY_TIMEOUT_MS);
    }

    disarmTimer() {
      if (this.timer === null) return;
      window.clearTimeout(this.timer);
      this.timer = null;
    }

    send(tag, payload) {
      if (!this.socket || this.socket.readyState !== WebSocket.OPEN) return false;
      this.socket.send(tag + ':' + payload);
      return true;
    }

    request(tag, payload) {
      return new Promise((resolve, reject) => {
        if (this.closed || !this.send(tag, payload)) {
          reject(new Error('not connected'));
          return;
        }
        this.pending.push({ resolve: resolve, reject: reject });
        this.armTimer();
      });
    }

    // Ends the socket on purpose: onLost is not called.
    close() {
      const wasClosed = this.closed;
      this.closed = true;
      if (this.socket) this.socket.close();
      this.failPending();
      return wasClosed;
    }

    ended() {
      this.disarmTimer();
      this.failPending();
      if (this.closed) return;
      this.closed = true;
      this.onLost();
    }

    failPending() {
      const waiters = this.pending;
      this.pending = [];
      for (const waiter of waiters) waiter.reject(new Error('not connected'));
    }
  }

  // A reply of "err" from the server, whose text is for the person.
  class Refusal extends Error {}

  async function expectOk(socket, tag, payload) {
    const reply = await socket.request(tag, payload);
    if (reply.tag !== 'ok') throw new Refusal(reply.payload);
    return reply.payload;
  }

  const page = {
    joinView: document.getElementById('join-view'),
    joinForm: document.getElementById('join-form'),
    joinButton: document.getElementById('join'),
    joinError: document.getElementById('join-error'),
    nameField: document.getElementById('name'),
    roomField: document.getElementById('room'),
    chatView: document.getElementById('chat-view'),
    roomTitle: document.getElementById('room-title'),
    status: document.getElementById('status'),
    membersSection: document.getElementById('members-section'),
    membersTitle: document.getElementById('members-title'),
    members: document.getElementById('members'),
    log: document.getElementById('log'),
    sendForm: document.getElementById('send-form'),
    messageField: document.getElementById('message'),
  };

  // The person's session: the two sockets while connected, the name and the
  // room, and the state that decides what a typed line may do.
  const chat = {
    name: '',
    room: '',
    sender: null,
    receiver: null,
    state: 'out', // out, joining, in, lost
    attempt: 0,
    reconnectTimer: null,
    whoTimer: null,
    whoAsked: false,
    whoWorks: true,
  };

  function twoDigits(n) {
    return (n < 10 ? '0' : '') + n;
  }

  function addLine(kind, parts) {
    const now = new Date();
    const item = document.createElement('li');
    item.className = 'line ' + kind;
    const time = document.createElement('time');
    time.dateTime = now.toISOString();
    time.textContent = twoDigits(now.getHours()) + ':' + twoDigits(now.getMinutes());
    item.appendChild(time);
    item.appendChild(document.createTextNode(' '));
    for (const part of parts) {
      const span = document.createElement('span');
      span.className = part[0];
      span.textContent = part[1];
      item.appendChild(span);
    }
    const log = page.log;
    const atBottom = log.scrollHeight - log.scrollTop - log.clientHeight < FOLLOW_SLACK_PX;
    log.appendChild(item);
    while (log.childElementCount > MAX_LOG_LINES) log.removeChild(log.firstElementChild);
    if (atBottom) log.scrollTop = log.scrollHeight;
    return item;
  }

  function addChatLine(kind, name, text, room) {
    const parts = [];
    if (room && room !== chat.room) parts.push(['room', '[' + room + '] ']);
    parts.push(['name', visible(name)], ['separator', ': '], ['text', visible(text)]);
    return addLine(kind, parts);
  }

  function addNotice(text, kind) {
    return addLine(kind || 'notice', [['text', visible(text)]]);
  }

  function setStatus(text) {
    page.status.textContent = text;
  }

  function showRoom() {
    page.roomTitle.textContent = 'Room ' + chat.room;
    document.title = chat.room + ' \u2013 chathub';
  }

  function showMembers(names, extra) {
    page.members.replaceChildren();
    for (const name of names) {
      const item = document.createElement('li');
      item.textContent = visible(name);
      if (name === chat.name) item.className = 'me';
      page.members.appendChild(item);
    }
    if (extra) {
      const item = document.createElement('li');
      item.className = 'more';
      item.textContent = visible(extra);
      page.members.appendChild(item);
    }
  }

  // The reply to "who": "ROOM: N here: NAME NAME ...", perhaps ending in
  // "+K more" when the names did not fit in one line; "here (this server
  // only):" when a server of a cluster could not reach the others.
  function parseWho(text) {
    const match = /^[^:]*: (\d+) here( \(this server only\))?:(.*)$/.exec(text);
    if (!match) return null;
    const words = match[3].split(' ').filter((word) => word !== '');
    let extra = '';
    const last = words.length - 1;
    if (last >= 1 && words[last] === 'more' && /^\+\d+$/.test(words[last - 1])) {
      extra = words.splice(last - 1, 2).join(' ');
    }
    return { count: Number(match[1]), localOnly: match[2] !== undefined, names: words, extra: extra };
  }

  function showWho(text) {
    const who = parseWho(text);
    if (!who) return false;
    page.membersTitle.textContent =
      'Here (' + who.count + (who.localOnly ? ', this server only' : '') + ')';
    showMembers(who.names, who.extra);
    return true;
  }

  async function askWho(shown) {
    if (chat.state !== 'in' || !chat.sender) return;
    if (!shown && (chat.whoAsked || !chat.whoWorks)) return;
    chat.whoAsked = true;
    const sender = chat.sender;
    try {
      const reply = await sender.request('who', '');
      if (reply.tag === 'ok') {
        showWho(reply.payload);
        if (shown) addNotice(reply.payload, 'reply');
      } else {
        if (shown) addNotice(reply.payload, 'error');
        // A server without the request says so for every ask: stop asking.
        if (reply.payload !== 'not in a room') {
          chat.whoWorks = false;
          page.membersSection.hidden = true;
          page.chatView.classList.add('without-members');
        }
      }
    } catch (error) {
      // The connection is gone; its loss is reported where it is noticed.
    } finally {
      if (sender === chat.sender) chat.whoAsked = false;
    }
  }

  function startWho() {
    stopWho();
    chat.whoTimer = window.setInterval(() => askWho(false), WHO_INTERVAL_MS);
    askWho(false);
  }

  function stopWho() {
    if (chat.whoTimer !== null) window.clearInterval(chat.whoTimer);
    chat.whoTimer = null;
    chat.whoAsked = false;
  }

  // A delivery payload is room, colon, sender, colon, text; only the first
  // two colons separate.
  function onDelivery(line) {
    if (line.tag !== 'delivery') return;
    const first = line.payload.indexOf(':');
    const second = first < 0 ? -1 : line.payload.indexOf(':', first + 1);
    if (second < 0) return;
    const room = line.payload.slice(0, first);
    const name = line.payload.slice(first + 1, second);
    addChatLine('theirs', name, line.payload.slice(second + 1), room);
  }

  // Opens a receiver connection in room; resolves with it once the server
  // has said it joined. A refusal rejects with the server's text.
  async function openReceiver(name, room) {
    const receiver = new LineSocket(onDelivery, () => {
      if (receiver === chat.receiver) lost();
    });
    try {
      await receiver.open();
      await expectOk(receiver, 'rlogin', name);
      await expectOk(receiver, 'join', room);
    } catch (error) {
      receiver.close();
      throw error;
    }
    return receiver;
  }

  // Logs in both connections and joins the room; on any failure closes what
  // it opened and rejects (a Refusal carries the server's text).
  async function connect() {
    const sender = new LineSocket(() => {}, () => {
      if (sender === chat.sender) lost();
    });
    let receiver = null;
    try {
      await sender.open();
      await expectOk(sender, 'slogin', chat.name);
      // The receiver joins first, so that nothing said in the room after
      // the sender is in it can miss the person.
      receiver = await openReceiver(chat.name, chat.room);
      await expectOk(sender, 'join', chat.room);
    } catch (error) {
      sender.close();
      if (receiver) receiver.close();
      throw error;
    }
    chat.sender = sender;
    chat.receiver = receiver;
  }

  function closeSockets() {
    const sender = chat.sender;
    const receiver = chat.receiver;
    chat.sender = null;
    chat.receiver = null;
    if (sender) sender.close();
    if (receiver) receiver.close();
  }

  function lost() {
    if (chat.state !== 'in') return;
    chat.state = 'lost';
    stopWho();
    closeSockets();
    addNotice('The connection to the server was lost.', 'error');
    chat.attempt = 0;
    scheduleReconnect();
  }

  function scheduleReconnect() {
    const base = BACKOFF_MS[Math.min(chat.attempt, BACKOFF_MS.length - 1)];
    const delay = Math.round(base * (0.8 + 0.4 * Math.random()));
    setStatus('Connection lost. Reconnecting in ' + Math.max(1, Math.round(delay / 1000)) + ' s\u2026');
    chat.reconnectTimer = window.setTimeout(reconnect, delay);
  }

  async function reconnect() {
    chat.reconnectTimer = null;
    if (chat.state !== 'lost') return;
    setStatus('Reconnecting\u2026');
    try {
      await connect();
    } catch (error) {
      if (chat.state !== 'lost') return;
      chat.attempt += 1;
      scheduleReconnect();
      return;
    }
    if (chat.state !== 'lost') {
      closeSockets();
      return;
    }
    chat.state = 'in';
    setStatus('Connected again as ' + chat.name + ' in ' + chat.room + '.');
    addNotice('Connected again.', 'notice');
    startWho();
  }

  function leaveChat() {
    chat.state = 'out';
    stopWho();
    if (chat.reconnectTimer !== null) window.clearTimeout(chat.reconnectTimer);
    chat.reconnectTimer = null;
    closeSockets();
    page.chatView.hidden = true;
    page.joinView.hidden = false;
    page.log.replaceChildren();
    document.title = 'chathub';
    page.nameField.focus();
  }

  async function join(event) {
    event.preventDefault();
    if (chat.state !== 'out') return;
    const name = trim(page.nameField.value);
    const room = trim(page.roomField.value);
    page.joinError.textContent = '';
    if (name === '' || room === '') {
      page.joinError.textContent = name === '' ? 'Enter a name.' : 'Enter a room.';
      (name === '' ? page.nameField : page.roomField).focus();
      return;
    }
    if (!fitsLine('slogin', name)) {
      page.joinError.textContent = 'User name too long';
      return;
    }
    if (!fitsLine('join', room)) {
      page.joinError.textContent = 'Room name too long';
      return;
    }
    chat.name = name;
    chat.room = room;
    chat.state = 'joining';
    page.joinButton.disabled = true;
    try {
      await connect();
    } catch (error) {
      chat.state = 'out';
      page.joinButton.disabled = false;
      page.joinError.textContent =
        error instanceof Refusal ? error.message : 'Could not reach the chat server.';
      return;
    }
    page.joinButton.disabled = false;
    chat.state = 'in';
    chat.whoWorks = true;
    page.membersSection.hidden = false;
    page.chatView.classList.remove('without-members');
    page.joinView.hidden = true;
    page.chatView.hidden = false;
    showRoom();
    showMembers([name], '');
    setStatus('Connected as ' + name + ' in ' + room + '.');
    addNotice('You are ' + name + ', in room ' + room + '. /help lists the commands.', 'notice');
    page.messageField.focus();
    startWho();
  }

  // Moves both connections to room. A new receiver joins it first; only
  // once the sender is in it too is the old receiver closed, so no line
  // said in the new room after the move is missed.
  async function moveTo(room) {
    const sender = chat.sender;
    let receiver;
    try {
      receiver = await openReceiver(chat.name, room);
    } catch (error) {
      if (error instanceof Refusal) addNotice(error.message, 'error');
      return;
    }
    let reply;
    try {
      reply = await expectOk(sender, 'join', room);
    } catch (error) {
      receiver.close();
      if (error instanceof Refusal) addNotice(error.message, 'error');
      return;
    }
    if (sender !== chat.sender || chat.state !== 'in') {
      receiver.close();
      return;
    }
    const old = chat.receiver;
    chat.receiver = receiver;
    chat.room = room;
    if (old) old.close();
    showRoom();
    showMembers([chat.name], '');
    setStatus('Connected as ' + chat.name + ' in ' + room + '.');
    addNotice(reply, 'reply');
    askWho(false);
  }

  // Sends one request whose reply only matters when it is a refusal; the
  // line shown for it is marked when the server refuses it.
  async function sendShown(tag, payload, shownLine) {
    try {
      const reply = await chat.sender.request(tag, payload);
      if (reply.tag !== 'ok') {
        shownLine.classList.add('refused');
        addNotice(reply.payload, 'error');
      }
    } catch (error) {
      shownLine.classList.add('refused');
      addNotice('Not sent: the connection was lost.', 'error');
    }
  }

  // Handles one typed line. False when it was refused before sending, so
  // that the person can correct it.
  function handleLine(line) {
    if (chat.state !== 'in') {
      addNotice('Not connected: the line was not sent.', 'error');
      return false;
    }
    if (line[0] !== '/' || line.startsWith('//')) {
      const text = line[0] === '/' ? line.slice(1) : line;
      if (!fitsLine('sendall', text)) {
        addNotice('Message too long', 'error');
        return false;
      }
      sendShown('sendall', text, addChatLine('mine', chat.name, text, ''));
      return true;
    }
    const [command, rest] = splitFirstWord(line);
    if (command === '/msg') {
      const [name, text] = splitFirstWord(rest);
      if (text === '') {
        addNotice('Usage: /msg NAME TEXT', 'error');
        return false;
      }
      if (text.includes(':')) {
        addNotice('A private text cannot hold a colon', 'error');
        return false;
      }
      if (!fitsLine('senduser', name + ':' + text)) {
        addNotice('Message too long', 'error');
        return false;
      }
      sendShown('senduser', name + ':' + text, addChatLine('mine private', chat.name + ' \u2192 ' + name, text, ''));
      return true;
    }
    if (command === '/join') {
      const room = splitFirstWord(rest)[0];
      if (room === '') {
        addNotice('/join command needs room name', 'error');
        return false;
      }
      if (!fitsLine('join', room)) {
        addNotice('Room name too long', 'error');
        return false;
      }
      moveTo(room);
      return true;
    }
    if (command === '/who') {
      askWho(true);
      return true;
    }
    if (command === '/help') {
      for (const text of HELP) addNotice(text, 'help');
      return true;
    }
    if (command === '/quit') {
      const sender = chat.sender;
      sender.request('quit', 'bye').catch(() => {}).finally(leaveChat);
      return true;
    }
    addNotice('Unknown command ' + command, 'error');
    return false;
  }

  function send(event) {
    event.preventDefault();
    const line = trim(page.messageField.value);
    if (line === '') return;
    if (handleLine(line)) page.messageField.value = '';
  }

  page.joinForm.addEventListener('submit', join);
  page.sendForm.addEventListener('submit', send);
})();
