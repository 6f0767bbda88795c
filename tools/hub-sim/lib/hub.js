// hub-sim: the device side of an IoT hub on the aedes broker, plus the state the control API works on.
import { EventEmitter } from 'node:events'
import { createRequire } from 'node:module'
import { fileURLToPath } from 'node:url'
import { isUtf8 } from 'node:buffer'
import crypto from 'node:crypto'
import http from 'node:http'
import tls from 'node:tls'
import { Aedes } from 'aedes'
import { WebSocketServer, createWebSocketStream } from 'ws'
import { makeThrowAwayCert } from './cert.js'
import { connectionString, newKey, validDeviceId, validKey, verifyDeviceToken } from './sas.js'
import { formatBag, parseBag, rawQueryField, splitProperties, topicMatches } from './props.js'
import * as twins from './twin.js'

// The same module instance aedes writes with, so its PINGRESP buffer can be recognised by identity.
const aedesRequire = createRequire(fileURLToPath(import.meta.resolve('aedes')))
const PINGRESP = aedesRequire('mqtt-packet/constants').EMPTY.pingresp
const mqttPacket = aedesRequire('mqtt-packet')

export const LOOPBACK = '127.0.0.1'
export const WEBSOCKET_PATH = '/$iothub/websocket'

export const LIMITS = Object.freeze({
  d2cBytes: 256 * 1024,
  c2dBytes: 64 * 1024,
  methodPayloadBytes: 128 * 1024,
  c2dQueueDepth: 50,
  methodTimeoutMin: 5,
  methodTimeoutMax: 300,
  methodTimeoutDefault: 30,
  eventsKeptPerDevice: 10000,
  connectionsKeptPerDevice: 1000
})

const MQTT_CONNECT = 0x10

export class HubError extends Error {
  constructor (status, errorCode, message) {
    super(message)
    this.status = status
    this.errorCode = errorCode
  }
}

function noop () {}

function sleep (ms) {
  return new Promise(resolve => setTimeout(resolve, ms))
}

function isPlainObject (v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v)
}

export class Hub extends EventEmitter {
  constructor ({ port = 0, hostName = null, tls: tlsMaterial = null } = {}) {
    super()
    this.requestedPort = port
    this.requestedHostName = hostName
    this.tlsMaterial = tlsMaterial
    this.devices = new Map()
    this.pendingMethods = new Map()
    this.lastRid = 0
    this.lastSequence = 0
    this.watchers = new Set()
    // Hub-originated packets, each valid for the one connection it was made for.
    this.owned = new WeakMap()
    this.connState = new WeakMap()
    this.sockets = new Set()
    this.stopped = false
  }

  log (text) {
    this.emit('log', text)
  }

  async start () {
    const { key, cert } = this.tlsMaterial || makeThrowAwayCert()
    this.ca = cert
    this.broker = await Aedes.createBroker({
      authenticate: (client, username, password, cb) => this.authenticate(client, username, password, cb),
      authorizePublish: (client, packet, cb) => this.onDevicePublish(client, packet, cb),
      authorizeSubscribe: (client, sub, cb) => this.authorizeSubscribe(client, sub, cb),
      authorizeForward: (client, packet) => (this.owned.get(packet) === client ? packet : null),
      connectTimeout: 10000
    })
    this.broker.on('clientReady', client => this.onConnected(client))
    this.broker.on('clientDisconnect', client => this.onDisconnected(client))
    this.broker.on('subscribe', (subs, client) => this.onSubscribed(subs, client))
    this.broker.on('clientError', (client, err) => {
      if (!err.logged) this.log(`${client.id}: connection error: ${err.message}`)
    })

    // One TLS port for both transports: MQTT starts with a CONNECT packet, WebSockets with an HTTP GET.
    this.wsHttp = http.createServer((req, res) => {
      res.writeHead(404).end()
    })
    this.wss = new WebSocketServer({
      server: this.wsHttp,
      path: WEBSOCKET_PATH,
      perMessageDeflate: false,
      maxPayload: 1024 * 1024,
      // Only MQTT is spoken here: a client that does not offer it is refused (401).
      verifyClient: ({ req }) => String(req.headers['sec-websocket-protocol'] || '').split(',').some(p => p.trim() === 'mqtt'),
      handleProtocols: protocols => (protocols.has('mqtt') ? 'mqtt' : false)
    })
    this.wss.on('connection', socket => {
      // MQTT packets travel as binary frames; the stream carries their bytes.
      const stream = createWebSocketStream(socket)
      stream.on('error', err => this.log(`websocket error: ${err.message}`))
      this.attach(stream, 'mqtt-ws', socket)
    })

    this.deviceServer = tls.createServer({ key, cert, minVersion: 'TLSv1.2' }, socket => this.sniff(socket))
    this.deviceServer.on('connection', socket => {
      this.sockets.add(socket)
      socket.on('close', () => this.sockets.delete(socket))
    })
    this.deviceServer.on('tlsClientError', err => this.log(`TLS handshake failed: ${err.message}`))
    try {
      await new Promise((resolve, reject) => {
        this.deviceServer.once('error', reject)
        this.deviceServer.listen(this.requestedPort, LOOPBACK, resolve)
      })
    } catch (err) {
      await new Promise(resolve => this.broker.close(resolve))
      throw err
    }
    this.port = this.deviceServer.address().port
    this.hostName = this.requestedHostName || `${LOOPBACK}:${this.port}`
    return this
  }

