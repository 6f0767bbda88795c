// Device twin documents: tags, desired and reported properties, each with its version.

const MAX_DEPTH = 10

export function newTwin () {
  const now = new Date().toISOString()
  return {
    version: 1,
    tags: {},
    desired: {},
    desiredVersion: 1,
    desiredUpdated: now,
    reported: {},
    reportedVersion: 1,
    reportedUpdated: now
  }
}

function isObject (v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v)
}

// Property names may not hold '.', '$', a blank or control characters, and objects nest at most
// MAX_DEPTH deep. Returns null when the patch is acceptable, else why not.
export function checkPatch (patch, depth = 1) {
  if (!isObject(patch)) return 'a patch must be a JSON object'
  if (depth > MAX_DEPTH) return `properties nest deeper than ${MAX_DEPTH} levels`
  for (const [key, value] of Object.entries(patch)) {
    if (key === '' || /[.$ \u0000-\u001f\u007f-\u009f]/.test(key)) return `property name "${key}" is not allowed`
    if (Buffer.byteLength(key) > 1024) return 'property name longer than 1 KB'
    if (isObject(value)) {
      const why = checkPatch(value, depth + 1)
      if (why) return why
    }
  }
  return null
}

// JSON merge: objects merge, null removes a property, anything else replaces it.
export function merge (target, patch) {
  for (const [key, value] of Object.entries(patch)) {
    if (value === null) {
      delete target[key]
    } else if (isObject(value)) {
      if (!isObject(target[key])) target[key] = {}
      merge(target[key], value)
    } else {
      target[key] = structuredClone(value)
    }
  }
  return target
}

export function patchDesired (twin, patch) {
  merge(twin.desired, patch)
  twin.desiredVersion++
  twin.desiredUpdated = new Date().toISOString()
  twin.version++
  return twin.desiredVersion
}

export function patchReported (twin, patch) {
  merge(twin.reported, patch)
  twin.reportedVersion++
  twin.reportedUpdated = new Date().toISOString()
  twin.version++
  return twin.reportedVersion
}

export function patchTags (twin, patch) {
  merge(twin.tags, patch)
  twin.version++
}

// The document a device receives for a twin GET.
export function deviceView (twin) {
  return {
    desired: { ...structuredClone(twin.desired), $version: twin.desiredVersion },
    reported: { ...structuredClone(twin.reported), $version: twin.reportedVersion }
  }
}

function etag (version) {
  const b = Buffer.alloc(8)
  b.writeBigUInt64BE(BigInt(version))
  return `"${b.toString('base64')}"`
}

// The document the service side sees.
export function serviceView (twin, device) {
  return {
    deviceId: device.deviceId,
    etag: etag(twin.version),
    version: twin.version,
    status: device.status,
    connectionState: device.client ? 'Connected' : 'Disconnected',
    lastActivityTime: device.lastActivityTime,
    tags: structuredClone(twin.tags),
    properties: {
      desired: {
        ...structuredClone(twin.desired),
        $metadata: { $lastUpdated: twin.desiredUpdated },
        $version: twin.desiredVersion
      },
      reported: {
        ...structuredClone(twin.reported),
        $metadata: { $lastUpdated: twin.reportedUpdated },
        $version: twin.reportedVersion
      }
    }
  }
}
