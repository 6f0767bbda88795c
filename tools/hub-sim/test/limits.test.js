import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { startTestHub, register, connectDevice, connectSubscribed, api, nextMessage, closed, subscribeCodes, answerMethods, waitFor, TRANSPORTS } from './helpers.js'

const KB = 1024
let hub

before(async () => {
  hub = await startTestHub()
})
after(() => hub.stopAll())

const eventsOf = async id => (await api(hub, 'GET', `/devices/${id}/messages/events`)).body

for (const transport of TRANSPORTS) {
  test(`${transport}: device-to-cloud messages up to 256 KB; a larger one closes the connection`, async () => {
    const id = `d2c-${transport}`
    const device = await register(hub, id)
    const client = await connectDevice(hub, device, { transport })
    await client.publishAsync(`devices/${id}/messages/events/`, Buffer.alloc(256 * KB, 'a'), { qos: 1 })
    client.publish(`devices/${id}/messages/events/`, Buffer.alloc(256 * KB + 1, 'b'), { qos: 1 })
    await closed(client)
    const events = await eventsOf(id)
    assert.deepEqual(events.map(e => e.body.length), [256 * KB])
  })
}

test('the property bag counts towards the 256 KB', async () => {
  const device = await register(hub, 'd2c-bag')
  const client = await connectDevice(hub, device)
  client.publish('devices/d2c-bag/messages/events/k=v', Buffer.alloc(256 * KB - 2, 'a'), { qos: 1 })
  await closed(client)
  assert.deepEqual(await eventsOf('d2c-bag'), [])
})

test('cloud-to-device messages up to 64 KB, application properties included', async () => {
  await register(hub, 'c2d-size')
  const send = (bytes, headers) => api(hub, 'POST', '/devices/c2d-size/messages/deviceBound', Buffer.alloc(bytes, 'c'), headers)
  const cases = [
    { name: 'exactly 64 KB', bytes: 64 * KB, status: 202 },
    { name: 'one byte over', bytes: 64 * KB + 1, status: 413 },
    { name: 'over with its property', bytes: 64 * KB - 6, headers: { 'iothub-app-ab': 'cdefg' }, status: 413 },
    { name: 'at the limit with its property', bytes: 64 * KB - 7, headers: { 'iothub-app-ab': 'cdefg' }, status: 202 }
  ]
  for (const c of cases) {
    assert.equal((await send(c.bytes, c.headers)).status, c.status, c.name)
  }
})

test('a device queue holds at most 50 cloud-to-device messages', async () => {
  await register(hub, 'c2d-queue')
  for (let i = 0; i < 50; i++) {
    assert.equal((await api(hub, 'POST', '/devices/c2d-queue/messages/deviceBound', `m${i}`)).status, 202)
  }
  const full = await api(hub, 'POST', '/devices/c2d-queue/messages/deviceBound', 'one too many')
  assert.equal(full.status, 403)
  assert.equal(full.body.errorCode, 403004)
})

test('direct-method payloads up to 128 KB each way', async () => {
  const device = await register(hub, 'method-size')
  const client = await connectSubscribed(hub, device)
  try {
    // The reply is a JSON string of n bytes in all (two quotes included).
    answerMethods(client, name => ({ status: 200, body: `"${'r'.repeat(Number(name.slice(6)) - 2)}"` }))
    const call = (replyBytes, requestBytes = 2) => api(hub, 'POST', '/twins/method-size/methods', {
      methodName: `reply-${replyBytes}`, payload: 'q'.repeat(requestBytes - 2), responseTimeoutInSeconds: 5
    })
    const cases = [
      { name: 'request of 128 KB', request: 128 * KB, reply: 2, status: 200 },
      { name: 'request over 128 KB', request: 128 * KB + 1, reply: 2, status: 413 },
      { name: 'reply of 128 KB', reply: 128 * KB, status: 200 },
      { name: 'reply over 128 KB', reply: 128 * KB + 1, status: 502 }
    ]
    for (const c of cases) {
      const res = await call(c.reply, c.request)
      assert.equal(res.status, c.status, c.name)
    }
  } finally {
    client.end(true)
  }
})

test('QoS 2: a subscription is granted QoS 1, a publish closes the connection', async () => {
  const device = await register(hub, 'qos2')
  const client = await connectDevice(hub, device)
  assert.deepEqual(await subscribeCodes(client, ['$iothub/twin/res/#'], 2), [1])
  client.publish('devices/qos2/messages/events/', 'exactly once?', { qos: 2 })
  await closed(client)
  assert.match(hub.logLines.join('\n'), /qos2: connection closed: QoS 2 is not supported/)
  assert.deepEqual(await eventsOf('qos2'), [])
})

test('one connection per device: a second connection drops the first', async () => {
  const device = await register(hub, 'twice')
  const first = await connectSubscribed(hub, device, { transport: 'tls' })
  const second = await connectSubscribed(hub, device, { transport: 'ws' })
  try {
    await closed(first)
    assert.ok(second.connected)
    await api(hub, 'POST', '/devices/twice/messages/deviceBound', 'to the newer one')
    const msg = await nextMessage(second, 'devices/twice/messages/devicebound/')
    assert.equal(msg.payload.toString(), 'to the newer one')
    await waitFor(async () => (await api(hub, 'GET', '/devices/twice')).body.connectionState === 'Connected', { what: 'state' })
  } finally {
    second.end(true)
  }
})
