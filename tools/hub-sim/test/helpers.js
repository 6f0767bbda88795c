// Shared fixtures: a hub on loopback free ports, REST calls, and plain MQTT devices over either transport.
import tls from 'node:tls'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { spawn, execFile } from 'node:child_process'
import { fileURLToPath } from 'node:url'
import { once } from 'node:events'
import mqtt from 'mqtt'
import mqttPacket from 'mqtt-packet'
import { startHubSim } from '../lib/server.js'
import { makeToken } from '../lib/sas.js'

export const TRANSPORTS = ['tls', 'ws']

export async function startTestHub () {
  const hub = await startHubSim({ port: 0, restPort: 0 })
  hub.logLines = []
  hub.on('log', line => hub.logLines.push(line))
  return hub
}

export async function api (hub, method, path, body, headers = {}) {
  const init = { method, headers: { ...headers } }
  if (Buffer.isBuffer(body) || typeof body === 'string') {
    init.body = body
  } else if (body !== undefined) {
    init.body = JSON.stringify(body)
    init.headers['content-type'] = 'application/json'
  }
  const res = await fetch(hub.restUrl + path, init)
  const text = await res.text()
  return { status: res.status, body: text ? JSON.parse(text) : null }
}

export async function register (hub, id) {
  const res = await api(hub, 'PUT', `/devices/${encodeURIComponent(id)}`)
  if (res.status !== 201 && res.status !== 200) throw new Error(`register ${id}: ${res.status}`)
  return res.body
}

export function tokenFor (hub, id, key, { expiry = Math.floor(Date.now() / 1000) + 3600 } = {}) {
  return makeToken(`${hub.hostName}/devices/${id}`, key, expiry)
}

function mqttUrl (hub, transport) {
  return transport === 'ws' ? hub.info().websocketUri : hub.info().mqttUri
}

// Connects a plain MQTT client as the given device. Resolves with the client, or rejects with
// the CONNACK refusal (err.code is the return code).
export async function connectDevice (hub, device, { transport = 'tls', password, username, clientId, keepalive = 60 } = {}) {
  const id = clientId ?? device.deviceId
  const client = mqtt.connect(mqttUrl(hub, transport), {
    clientId: id,
    username: username ?? `${hub.hostName}/${id}/?api-version=2021-04-12`,
    password: password ?? tokenFor(hub, device.deviceId, device.authentication.symmetricKey.primaryKey),
    protocolVersion: 4,
    clean: false,
    keepalive,
    reconnectPeriod: 0,
    connectTimeout: 5000,
    ca: hub.ca,
    wsOptions: { ca: hub.ca }
  })
  client.received = []
  client.on('message', (topic, payload, packet) => client.received.push({ topic, payload, packet }))
  try {
    await new Promise((resolve, reject) => {
      client.once('connect', resolve)
      client.once('error', reject)
      client.once('close', () => reject(new Error('closed before CONNACK')))
    })
  } catch (err) {
    client.end(true)
    throw err
  }
  client.on('error', () => {})
  return client
}

export const DEVICE_TOPICS = device => [
  '$iothub/twin/res/#',
  '$iothub/methods/POST/#',
  '$iothub/twin/PATCH/properties/desired/#',
  `devices/${device.deviceId}/messages/devicebound/#`
]

export async function connectSubscribed (hub, device, options = {}) {
  const client = await connectDevice(hub, device, options)
  await client.subscribeAsync(DEVICE_TOPICS(device), { qos: options.qos ?? 1 })
  return client
}

// Waits for a message whose topic starts with prefix (already received ones count).
export async function nextMessage (client, prefix, { timeout = 5000 } = {}) {
  const deadline = Date.now() + timeout
  for (;;) {
    const i = client.received.findIndex(m => m.topic.startsWith(prefix))
    if (i >= 0) return client.received.splice(i, 1)[0]
    if (Date.now() > deadline) throw new Error(`no message on ${prefix} within ${timeout} ms`)
    await new Promise(resolve => setTimeout(resolve, 10))
  }
}