  async stop () {
    if (this.stopped) return
    this.stopped = true
    for (const pending of this.pendingMethods.values()) {
      pending.finish({ status: 503, body: { errorCode: 503000, message: 'hub-sim is stopping' } })
    }
    for (const w of this.watchers) w(null)
    await new Promise(resolve => this.broker.close(resolve))
    for (const s of this.sockets) s.destroy()
    await new Promise(resolve => this.deviceServer.close(() => resolve()))
    for (const ws of this.wss.clients) ws.terminate()
    this.wss.close()
    this.wsHttp.closeAllConnections()
  }

  info () {
    return {
      hostName: this.hostName,
      deviceHost: LOOPBACK,
      devicePort: this.port,
      mqttUri: `mqtts://${LOOPBACK}:${this.port}`,
      websocketUri: `wss://${LOOPBACK}:${this.port}${WEBSOCKET_PATH}`,
      limits: LIMITS,
      ca: this.ca
    }
  }

  // --- connections --------------------------------------------------------

  sniff (socket) {
    socket.on('error', err => this.log(`device socket error: ${err.message}`))
    socket.setTimeout(10000, () => socket.destroy())
    socket.once('data', chunk => {
      socket.setTimeout(0)
      socket.pause()
      socket.unshift(chunk)
      if (chunk[0] === MQTT_CONNECT) {
        this.attach(socket, 'mqtt-tls')
      } else {
        this.wsHttp.emit('connection', socket)
        socket.resume()
      }
    })
  }

  // ws: the WebSocket under the stream, for cutting a frame short.
  attach (stream, transport, ws = null) {
    const client = this.broker.handle(stream)
    const state = { lastMessageId: 0, transport, stream, ws }
    this.connState.set(client, state)
    client._parser.prependListener('packet', packet => this.onIncoming(client, packet))
    // A silent link: the PINGREQ arrives, the answer never leaves.
    const write = stream.write
    stream.write = (chunk, ...rest) => {
      if (chunk === PINGRESP && this.pingsSuppressed(client)) {
        this.log(`${client.id}: PINGRESP withheld`)
        return true
      }
      return write.call(stream, chunk, ...rest)
    }
    return client
  }

  pingsSuppressed (client) {
    const device = this.devices.get(client.id)
    return !!device && Date.now() < device.noPingUntil
  }

  onIncoming (client, packet) {
    if (packet.cmd === 'subscribe') {
      // The hub grants at most QoS 1.
      for (const sub of packet.subscriptions) {
        if (sub.qos > 1) sub.qos = 1
      }
    } else if (packet.cmd === 'puback') {
      this.onPuback(client, packet.messageId)
    }
  }

  // What each connection attempt of a device brought: kept for tests and people watching a device.
  noteConnection (client, entry) {
    const device = this.devices.get(client.id)
    if (!device) return
    const state = this.connState.get(client)
    device.connections.push({ time: new Date().toISOString(), transport: state ? state.transport : null, ...entry })
    if (device.connections.length > LIMITS.connectionsKeptPerDevice) device.connections.shift()
  }

