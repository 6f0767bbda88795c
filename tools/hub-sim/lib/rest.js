// The control API: plain HTTP on loopback, shaped like the hub's service REST API.
import http from 'node:http'
import { HubError, LOOPBACK } from './hub.js'

const MAX_REQUEST_BYTES = 1024 * 1024

function send (res, status, body) {
  if (body === undefined) {
    res.writeHead(status).end()
    return
  }
  const text = JSON.stringify(body, null, 2) + '\n'
  res.writeHead(status, { 'content-type': 'application/json; charset=utf-8', 'content-length': Buffer.byteLength(text) })
  res.end(text)
}

function readBody (req) {
  return new Promise((resolve, reject) => {
    const chunks = []
    let size = 0
    req.on('data', chunk => {
      size += chunk.length
      if (size > MAX_REQUEST_BYTES) {
        reject(new HubError(413, 413000, `request body larger than ${MAX_REQUEST_BYTES} bytes`))
        req.destroy()
        return
      }
      chunks.push(chunk)
    })
    req.on('end', () => resolve(Buffer.concat(chunks)))
    req.on('error', reject)
  })
}

async function readJson (req, { optional = false } = {}) {
  const raw = await readBody(req)
  if (raw.length === 0 && optional) return {}
  try {
    return JSON.parse(raw.toString('utf8'))
  } catch {
    throw new HubError(400, 400000, 'the request body is not valid JSON')
  }
}

function sinceParam (url) {
  const text = url.searchParams.get('since')
  if (text === null) return 0
  if (!/^\d+$/.test(text)) throw new HubError(400, 400000, 'since must be a sequence number')
  return Number(text)
}

// NDJSON: what is already there after `since`, then each new event as it arrives.
function followEvents (hub, id, since, req, res) {
  res.writeHead(200, { 'content-type': 'application/x-ndjson; charset=utf-8', 'cache-control': 'no-store' })
  res.flushHeaders()
  let last = since
  const write = event => {
    if (event.sequenceNumber <= last) return
    last = event.sequenceNumber
    res.write(JSON.stringify(event) + '\n')
  }
  const stop = hub.watchEvents(id, event => (event === null ? res.end() : write(event)))
  for (const event of hub.listEvents(id, since)) write(event)
  res.on('close', stop)
}

function c2dOptions (headers) {
  const properties = {}
  for (const [name, value] of Object.entries(headers)) {
    if (name.startsWith('iothub-app-')) properties[name.slice('iothub-app-'.length)] = value
  }
  return {
    messageId: headers['iothub-messageid'],
    correlationId: headers['iothub-correlationid'],
    userId: headers['iothub-userid'],
    contentType: headers['iothub-contenttype'],
    contentEncoding: headers['iothub-contentencoding'],
    ack: headers['iothub-ack'],
    properties
  }
}

async function route (hub, req, res) {
  const url = new URL(req.url, 'http://hub-sim')
  let parts
  try {
    parts = url.pathname.split('/').filter(Boolean).map(decodeURIComponent)
  } catch {
    throw new HubError(400, 400000, 'malformed path')
  }
  const m = req.method
  const [a, id, b, c] = parts
  const n = parts.length

  if (n === 0 && m === 'GET') return send(res, 200, { ...hub.info(), restUrl: hub.restUrl })
  if (a === 'devices') {
    if (n === 1 && m === 'GET') return send(res, 200, hub.listDevices())
    if (n === 2 && m === 'PUT') {
      const { device, created } = hub.registerDevice(id, await readJson(req, { optional: true }))
      return send(res, created ? 201 : 200, device)
    }
    if (n === 2 && m === 'GET') return send(res, 200, hub.getDevice(id))
    if (n === 2 && m === 'DELETE') return send(res, 204, hub.deleteDevice(id))
    if (n === 4 && b === 'messages' && c === 'deviceBound' && m === 'POST') {
      const body = await readBody(req)
      return send(res, 202, hub.sendC2D(id, body, c2dOptions(req.headers)))
    }
    if (n === 4 && b === 'messages' && c === 'events' && m === 'GET') {
      const since = sinceParam(url)
      if (['1', 'true'].includes(url.searchParams.get('follow'))) {
        hub.mustDevice(id)
        return followEvents(hub, id, since, req, res)
      }
      return send(res, 200, hub.listEvents(id, since))
    }
    if (n === 4 && b === 'messages' && c === 'events' && m === 'DELETE') return send(res, 204, hub.clearEvents(id))
    if (n === 3 && b === 'connections' && m === 'GET') return send(res, 200, hub.listConnections(id))
    if (n === 3 && b === 'outage' && m === 'POST') return send(res, 200, hub.startOutage(id, await readJson(req)))
    if (n === 3 && b === 'outage' && m === 'DELETE') return send(res, 200, hub.endOutage(id))
    if (n === 3 && b === 'cut' && m === 'POST') return send(res, 200, hub.cutNextPublish(id))
  }
  if (a === 'messages' && id === 'events' && n === 2 && m === 'GET') {
    const since = sinceParam(url)
    if (['1', 'true'].includes(url.searchParams.get('follow'))) return followEvents(hub, null, since, req, res)
    return send(res, 200, hub.listEvents(null, since))
  }
  if (a === 'twins') {
    if (n === 2 && m === 'GET') return send(res, 200, hub.getTwin(id))
    if (n === 2 && m === 'PATCH') return send(res, 200, hub.patchTwin(id, await readJson(req)))
    if (n === 3 && b === 'methods' && m === 'POST') {
      const result = await hub.invokeMethod(id, await readJson(req))
      return send(res, result.status, result.body)
    }
  }
  throw new HubError(404, 404000, `no such resource: ${m} ${url.pathname}`)
}

export async function startRest (hub, { port = 0 } = {}) {
  const server = http.createServer((req, res) => {
    route(hub, req, res).catch(err => {
      if (res.headersSent) return res.destroy()
      if (err instanceof HubError) return send(res, err.status, { errorCode: err.errorCode, message: err.message })
      hub.log(`REST ${req.method} ${req.url} failed: ${err.stack}`)
      send(res, 500, { errorCode: 500000, message: err.message })
    })
  })
  await new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(port, LOOPBACK, resolve)
  })
  hub.restPort = server.address().port
  hub.restUrl = `http://${LOOPBACK}:${hub.restPort}`
  return server
}

export async function stopRest (server) {
  server.closeAllConnections()
  await new Promise(resolve => server.close(() => resolve()))
}
