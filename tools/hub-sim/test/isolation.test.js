import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { startTestHub, register, connectSubscribed, connectDevice, api, nextMessage, ridOf, closed, subscribeCodes } from './helpers.js'

let hub, a, b, devA, devB

// B asks for its twin and waits for the answer: whatever the hub had sent B before has arrived by then.
async function barrier (client, rid) {
  client.publish(`$iothub/twin/GET/?$rid=${rid}`, '')
  await nextMessage(client, `$iothub/twin/res/200/?$rid=${rid}`)
}

before(async () => {
  hub = await startTestHub()
  devA = await register(hub, 'meterA')
  devB = await register(hub, 'meterB')
  a = await connectSubscribed(hub, devA, { transport: 'tls' })
  b = await connectSubscribed(hub, devB, { transport: 'ws' })
})
after(async () => {
  a.end(true)
  b.end(true)
  await hub.stopAll()
})

test('a method call reaches only its device, and only that device can answer it', async () => {
  const call = api(hub, 'POST', '/twins/meterA/methods', { methodName: 'getinfo', payload: { n: 1 }, responseTimeoutInSeconds: 5 })
  const request = await nextMessage(a, '$iothub/methods/POST/getinfo/')
  assert.deepEqual(JSON.parse(request.payload), { n: 1 })
  const rid = ridOf(request.topic)
  // B guesses A's request id; the hub must not take B's word for A.
  b.publish(`$iothub/methods/res/200/?$rid=${rid}`, JSON.stringify({ from: 'B' }))
  await barrier(b, 'bm1')
  a.publish(`$iothub/methods/res/201/?$rid=${rid}`, JSON.stringify({ from: 'A' }))
  const res = await call
  assert.deepEqual(res, { status: 200, body: { status: 201, payload: { from: 'A' } } })
  await barrier(b, 'bm2')
  assert.deepEqual(b.received.map(m => m.topic), [])
})

test('twin responses go to the device that asked, even with the same $rid', async () => {
  a.publish('$iothub/twin/PATCH/properties/reported/?$rid=7', JSON.stringify({ who: 'A' }))
  b.publish('$iothub/twin/PATCH/properties/reported/?$rid=7', JSON.stringify({ who: 'B' }))
  await nextMessage(a, '$iothub/twin/res/204/?$rid=7')
  await nextMessage(b, '$iothub/twin/res/204/?$rid=7')
  a.publish('$iothub/twin/GET/?$rid=8', '')
  b.publish('$iothub/twin/GET/?$rid=8', '')
  const ra = await nextMessage(a, '$iothub/twin/res/200/?$rid=8')
  const rb = await nextMessage(b, '$iothub/twin/res/200/?$rid=8')
  assert.equal(JSON.parse(ra.payload).reported.who, 'A')
  assert.equal(JSON.parse(rb.payload).reported.who, 'B')
  await barrier(a, 'ba')
  await barrier(b, 'bb')
  assert.deepEqual([...a.received, ...b.received].map(m => m.topic), [])
})

test('cloud-to-device messages and desired properties reach only their device', async () => {
  await api(hub, 'POST', '/devices/meterA/messages/deviceBound', 'for A only')
  await api(hub, 'PATCH', '/twins/meterA', { properties: { desired: { Interval: '00:00:07' } } })
  const msg = await nextMessage(a, 'devices/meterA/messages/devicebound/')
  assert.equal(msg.payload.toString(), 'for A only')
  await nextMessage(a, '$iothub/twin/PATCH/properties/desired/')
  await barrier(b, 'bc')
  assert.deepEqual(b.received.map(m => m.topic), [])
})

test("a device cannot subscribe to another device's topics or to anything else", async () => {
  const codes = await subscribeCodes(b, [
    'devices/meterA/messages/devicebound/#',
    'devices/+/messages/devicebound/#',
    'devices/meterA/messages/events/#',
    '#',
    '$iothub/#',
    'devices/meterB/messages/devicebound/#'
  ])
  assert.deepEqual(codes, [128, 128, 128, 128, 128, 1])
})

test("a device publishing on another device's topic is disconnected and nothing is recorded", async () => {
  const intruder = await connectDevice(hub, await register(hub, 'meterC'))
  intruder.publish('devices/meterA/messages/events/', 'forged')
  await closed(intruder)
  assert.match(hub.logLines.join('\n'), /meterC: connection closed: publishing to "devices\/meterA\/messages\/events\/" is not allowed/)
  const events = await api(hub, 'GET', '/messages/events')
  assert.deepEqual(events.body.filter(e => e.body === 'forged'), [])
})