  authenticate (client, username, password, cb) {
    const se = /(?:^|&|\s)se=(\d+)/.exec(password ? password.toString('utf8') : '')
    const tokenExpiry = se ? Number(se[1]) : null
    const refuse = (returnCode, why) => {
      this.noteConnection(client, { result: 'refused', returnCode, reason: why, tokenExpiry })
      this.log(`${client.id}: connection refused: ${why}`)
      const err = new Error(why)
      err.returnCode = returnCode
      err.logged = true
      cb(err, false)
    }
    const device = this.devices.get(client.id)
    if (!device) return refuse(5, 'no such device')
    if (Date.now() < device.refuseUntil) return refuse(3, 'outage in progress')
    if (device.status !== 'enabled') return refuse(5, 'device is disabled')
    const expectedUser = `${this.hostName}/${client.id}/`
    if (typeof username !== 'string' || !username.toLowerCase().startsWith(expectedUser.toLowerCase())) {
      return refuse(5, `user name must start with "${expectedUser}"`)
    }
    if (!password) return refuse(5, 'no password (SAS token)')
    const why = verifyDeviceToken(password.toString('utf8'), {
      hostName: this.hostName,
      deviceId: client.id,
      keys: [device.primaryKey, device.secondaryKey],
      nowSeconds: Math.floor(Date.now() / 1000)
    })
    if (why) return refuse(5, why)
    // The hub keeps no MQTT session: a device subscribes again after every connect.
    client.clean = true
    this.noteConnection(client, { result: 'connected', returnCode: 0, tokenExpiry })
    cb(null, true)
  }

  authorizeSubscribe (client, sub, cb) {
    const allowed = [
      `devices/${client.id}/messages/devicebound/#`,
      '$iothub/methods/POST/#',
      '$iothub/twin/res/#',
      '$iothub/twin/PATCH/properties/desired/#'
    ]
    if (!allowed.includes(sub.topic)) {
      this.log(`${client.id}: subscription to "${sub.topic}" refused`)
      return cb(null, null)
    }
    cb(null, sub)
  }

  onConnected (client) {
    const device = this.devices.get(client.id)
    if (!device) return client.close()
    device.client = client
    device.lastActivityTime = new Date().toISOString()
    this.log(`${client.id}: connected (${this.connState.get(client).transport})`)
  }

  onDisconnected (client) {
    const device = this.devices.get(client.id)
    if (!device) return
    for (const msg of device.c2d) {
      if (msg.inflight && msg.inflight.client === client) msg.inflight = null
    }
    if (device.client === client) {
      device.client = null
      this.log(`${client.id}: disconnected`)
    }
  }

  onSubscribed (subs, client) {
    const device = this.devices.get(client.id)
    if (device && device.client === client) this.flushC2D(device)
  }

  // Sends a hub-originated PUBLISH to one connection, at the QoS the device subscribed with.
  // Returns null when the device has no subscription for the topic.
  deliver (client, topic, payload) {
    const filter = Object.keys(client.subscriptions).find(f => topicMatches(f, topic))
    if (!filter || client.closed) return null
    const qos = Math.min(client.subscriptions[filter].qos || 0, 1)
    const packet = { cmd: 'publish', topic, payload: Buffer.from(payload), qos, retain: false, dup: false }
    if (qos === 1) {
      const state = this.connState.get(client)
      state.lastMessageId = state.lastMessageId % 65535 + 1
      packet.messageId = state.lastMessageId
    }
    const device = this.devices.get(client.id)
    if (device && device.cutNext) {
      device.cutNext = false
      this.cutShort(client, packet)
      return { qos, messageId: packet.messageId }
    }
    this.owned.set(packet, client)
    if (qos === 1) client.deliverQoS(packet, noop)
    else client.deliver0(packet, noop)
    return { qos, messageId: packet.messageId }
  }

  // The first half of the packet's bytes, then the connection ends: no more
  // of the packet, no WebSocket close frame, no MQTT DISCONNECT.
  cutShort (client, packet) {
    const state = this.connState.get(client)
    const bytes = mqttPacket.generate(packet)
    const half = bytes.subarray(0, Math.max(1, Math.floor(bytes.length / 2)))
    this.log(`${client.id}: PUBLISH to ${packet.topic} cut after ${half.length} of ${bytes.length} bytes; connection closed`)
    const close = () => {
      if (state.ws) state.ws.terminate()
      else state.stream.destroy()
    }
    if (state.ws) {
      // One binary frame holding half the packet, then the TCP connection goes.
      state.ws.send(half, { binary: true }, close)
    } else {
      state.stream.write(half, close)
    }
  }

