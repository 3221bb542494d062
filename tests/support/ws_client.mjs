// WebSocket clients for tests of the WebSocket servers: the npm `ws` client, and a raw-socket client
// that performs the opening handshake by hand, for requests and frames that `ws` refuses to send.
import crypto from 'node:crypto';
import net from 'node:net';
import WebSocket from 'ws';

// A `ws` client, open. Resolves with { ws, localPort, next(), closed }: next() gives the next
// message received as { data: string, binary }; `closed` resolves with { code, reason }.
export function openClient(port, { path: urlPath = '/', ...options } = {}) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}${urlPath}`, { autoPong: false, ...options });
    const client = { ws, localPort: 0, queue: [], takers: [] };
    client.next = (timeoutMs = 20000) =>
      client.queue.length
        ? Promise.resolve(client.queue.shift())
        : new Promise((res, rej) => {
            const t = setTimeout(() => rej(new Error('no message in time')), timeoutMs);
            client.takers.push((m) => { clearTimeout(t); res(m); });
          });
    client.closed = new Promise((res) => ws.on('close', (code, reason) => res({ code, reason: reason.toString() })));
    ws.on('upgrade', (res) => { client.localPort = res.socket.localPort; });
    ws.on('message', (data, binary) => {
      const m = { data: binary ? data : data.toString('utf8'), binary };
      const taker = client.takers.shift();
      taker ? taker(m) : client.queue.push(m);
    });
    ws.on('error', (err) => { client.error = err; reject(err); });
    ws.on('open', () => resolve(client));
  });
}

// One client frame: masked unless told otherwise; `length` overrides the announced length.
export function frame(opcode, payload = Buffer.alloc(0), { fin = true, rsv = 0, mask = true, length } = {}) {
  payload = Buffer.from(payload);
  const n = length ?? payload.length;
  const head = [(fin ? 0x80 : 0) | (rsv << 4) | opcode];
  const maskBit = mask ? 0x80 : 0;
  if (n < 126) head.push(maskBit | n);
  else if (n <= 0xffff) head.push(maskBit | 126, n >> 8, n & 0xff);
  else {
    head.push(maskBit | 127);
    const big = Buffer.alloc(8);
    big.writeBigUInt64BE(BigInt(n));
    head.push(...big);
  }
  if (!mask) return Buffer.concat([Buffer.from(head), payload]);
  const key = crypto.randomBytes(4);
  const masked = Buffer.from(payload);
  for (let i = 0; i < masked.length; i++) masked[i] ^= key[i & 3];
  return Buffer.concat([Buffer.from(head), key, masked]);
}

// A raw TCP client that performs the opening handshake by hand. Resolves with
// { socket, localPort, status, headers, received(), ended }: received() is every byte that
// came after the handshake response; `ended` resolves once the server has closed and the
// client has closed in turn (a raw client reads to the end, then closes).
export function rawConnect(port, { path: urlPath = '/', extraHeaders = [], request } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    let buffer = Buffer.alloc(0);
    let client = null;
    const ended = new Promise((res) => socket.on('close', res));
    socket.on('error', () => {});
    socket.on('connect', () => {
      const key = crypto.randomBytes(16).toString('base64');
      socket.write(
        request ??
          [`GET ${urlPath} HTTP/1.1`, `Host: 127.0.0.1:${port}`, 'Upgrade: websocket', 'Connection: Upgrade',
            `Sec-WebSocket-Key: ${key}`, 'Sec-WebSocket-Version: 13', ...extraHeaders, '', ''].join('\r\n'));
    });
    socket.on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      if (client) return client.wake();
      const end = buffer.indexOf('\r\n\r\n');
      if (end < 0) return;
      const head = buffer.subarray(0, end).toString('latin1').split('\r\n');
      const headers = {};
      for (const h of head.slice(1)) {
        const colon = h.indexOf(':');
        headers[h.slice(0, colon).trim().toLowerCase()] = h.slice(colon + 1).trim();
      }
      buffer = buffer.subarray(end + 4);
      const waiters = [];
      client = {
        socket, localPort: socket.localPort, status: Number(head[0].split(' ')[1]), headers, ended,
        received: () => buffer,
        wake: () => { for (const w of [...waiters]) w(); },
        // Resolves once at least n bytes have come after the handshake.
        waitBytes: (n, timeoutMs = 40000) => new Promise((res, rej) => {
          const check = () => { if (buffer.length >= n) { waiters.splice(waiters.indexOf(check), 1); clearTimeout(t); res(buffer); } };
          const t = setTimeout(() => rej(new Error(`only ${buffer.length} of ${n} bytes`)), timeoutMs);
          waiters.push(check);
          check();
        }),
      };
      resolve(client);
    });
    socket.on('close', () => { if (!client) reject(new Error(`closed before a handshake response: ${buffer}`)); });
  });
}

// Resolves with the first truthy value of find(), tried now and each time owner.wake() runs one of
// owner.waiters (a log line came, the process ended); rejects with what find() throws, or with
// Error(timeoutText()) after timeoutMs.
export function waitUntilFound(owner, find, timeoutText, timeoutMs) {
  return new Promise((resolve, reject) => {
    const check = () => {
      let found;
      try {
        found = find();
      } catch (err) {
        return done(err);
      }
      if (found) done(null, found);
    };
    const timer = setTimeout(() => done(new Error(timeoutText())), timeoutMs);
    const done = (err, found) => {
      clearTimeout(timer);
      owner.waiters = owner.waiters.filter((w) => w !== check);
      err ? reject(err) : resolve(found);
    };
    owner.waiters.push(check);
    check();
  });
}
