import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { WebSocket } from 'ws'
import mqttPacket from 'mqtt-packet'
import { startTestHub, register, connectSubscribed, api, nextMessage, closed, waitFor, rawDevice, tokenFor, TRANSPORTS } from './helpers.js'

let hub

before(async () => {
  hub = await startTestHub()
})
after(() => hub.stopAll())

for (const transport of TRANSPORTS) {
  test(`cut (${transport}): the next PUBLISH stops half way and the connection closes; the message comes again`, async () => {
    const device = await register(hub, `cut-${transport}`)
    const client = await connectSubscribed(hub, device, { transport })
    assert.equal((await api(hub, 'POST', `/devices/cut-${transport}/cut`)).status, 200)
    await api(hub, 'POST', `/devices/cut-${transport}/messages/deviceBound`, 'cut short')
    await closed(client)
    assert.deepEqual(client.received, [])

    // Only the next PUBLISH is cut, and the message was not taken.
    const back = await connectSubscribed(hub, device, { transport })
    try {
      assert.equal((await nextMessage(back, `devices/cut-${transport}/messages/devicebound/`)).payload.toString(), 'cut short')
      await api(hub, 'POST', `/devices/cut-${transport}/messages/deviceBound`, 'whole')
      assert.equal((await nextMessage(back, `devices/cut-${transport}/messages/devicebound/`)).payload.toString(), 'whole')
    } finally {
      back.end(true)
    }
  })
}

test('cut: exactly the first half of the packet arrives (MQTT over TLS)', async () => {
  const device = await register(hub, 'cut-raw')
  const raw = await rawDevice(hub, device)
  const bytes = []
  raw.socket.on('data', chunk => bytes.push(chunk))
  raw.send({ cmd: 'subscribe', messageId: 1, subscriptions: [{ topic: '$iothub/methods/POST/#', qos: 0 }] })
  await raw.next('suback')
  bytes.length = 0
  await api(hub, 'POST', '/devices/cut-raw/cut')
  const call = api(hub, 'POST', '/twins/cut-raw/methods', { methodName: 'm', payload: { a: 1 }, responseTimeoutInSeconds: 5 })
  await waitFor(() => raw.socket.destroyed || raw.socket.readableEnded, { what: 'the connection to close' })
  const got = Buffer.concat(bytes)
  // PUBLISH QoS 0: fixed header, topic, payload; the rest never comes.
  const whole = 2 + 2 + Buffer.byteLength('$iothub/methods/POST/m/?$rid=1') + Buffer.byteLength('{"a":1}')
  assert.equal(got[0], 0x30)
  assert.equal(got.length, Math.floor(whole / 2))
  assert.deepEqual(raw.packets.filter(p => p.cmd === 'publish'), [])
  // The device went away: the call ends without an answer.
  assert.equal((await call).status, 504)
})

test('cut (WebSockets): one binary frame with the half, then the TCP connection ends without a close frame', async () => {
  const device = await register(hub, 'cut-frame')
  const id = device.deviceId
  const ws = new WebSocket(hub.info().websocketUri, 'mqtt', { ca: hub.ca })
  const frames = []
  const packets = []
  const parser = mqttPacket.parser({ protocolVersion: 4 })
  parser.on('packet', p => packets.push(p))
  let closeCode = null
  ws.on('message', (data, isBinary) => {
    frames.push({ data, isBinary })
    parser.parse(data)
  })
  ws.on('close', code => { closeCode = code })
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject) })
  ws.send(mqttPacket.generate({
    cmd: 'connect',
    protocolId: 'MQTT',
    protocolVersion: 4,
    clean: true,
    keepalive: 0,
    clientId: id,
    username: `${hub.hostName}/${id}/?api-version=2021-04-12`,
    password: Buffer.from(tokenFor(hub, id, device.authentication.symmetricKey.primaryKey))
  }))
  await waitFor(() => packets.some(p => p.cmd === 'connack'), { what: 'CONNACK' })
  ws.send(mqttPacket.generate({ cmd: 'subscribe', messageId: 1, subscriptions: [{ topic: `devices/${id}/messages/devicebound/#`, qos: 1 }] }))
  await waitFor(() => packets.some(p => p.cmd === 'suback'), { what: 'SUBACK' })
  frames.length = 0
  await api(hub, 'POST', `/devices/${id}/cut`)
  await api(hub, 'POST', `/devices/${id}/messages/deviceBound`, 'x'.repeat(100))
  await waitFor(() => closeCode !== null, { what: 'the connection to close' })
  assert.equal(frames.length, 1)
  assert.ok(frames[0].isBinary)
  assert.equal(frames[0].data[0] & 0xf0, 0x30)
  // The packet's own length (its remaining-length varint) says how long the whole was.
  const head = frames[0].data
  let remaining = 0
  let i = 1
  for (let shift = 0; ; shift += 7, i++) {
    remaining += (head[i] & 0x7f) << shift
    if (!(head[i] & 0x80)) break
  }
  assert.equal(head.length, Math.floor((i + 1 + remaining) / 2))
  assert.equal(packets.filter(p => p.cmd === 'publish').length, 0)
  // 1006: closed without a close frame.
  assert.equal(closeCode, 1006)
})

test('cut requests are checked', async () => {
  assert.equal((await api(hub, 'POST', '/devices/nobody/cut')).status, 404)
})