export async function waitFor (predicate, { timeout = 5000, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout
  while (!(await predicate())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`)
    await new Promise(resolve => setTimeout(resolve, 10))
  }
}

export async function closed (client, { timeout = 5000 } = {}) {
  if (client.disconnected || (!client.connected && !client.reconnecting)) return
  let timer
  try {
    await Promise.race([
      once(client, 'close'),
      new Promise((resolve, reject) => { timer = setTimeout(() => reject(new Error('connection stayed open')), timeout) })
    ])
  } finally {
    clearTimeout(timer)
  }
}

export function ridOf (topic) {
  return /[?&]\$rid=([^&]*)/.exec(topic)?.[1]
}

// A device that answers each method call with the given status and raw payload bytes.
export function answerMethods (client, answer) {
  client.on('message', (topic, payload) => {
    const m = /^\$iothub\/methods\/POST\/([^/]+)\//.exec(topic)
    if (!m) return
    const { status, body } = answer(m[1], payload)
    client.publish(`$iothub/methods/res/${status}/?$rid=${ridOf(topic)}`, body)
  })
}

// MQTT written by hand over TLS, for what a full client library would not let us do.
export async function rawDevice (hub, device) {
  const socket = tls.connect({ host: '127.0.0.1', port: hub.port, ca: hub.ca })
  await once(socket, 'secureConnect')
  const parser = mqttPacket.parser({ protocolVersion: 4 })
  const packets = []
  parser.on('packet', p => packets.push(p))
  socket.on('data', chunk => parser.parse(chunk))
  const raw = {
    socket,
    packets,
    send: packet => socket.write(mqttPacket.generate(packet)),
    async next (cmd, timeout = 5000) {
      await waitFor(() => packets.some(p => p.cmd === cmd), { timeout, what: cmd })
      return packets.splice(packets.findIndex(p => p.cmd === cmd), 1)[0]
    }
  }
  raw.send({
    cmd: 'connect',
    protocolId: 'MQTT',
    protocolVersion: 4,
    clean: true,
    keepalive: 0,
    clientId: device.deviceId,
    username: `${hub.hostName}/${device.deviceId}/?api-version=2021-04-12`,
    password: Buffer.from(tokenFor(hub, device.deviceId, device.authentication.symmetricKey.primaryKey))
  })
  const connack = await raw.next('connack')
  if (connack.returnCode !== 0) throw new Error(`refused: ${connack.returnCode}`)
  return raw
}

// The SUBACK return codes (128: refused), whether or not the client library counts a refusal as an error.
export async function subscribeCodes (client, topics, qos = 1) {
  try {
    return (await client.subscribeAsync(topics, { qos })).map(g => g.qos)
  } catch (err) {
    if (err.packet?.granted) return err.packet.granted
    throw err
  }
}

// The command line against a `serve` process of its own: hub.cli(...args) runs a
// command and resolves with its code and output; hub.state is the state file.
export async function startCliHub (serveArgs = []) {
  const bin = fileURLToPath(new URL('../bin/hub-sim.js', import.meta.url))
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hub-sim-cli-'))
  const server = spawn(process.execPath, [bin, 'serve', '--port', '0', '--rest-port', '0', ...serveArgs, '--quiet',
    '--state-file', path.join(dir, 'state.json'), '--ca-out', path.join(dir, 'ca.pem')], { stdio: ['ignore', 'pipe', 'inherit'] })
  server.stdout.resume()
  await waitFor(() => fs.existsSync(path.join(dir, 'state.json')), { timeout: 15000, what: 'the state file' })
  const state = JSON.parse(fs.readFileSync(path.join(dir, 'state.json'), 'utf8'))
  return {
    dir,
    server,
    state,
    cli: (...args) => new Promise(resolve => {
      execFile(process.execPath, [bin, ...args], { env: { ...process.env, HUB_SIM_URL: state.restUrl }, timeout: 20000 },
        (err, stdout, stderr) => resolve({ code: err ? err.code : 0, stdout, stderr }))
    }),
    async stop () {
      if (server.exitCode === null) {
        server.kill('SIGTERM')
        await once(server, 'exit')
      }
      fs.rmSync(dir, { recursive: true, force: true })
    }
  }
}

// What a device needs, as the CLI and state file give it.
export function deviceFrom (connectionString) {
  const cs = Object.fromEntries(connectionString.split(';').map(p => [p.slice(0, p.indexOf('=')), p.slice(p.indexOf('=') + 1)]))
  return { deviceId: cs.DeviceId, authentication: { symmetricKey: { primaryKey: cs.SharedAccessKey } } }
}

// The hub as a device sees it, from the state file.
export function hubFrom (s) {
  const ca = fs.readFileSync(s.caFile, 'utf8')
  return { hostName: s.hostName, port: s.devicePort, ca, info: () => ({ mqttUri: s.mqttUri, websocketUri: s.websocketUri }) }
}
