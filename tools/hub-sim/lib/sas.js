// Shared access signatures and connection strings, as the hub issues and checks them.
import crypto from 'node:crypto'

const TOKEN_PREFIX = 'SharedAccessSignature '

// Device ids the hub accepts, less '+', '#' and '/', which cannot stand in an MQTT topic level.
const DEVICE_ID = /^[A-Za-z0-9\-.%_*?!(),:=@$']{1,128}$/

export function validDeviceId (id) {
  return typeof id === 'string' && DEVICE_ID.test(id)
}

export function newKey () {
  return crypto.randomBytes(32).toString('base64')
}

// A key must decode to bytes; the hub takes 16 to 64 of them.
export function validKey (key) {
  if (typeof key !== 'string' || !/^[A-Za-z0-9+/]+={0,2}$/.test(key) || key.length % 4 !== 0) return false
  const n = Buffer.from(key, 'base64').length
  return n >= 16 && n <= 64
}

function hmac (key, text) {
  return crypto.createHmac('sha256', Buffer.from(key, 'base64')).update(text, 'utf8').digest()
}

export function resourceUri (hostName, deviceId) {
  return `${hostName}/devices/${deviceId}`
}

// expiry: seconds since the epoch.
export function makeToken (uri, key, expiry) {
  const sr = encodeURIComponent(uri)
  const sig = hmac(key, `${sr}\n${expiry}`).toString('base64')
  return `${TOKEN_PREFIX}sr=${sr}&sig=${encodeURIComponent(sig)}&se=${expiry}`
}

export function connectionString (hostName, deviceId, key) {
  return `HostName=${hostName};DeviceId=${deviceId};SharedAccessKey=${key}`
}

export function parseConnectionString (text) {
  const out = {}
  for (const part of String(text).split(';')) {
    const eq = part.indexOf('=')
    if (eq > 0) out[part.slice(0, eq)] = part.slice(eq + 1)
  }
  return out
}

// Returns the fields of a token, or { error } for a token that is not well formed.
export function parseToken (token) {
  if (typeof token !== 'string' || !token.startsWith(TOKEN_PREFIX)) return { error: 'not a SharedAccessSignature' }
  const fields = {}
  for (const pair of token.slice(TOKEN_PREFIX.length).split('&')) {
    const eq = pair.indexOf('=')
    if (eq <= 0) return { error: `malformed field "${pair}"` }
    const name = pair.slice(0, eq)
    if (!['sr', 'sig', 'se', 'skn'].includes(name)) return { error: `unknown field "${name}"` }
    if (name in fields) return { error: `field "${name}" given twice` }
    fields[name] = pair.slice(eq + 1)
  }
  for (const name of ['sr', 'sig', 'se']) {
    if (!fields[name]) return { error: `field "${name}" missing` }
  }
  if (!/^\d{1,15}$/.test(fields.se)) return { error: 'expiry is not a whole number of seconds' }
  return { fields }
}

function decode (text) {
  try {
    return decodeURIComponent(text)
  } catch {
    return null
  }
}

// Checks a device's password against its keys. Returns null when it is accepted,
// else the reason for refusing it.
export function verifyDeviceToken (token, { hostName, deviceId, keys, nowSeconds }) {
  const parsed = parseToken(token)
  if (parsed.error) return `malformed token: ${parsed.error}`
  const { sr, sig, se, skn } = parsed.fields
  // Policy-scoped tokens are for services, not for a device's own connection.
  if (skn !== undefined) return 'token names a shared access policy (skn); a device token is needed'
  const audience = decode(sr)
  if (audience === null || audience.toLowerCase() !== resourceUri(hostName, deviceId).toLowerCase()) {
    return `token is for "${audience}", not for "${resourceUri(hostName, deviceId)}"`
  }
  if (Number(se) <= nowSeconds) return 'token expired'
  const given = decode(sig)
  if (given === null || !/^[A-Za-z0-9+/]+={0,2}$/.test(given)) return 'malformed signature'
  const givenBytes = Buffer.from(given, 'base64')
  for (const key of keys) {
    if (!key) continue
    // The signature covers sr exactly as the device sent it (still URL-encoded).
    const expected = hmac(key, `${sr}\n${se}`)
    if (givenBytes.length === expected.length && crypto.timingSafeEqual(givenBytes, expected)) return null
  }
  return 'signature does not match the device key'
}
