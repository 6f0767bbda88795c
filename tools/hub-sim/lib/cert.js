// Throw-away TLS certificate for the device port, made fresh at every start.
// The private key goes from openssl's standard output into memory and is never written to disk.
import { execFileSync } from 'node:child_process'

export function makeThrowAwayCert ({ days = 7 } = {}) {
  let pem
  try {
    pem = execFileSync('openssl', [
      'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-keyout', '-', '-out', '-', '-days', String(days), '-subj', '/CN=hub-sim',
      '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost',
      '-addext', 'basicConstraints=critical,CA:TRUE'
    ], { stdio: ['ignore', 'pipe', 'pipe'], encoding: 'utf8' })
  } catch (err) {
    throw new Error(`hub-sim needs the openssl command to make its TLS certificate: ${err.message}`)
  }
  const key = pem.match(/-----BEGIN PRIVATE KEY-----[\s\S]+?-----END PRIVATE KEY-----\n?/)
  const cert = pem.match(/-----BEGIN CERTIFICATE-----[\s\S]+?-----END CERTIFICATE-----\n?/)
  if (!key || !cert) throw new Error('openssl did not print a key and a certificate')
  return { key: key[0], cert: cert[0] }
}
