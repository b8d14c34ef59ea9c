#!/usr/bin/env node
// The service's card as the program's tests need it: seals values records to a
// preparation's public key with WebCrypto, exactly as a browser would. Reads a
// JSON list of requests on stdin and writes the list of envelopes to stdout.
// Each request: {"jwk", "aad", "plaintext"} where plaintext is the values
// record's JSON text; optional "iv_bytes" and "key_bytes" make a malformed one.
'use strict';

const { webcrypto } = require('node:crypto');

const b64url = (bytes) => Buffer.from(bytes).toString('base64url');

async function seal(req) {
  const pub = await webcrypto.subtle.importKey('jwk', req.jwk, { name: 'RSA-OAEP', hash: 'SHA-256' },
    false, ['encrypt']);
  const rawKey = webcrypto.getRandomValues(new Uint8Array(req.key_bytes || 32));
  const iv = webcrypto.getRandomValues(new Uint8Array(req.iv_bytes || 12));
  const aesKey = await webcrypto.subtle.importKey('raw', rawKey.length === 32 ? rawKey : new Uint8Array(32),
    'AES-GCM', false, ['encrypt']);
  const ciphertext = await webcrypto.subtle.encrypt(
    { name: 'AES-GCM', iv, additionalData: new TextEncoder().encode(req.aad), tagLength: 128 },
    aesKey, new TextEncoder().encode(req.plaintext));
  const wrapped = await webcrypto.subtle.encrypt({ name: 'RSA-OAEP' }, pub, rawKey);
  return {
    algorithm: 'RSA-OAEP-256+A256GCM',
    wrapped_key: b64url(wrapped),
    iv: b64url(iv),
    ciphertext: b64url(ciphertext),
  };
}

let input = '';
process.stdin.on('data', (d) => { input += d; });
process.stdin.on('end', async () => {
  const out = [];
  for (const req of JSON.parse(input)) out.push(await seal(req));
  process.stdout.write(JSON.stringify(out));
});