  // --- what devices publish -------------------------------------------------

  onDevicePublish (client, packet, cb) {
    const reject = why => {
      this.log(`${client.id}: connection closed: ${why}`)
      const err = new Error(why)
      err.logged = true
      cb(err)
    }
    const device = this.devices.get(client.id)
    if (!device) return reject('device no longer exists')
    if (packet.qos > 1) return reject('QoS 2 is not supported')
    device.lastActivityTime = new Date().toISOString()
    const topic = packet.topic
    const payload = packet.payload || Buffer.alloc(0)

    const events = `devices/${client.id}/messages/events`
    if (topic === events || topic.startsWith(events + '/')) {
      const bag = topic.slice(events.length + 1)
      const size = payload.length + Buffer.byteLength(bag)
      if (size > LIMITS.d2cBytes) return reject(`device-to-cloud message of ${size} bytes exceeds ${LIMITS.d2cBytes}`)
      this.recordEvent(device, bag, payload)
      return cb(null)
    }
    if (topic.startsWith('$iothub/twin/GET/?')) {
      this.answerTwin(client, rawQueryField(topic, '$rid'), 200, twins.deviceView(device.twin))
      return cb(null)
    }
    if (topic.startsWith('$iothub/twin/PATCH/properties/reported/?')) {
      this.patchReportedFromDevice(client, device, rawQueryField(topic, '$rid'), payload)
      return cb(null)
    }
    const res = /^\$iothub\/methods\/res\/(-?\d+)\/\?/.exec(topic)
    if (res) {
      this.onMethodResponse(client, rawQueryField(topic, '$rid'), Number(res[1]), payload)
      return cb(null)
    }
    reject(`publishing to "${topic}" is not allowed`)
  }

  answerTwin (client, rid, status, body, version) {
    let topic = `$iothub/twin/res/${status}/?$rid=${rid ?? ''}`
    if (version !== undefined) topic += `&$version=${version}`
    const text = body === undefined ? '' : JSON.stringify(body)
    if (!this.deliver(client, topic, text)) {
      this.log(`${client.id}: twin response ${status} dropped: not subscribed to $iothub/twin/res/#`)
    }
  }

  patchReportedFromDevice (client, device, rid, payload) {
    let patch
    try {
      patch = JSON.parse(payload.toString('utf8'))
    } catch {
      return this.answerTwin(client, rid, 400, { errorCode: 400004, message: 'reported properties are not valid JSON' })
    }
    const why = twins.checkPatch(patch)
    if (why) return this.answerTwin(client, rid, 400, { errorCode: 400004, message: why })
    const version = twins.patchReported(device.twin, patch)
    this.answerTwin(client, rid, 204, undefined, version)
  }

  recordEvent (device, bag, payload) {
    const { properties, systemProperties } = splitProperties(parseBag(bag))
    const enqueuedTime = new Date().toISOString()
    Object.assign(systemProperties, {
      'iothub-connection-device-id': device.deviceId,
      'iothub-connection-auth-method': '{"scope":"device","type":"sas","issuer":"iothub"}',
      'iothub-connection-auth-generation-id': device.generationId,
      'iothub-enqueuedtime': enqueuedTime,
      'iothub-message-source': 'Telemetry'
    })
    const utf8 = isUtf8(payload)
    const event = {
      sequenceNumber: ++this.lastSequence,
      deviceId: device.deviceId,
      enqueuedTime,
      body: payload.toString(utf8 ? 'utf8' : 'base64'),
      ...(utf8 ? {} : { bodyEncoding: 'base64' }),
      properties,
      systemProperties
    }
    device.events.push(event)
    if (device.events.length > LIMITS.eventsKeptPerDevice) device.events.shift()
    for (const w of this.watchers) w(event)
  }

  // --- registry ---------------------------------------------------------------

  mustDevice (id) {
    const device = this.devices.get(id)
    if (!device) throw new HubError(404, 404001, `device "${id}" is not registered`)
    return device
  }

