// A loopback server for the built page that answers as the program's asset server does: "/" and
// unknown paths give index.html, every HTML response carries the content security policy with the
// page's script hashes and a fresh nonce, which also replaces the page's nonce placeholder.
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';

// The program's policy for the given host settings (page-hosts.json) and script hashes, with
// `nonce` added to script-src and style-src as for an HTML response.
export function contentSecurityPolicy(hosts, scriptHashes, nonce) {
  const n = `'nonce-${nonce}'`;
  const directives = [
    ['default-src', "'self'"],
    [
      'connect-src',
      "'self'",
      hosts.cloud_api,
      hosts.web_app,
      `https://${hosts.update_host}`,
      `wss://${hosts.update_host}`,
      hosts.gemini,
      hosts.google_identity,
      hosts.firestore,
      hosts.openai,
      hosts.anthropic,
      hosts.groq,
      'http://localhost:11434',
    ],
    ['img-src', "'self'", 'data:', `https://*.${hosts.domain}`],
    ['style-src', "'self'", "'unsafe-inline'", n],
    ['script-src', "'self'", ...scriptHashes, n],
    ['base-uri', "'self'"],
    ['form-action', "'self'"],
    ['frame-src', "'self'"],
    ['frame-ancestors', "'none'"],
    ['object-src', "'none'"],
  ];
  return directives.map((d) => d.join(' ')).join('; ');
}

// Starts the server on 127.0.0.1 and an ephemeral port. Resolves with { url, close }.
export async function startPageServer({ dist, manifest, hosts }) {
  const assets = new Map(manifest.assets.map((a) => [a.path, { type: a.content_type, bytes: readFileSync(join(dist, a.path)) }]));
  const server = createServer((req, res) => {
    let path = new URL(req.url, 'http://127.0.0.1').pathname;
    if (path === '/') path = '/index.html';
    const asset = assets.get(path) ?? assets.get(`${path}.html`) ?? assets.get('/index.html');
    const headers = { 'Content-Type': asset.type, 'Cache-Control': 'no-store' };
    let body = asset.bytes;
    if (asset.type.startsWith('text/html')) {
      const nonce = randomBytes(16).toString('base64');
      body = Buffer.from(body.toString('utf8').split(manifest.nonce_placeholder).join(nonce));
      headers['Content-Security-Policy'] = contentSecurityPolicy(hosts, manifest.script_hashes, nonce);
    }
    res.writeHead(200, headers);
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
