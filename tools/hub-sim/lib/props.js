// Property bags: the URL-encoded key=value list that ends a message topic.

// Device-side system property keys and the names the hub reports them under.
const SYSTEM_NAMES = {
  '$.mid': 'message-id',
  '$.cid': 'correlation-id',
  '$.uid': 'user-id',
  '$.to': 'to',
  '$.ct': 'content-type',
  '$.ce': 'content-encoding',
  '$.exp': 'absolute-expiry-time',
  '$.ctime': 'iothub-creation-time-utc',
  '$.ifid': 'iothub-interface-id',
  '$.sub': 'dt-subject'
}

function decode (text) {
  try {
    return decodeURIComponent(text)
  } catch {
    // Keep what the device sent rather than losing the property.
    return text
  }
}

// Returns [key, value] pairs in the order they were sent.
export function parseBag (bag) {
  const pairs = []
  if (!bag) return pairs
  for (const part of bag.split('&')) {
    if (part === '') continue
    const eq = part.indexOf('=')
    const key = decode(eq < 0 ? part : part.slice(0, eq))
    const value = eq < 0 ? '' : decode(part.slice(eq + 1))
    pairs.push([key, value])
  }
  return pairs
}

// Splits a device's bag into application properties and named system properties.
// Only keys of the form "$.x" are system properties; "$$MessageSchema" is an application one.
export function splitProperties (pairs) {
  const properties = {}
  const systemProperties = {}
  for (const [key, value] of pairs) {
    if (key.startsWith('$.')) {
      systemProperties[SYSTEM_NAMES[key] || key] = value
    } else {
      properties[key] = value
    }
  }
  return { properties, systemProperties }
}

export function formatBag (pairs) {
  return pairs.map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(v)}`).join('&')
}

// One field ("$rid") of the query that ends a hub topic, as sent: the hub echoes it unchanged.
export function rawQueryField (topic, name) {
  const q = topic.indexOf('?')
  if (q < 0) return null
  for (const part of topic.slice(q + 1).split('&')) {
    if (part.startsWith(name + '=')) return part.slice(name.length + 1)
  }
  return null
}

// MQTT topic filter match ('+' one level, '#' the rest).
export function topicMatches (filter, topic) {
  const f = filter.split('/')
  const t = topic.split('/')
  for (let i = 0; i < f.length; i++) {
    if (f[i] === '#') return true
    if (i >= t.length) return false
    if (f[i] !== '+' && f[i] !== t[i]) return false
  }
  return f.length === t.length
}