  // Creates a device, or returns the existing one, changing keys or status only when they are given.
  registerDevice (id, body = {}) {
    if (!validDeviceId(id)) throw new HubError(400, 400000, `"${id}" is not a valid device id`)
    if (!isPlainObject(body)) throw new HubError(400, 400000, 'the device description must be a JSON object')
    const keys = body.authentication?.symmetricKey || {}
    for (const name of ['primaryKey', 'secondaryKey']) {
      if (keys[name] !== undefined && keys[name] !== null && !validKey(keys[name])) {
        throw new HubError(400, 400000, `${name} must be base64 of 16 to 64 bytes`)
      }
    }
    if (body.status !== undefined && !['enabled', 'disabled'].includes(body.status)) {
      throw new HubError(400, 400000, 'status must be "enabled" or "disabled"')
    }
    let device = this.devices.get(id)
    const created = !device
    if (created) {
      device = {
        deviceId: id,
        generationId: crypto.randomBytes(8).readBigUInt64BE().toString(),
        status: 'enabled',
        primaryKey: newKey(),
        secondaryKey: newKey(),
        twin: twins.newTwin(),
        c2d: [],
        events: [],
        client: null,
        lastActivityTime: null,
        refuseUntil: 0,
        noPingUntil: 0,
        cutNext: false,
        connections: []
      }
      this.devices.set(id, device)
      this.log(`${id}: registered`)
    }
    if (keys.primaryKey) device.primaryKey = keys.primaryKey
    if (keys.secondaryKey) device.secondaryKey = keys.secondaryKey
    if (body.status) device.status = body.status
    if (device.status === 'disabled' && device.client) device.client.close()
    return { device: this.deviceView(device), created }
  }

  deviceView (device) {
    return {
      deviceId: device.deviceId,
      generationId: device.generationId,
      status: device.status,
      connectionState: device.client ? 'Connected' : 'Disconnected',
      transport: device.client ? this.connState.get(device.client).transport : null,
      lastActivityTime: device.lastActivityTime,
      cloudToDeviceMessageCount: device.c2d.length,
      authentication: {
        type: 'sas',
        symmetricKey: { primaryKey: device.primaryKey, secondaryKey: device.secondaryKey }
      },
      connectionString: connectionString(this.hostName, device.deviceId, device.primaryKey),
      outage: this.outageView(device)
    }
  }

  listDevices () {
    return [...this.devices.values()].map(d => this.deviceView(d))
  }

  getDevice (id) {
    return this.deviceView(this.mustDevice(id))
  }

  deleteDevice (id) {
    const device = this.mustDevice(id)
    this.devices.delete(id)
    for (const [rid, pending] of this.pendingMethods) {
      if (pending.deviceId === id) {
        this.pendingMethods.delete(rid)
        pending.finish({ status: 404, body: { errorCode: 404001, message: `device "${id}" was deleted` } })
      }
    }
    if (device.client) device.client.close()
    this.log(`${id}: deleted`)
  }

  // --- twins --------------------------------------------------------------

  getTwin (id) {
    const device = this.mustDevice(id)
    return twins.serviceView(device.twin, device)
  }

  patchTwin (id, body) {
    const device = this.mustDevice(id)
    if (!isPlainObject(body)) throw new HubError(400, 400000, 'the twin patch must be a JSON object')
    for (const key of Object.keys(body)) {
      if (!['tags', 'properties'].includes(key)) throw new HubError(400, 400000, `"${key}" cannot be patched`)
    }
    const properties = body.properties ?? {}
    if (!isPlainObject(properties) || Object.keys(properties).some(k => k !== 'desired')) {
      throw new HubError(400, 400000, 'only properties.desired can be patched; reported properties belong to the device')
    }
    const desired = properties.desired
    for (const [name, patch] of [['tags', body.tags], ['properties.desired', desired]]) {
      if (patch === undefined) continue
      const why = twins.checkPatch(patch)
      if (why) throw new HubError(400, 400000, `${name}: ${why}`)
    }
    if (body.tags) twins.patchTags(device.twin, body.tags)
    if (desired && Object.keys(desired).length > 0) {
      const version = twins.patchDesired(device.twin, desired)
      if (device.client) {
        const text = JSON.stringify({ ...desired, $version: version })
        this.deliver(device.client, `$iothub/twin/PATCH/properties/desired/?$version=${version}`, text)
      }
    }
    return twins.serviceView(device.twin, device)
  }

  // --- direct methods -------------------------------------------------------

  methodClient (device) {
    const client = device.client
    if (!client || client.closed) return null
    return Object.keys(client.subscriptions).some(f => topicMatches(f, '$iothub/methods/POST/x/?$rid=1')) ? client : null
  }

  async invokeMethod (id, body) {
    const device = this.mustDevice(id)
    if (!isPlainObject(body)) throw new HubError(400, 400000, 'the method call must be a JSON object')
    const name = body.methodName
    if (typeof name !== 'string' || name === '' || /[/#+?\u0000]/.test(name) || name.length > 100) {
      throw new HubError(400, 400000, 'methodName must be a name of 1 to 100 characters without "/", "#", "+" or "?"')
    }
    const seconds = (value, dflt, min, max, what) => {
      const v = value === undefined ? dflt : value
      if (typeof v !== 'number' || !Number.isInteger(v) || v < min || v > max) {
        throw new HubError(400, 400000, `${what} must be a whole number from ${min} to ${max}`)
      }
      return v
    }
    const responseTimeout = seconds(body.responseTimeoutInSeconds, LIMITS.methodTimeoutDefault,
      LIMITS.methodTimeoutMin, LIMITS.methodTimeoutMax, 'responseTimeoutInSeconds')
    const connectTimeout = seconds(body.connectTimeoutInSeconds, 0, 0, LIMITS.methodTimeoutMax, 'connectTimeoutInSeconds')
    const payloadText = JSON.stringify(body.payload === undefined ? null : body.payload)
    if (Buffer.byteLength(payloadText) > LIMITS.methodPayloadBytes) {
      throw new HubError(413, 413002, `method payload exceeds ${LIMITS.methodPayloadBytes} bytes`)
    }

    const deadline = Date.now() + connectTimeout * 1000
    let client
    while (!(client = this.methodClient(device))) {
      if (Date.now() >= deadline || this.stopped || !this.devices.has(id)) {
        throw new HubError(404, 404103, `device "${id}" is not online (not connected or not subscribed to methods)`)
      }
      await sleep(50)
    }

    const rid = (++this.lastRid).toString(16)
    this.log(`${id}: method ${name} called ($rid=${rid})`)
    return new Promise(resolve => {
      const timer = setTimeout(() => {
        this.pendingMethods.delete(rid)
        this.log(`${id}: method ${name} timed out`)
        resolve({ status: 504, body: { errorCode: 504101, message: `no response from the device within ${responseTimeout} s` } })
      }, responseTimeout * 1000)
      this.pendingMethods.set(rid, {
        deviceId: id,
        finish: result => {
          clearTimeout(timer)
          this.pendingMethods.delete(rid)
          resolve(result)
        }
      })
      this.deliver(client, `$iothub/methods/POST/${name}/?$rid=${rid}`, payloadText)
    })
  }

  onMethodResponse (client, rid, status, payload) {
    const pending = this.pendingMethods.get(rid)
    // Answers to another device's call, or after the time-out, go nowhere.
    if (!pending || pending.deviceId !== client.id) {
      this.log(`${client.id}: method response for unknown $rid=${rid} ignored`)
      return
    }
    if (payload.length > LIMITS.methodPayloadBytes) {
      return pending.finish({
        status: 502,
        body: { errorCode: 502002, message: `the device's response payload exceeds ${LIMITS.methodPayloadBytes} bytes` }
      })
    }
    let value = null
    if (payload.length > 0) {
      try {
        value = JSON.parse(payload.toString('utf8'))
      } catch {
        this.log(`${client.id}: method response is not JSON`)
        return pending.finish({
          status: 502,
          body: { errorCode: 502001, message: "the device's response payload is not valid JSON", devicePayloadBase64: payload.toString('base64') }
        })
      }
    }
    pending.finish({ status: 200, body: { status, payload: value } })
  }

  // --- cloud-to-device ------------------------------------------------------

  sendC2D (id, body, options = {}) {
    const device = this.mustDevice(id)
    const app = options.properties || {}
    let size = body.length
    for (const [k, v] of Object.entries(app)) size += Buffer.byteLength(k) + Buffer.byteLength(String(v))
    if (size > LIMITS.c2dBytes) throw new HubError(413, 413001, `cloud-to-device message of ${size} bytes exceeds ${LIMITS.c2dBytes}`)
    if (device.c2d.length >= LIMITS.c2dQueueDepth) {
      throw new HubError(403, 403004, `the device's queue already holds ${LIMITS.c2dQueueDepth} messages`)
    }
    const messageId = options.messageId || crypto.randomUUID()
    const pairs = [['$.mid', messageId], ['$.to', `/devices/${id}/messages/deviceBound`]]
    if (options.correlationId) pairs.push(['$.cid', options.correlationId])
    if (options.userId) pairs.push(['$.uid', options.userId])
    if (options.contentType) pairs.push(['$.ct', options.contentType])
    if (options.contentEncoding) pairs.push(['$.ce', options.contentEncoding])
    if (options.ack) pairs.push(['iothub-ack', options.ack])
    for (const [k, v] of Object.entries(app)) pairs.push([k, String(v)])
    device.c2d.push({ messageId, body, bag: formatBag(pairs), inflight: null })
    this.log(`${id}: cloud-to-device message ${messageId} queued`)
    this.flushC2D(device)
    return { messageId, queueDepth: device.c2d.length }
  }

  flushC2D (device) {
    const client = device.client
    if (!client) return
    for (const msg of [...device.c2d]) {
      if (msg.inflight) continue
      const sent = this.deliver(client, `devices/${device.deviceId}/messages/devicebound/${msg.bag}`, msg.body)
      if (!sent) return
      if (sent.qos === 0) {
        // At most once: gone as soon as it is written.
        device.c2d.splice(device.c2d.indexOf(msg), 1)
      } else {
        msg.inflight = { client, messageId: sent.messageId }
      }
    }
  }

  onPuback (client, messageId) {
    const device = this.devices.get(client.id)
    if (!device) return
    const i = device.c2d.findIndex(m => m.inflight && m.inflight.client === client && m.inflight.messageId === messageId)
    if (i >= 0) {
      this.log(`${client.id}: cloud-to-device message ${device.c2d[i].messageId} completed`)
      device.c2d.splice(i, 1)
    }
  }

  // --- telemetry as received ------------------------------------------------

  listEvents (id, since = 0) {
    const source = id === null ? [...this.devices.values()].flatMap(d => d.events) : this.mustDevice(id).events
    return source.filter(e => e.sequenceNumber > since).sort((a, b) => a.sequenceNumber - b.sequenceNumber)
  }

  clearEvents (id) {
    this.mustDevice(id).events.length = 0
  }

  // fn(event) for each new event of the device (every device when id is null); fn(null) at stop.
  watchEvents (id, fn) {
    if (id !== null) this.mustDevice(id)
    const watcher = event => {
      if (event === null || id === null || event.deviceId === id) fn(event)
    }
    this.watchers.add(watcher)
    return () => this.watchers.delete(watcher)
  }

  listConnections (id) {
    return this.mustDevice(id).connections
  }

  // --- outages ---------------------------------------------------------------

  outageView (device) {
    const now = Date.now()
    return {
      refusingForSeconds: Math.max(0, (device.refuseUntil - now) / 1000),
      pingsUnansweredForSeconds: Math.max(0, (device.noPingUntil - now) / 1000)
    }
  }

  startOutage (id, body) {
    const device = this.mustDevice(id)
    if (!isPlainObject(body)) throw new HubError(400, 400000, 'the outage must be a JSON object')
    const { mode, seconds } = body
    if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0 || seconds > 86400) {
      throw new HubError(400, 400000, 'seconds must be a number from 0 to 86400')
    }
    const until = Date.now() + seconds * 1000
    if (mode === 'drop') {
      device.refuseUntil = until
      this.log(`${id}: outage: connection dropped, refused for ${seconds} s`)
      if (device.client) device.client.close()
    } else if (mode === 'noping') {
      device.noPingUntil = until
      this.log(`${id}: outage: pings unanswered for ${seconds} s`)
    } else {
      throw new HubError(400, 400000, 'mode must be "drop" or "noping"')
    }
    return this.outageView(device)
  }

  // The next PUBLISH the hub sends the device is cut short (see cutShort); a
  // message that was to go at QoS 1 waits for the next connection.
  cutNextPublish (id) {
    const device = this.mustDevice(id)
    device.cutNext = true
    this.log(`${id}: the next PUBLISH to it will be cut short`)
    return { cutNextPublish: true }
  }

  endOutage (id) {
    const device = this.mustDevice(id)
    device.refuseUntil = 0
    device.noPingUntil = 0
    this.log(`${id}: outage ended`)
    return this.outageView(device)
  }
}

export async function startHub (options) {
  return new Hub(options).start()
}
