import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { startTestHub, register, connectDevice, connectSubscribed, api, nextMessage, waitFor, rawDevice } from './helpers.js'

let hub

before(async () => {
  hub = await startTestHub()
})
after(() => hub.stopAll())

test('telemetry is listed with its body, properties and arrival time', async () => {
  const device = await register(hub, 'tele')
  const client = await connectDevice(hub, device)
  const started = Date.now()
  // The meter's own property bag: three application properties with "$$" names.
  const bag = '%24%24MessageSchema=zidor_ivizedi-temperature%3Bv1&%24%24ContentType=JSON&%24%24CreationTimeUtc=2024-05-01T10%3A00%3A00Z'
  await client.publishAsync(`devices/tele/messages/events/${bag}`, '{"temperature":21.5}', { qos: 1 })
  await client.publishAsync('devices/tele/messages/events/%24.mid=m-2&%24.cid=c-9&%24.ct=application%2Fjson&%24.ce=utf-8&note=a%20b', '{}', { qos: 0 })
  await client.publishAsync('devices/tele/messages/events', Buffer.from([0xff, 0x00, 0xfe]), { qos: 1 })
  await waitFor(async () => (await api(hub, 'GET', '/devices/tele/messages/events')).body.length === 3, { what: 'three events' })
  client.end(true)

  const [first, second, third] = (await api(hub, 'GET', '/devices/tele/messages/events')).body
  assert.equal(first.body, '{"temperature":21.5}')
  assert.deepEqual(first.properties, {
    $$MessageSchema: 'zidor_ivizedi-temperature;v1',
    $$ContentType: 'JSON',
    $$CreationTimeUtc: '2024-05-01T10:00:00Z'
  })
  assert.equal(first.systemProperties['iothub-connection-device-id'], 'tele')
  assert.ok(Date.parse(first.enqueuedTime) >= started - 1000 && Date.parse(first.enqueuedTime) <= Date.now())
  assert.equal(first.systemProperties['iothub-enqueuedtime'], first.enqueuedTime)

  assert.deepEqual(second.properties, { note: 'a b' })
  assert.deepEqual(
    [second.systemProperties['message-id'], second.systemProperties['correlation-id'], second.systemProperties['content-type'], second.systemProperties['content-encoding']],
    ['m-2', 'c-9', 'application/json', 'utf-8'])

  assert.deepEqual([third.body, third.bodyEncoding], ['/wD+', 'base64'])
  assert.ok(first.sequenceNumber < second.sequenceNumber && second.sequenceNumber < third.sequenceNumber)

  const later = await api(hub, 'GET', `/devices/tele/messages/events?since=${first.sequenceNumber}`)
  assert.deepEqual(later.body.map(e => e.sequenceNumber), [second.sequenceNumber, third.sequenceNumber])
})

test('follow streams events as they arrive, one JSON object a line', async () => {
  const device = await register(hub, 'follow')
  const client = await connectDevice(hub, device)
  const ac = new AbortController()
  const res = await fetch(`${hub.restUrl}/devices/follow/messages/events?follow=1`, { signal: ac.signal })
  assert.equal(res.status, 200)
  const reader = res.body.getReader()
  const lines = []
  let text = ''
  const readLines = async n => {
    while (lines.length < n) {
      const { value, done } = await reader.read()
      if (done) throw new Error('stream ended')
      text += Buffer.from(value).toString()
      const parts = text.split('\n')
      text = parts.pop()
      lines.push(...parts.filter(Boolean).map(l => JSON.parse(l)))
    }
  }
  try {
    await client.publishAsync('devices/follow/messages/events/', 'one', { qos: 1 })
    await readLines(1)
    await client.publishAsync('devices/follow/messages/events/', 'two', { qos: 1 })
    await readLines(2)
    assert.deepEqual(lines.map(e => e.body), ['one', 'two'])
  } finally {
    ac.abort()
    client.end(true)
  }
})

test('a cloud-to-device message carries its ids and properties in the topic', async () => {
  const device = await register(hub, 'c2d')
  const client = await connectSubscribed(hub, device)
  try {
    const sent = await api(hub, 'POST', '/devices/c2d/messages/deviceBound', 'setcollectioninterval 30', {
      'iothub-messageid': 'msg-1',
      'iothub-correlationid': 'corr-1',
      'iothub-app-origin': 'test bench'
    })
    assert.deepEqual(sent, { status: 202, body: { messageId: 'msg-1', queueDepth: 1 } })
    const msg = await nextMessage(client, 'devices/c2d/messages/devicebound/')
    assert.equal(msg.payload.toString(), 'setcollectioninterval 30')
    assert.equal(msg.topic,
      'devices/c2d/messages/devicebound/%24.mid=msg-1&%24.to=%2Fdevices%2Fc2d%2Fmessages%2FdeviceBound&%24.cid=corr-1&origin=test%20bench')
    // Acknowledged, so gone from the queue.
    await waitFor(async () => (await api(hub, 'GET', '/devices/c2d')).body.cloudToDeviceMessageCount === 0, { what: 'completion' })
  } finally {
    client.end(true)
  }
})

test('messages wait for the device, in order, and an unacknowledged one is delivered again', async () => {
  const device = await register(hub, 'queued')
  for (const text of ['first', 'second']) {
    await api(hub, 'POST', '/devices/queued/messages/deviceBound', text)
  }
  // Takes both but acknowledges neither, then goes away.
  const raw = await rawDevice(hub, device)
  raw.send({ cmd: 'subscribe', messageId: 1, subscriptions: [{ topic: 'devices/queued/messages/devicebound/#', qos: 1 }] })
  await raw.next('suback')
  const taken = [await raw.next('publish'), await raw.next('publish')]
  assert.deepEqual(taken.map(p => p.payload.toString()), ['first', 'second'])
  raw.socket.destroy()
  await waitFor(async () => (await api(hub, 'GET', '/devices/queued')).body.connectionState === 'Disconnected', { what: 'disconnect' })

  const client = await connectSubscribed(hub, device)
  try {
    const again = [await nextMessage(client, 'devices/queued/'), await nextMessage(client, 'devices/queued/')]
    assert.deepEqual(again.map(m => m.payload.toString()), ['first', 'second'])
    await waitFor(async () => (await api(hub, 'GET', '/devices/queued')).body.cloudToDeviceMessageCount === 0, { what: 'completion' })
  } finally {
    client.end(true)
  }
})

test('with a QoS 0 subscription a message is delivered at most once', async () => {
  const device = await register(hub, 'qos0')
  const client = await connectSubscribed(hub, device, { qos: 0 })
  try {
    await api(hub, 'POST', '/devices/qos0/messages/deviceBound', 'once')
    await nextMessage(client, 'devices/qos0/')
    assert.equal((await api(hub, 'GET', '/devices/qos0')).body.cloudToDeviceMessageCount, 0)
  } finally {
    client.end(true)
  }
})

test('events of every device in arrival order, and unknown devices', async () => {
  const all = (await api(hub, 'GET', '/messages/events')).body
  const seqs = all.map(e => e.sequenceNumber)
  assert.deepEqual(seqs, [...seqs].sort((x, y) => x - y))
  assert.ok(new Set(all.map(e => e.deviceId)).size >= 2)
  for (const path of ['/devices/nobody/messages/events', '/devices/nobody']) {
    assert.equal((await api(hub, 'GET', path)).status, 404, path)
  }
  assert.equal((await api(hub, 'POST', '/devices/nobody/messages/deviceBound', 'x')).status, 404)
})

test('a message id received again is counted as a repeat', async () => {
  const device = await register(hub, 'repeats')
  const client = await connectDevice(hub, device)
  for (const mid of ['a-1', 'a-2', 'a-1', 'a-1']) {
    await client.publishAsync(`devices/repeats/messages/events/%24.mid=${mid}&k=v`, `{"mid":"${mid}"}`, { qos: 1 })
  }
  // Without a message id nothing is a repeat.
  await client.publishAsync('devices/repeats/messages/events/k=v', '{}', { qos: 1 })
  await client.publishAsync('devices/repeats/messages/events/k=v', '{}', { qos: 1 })
  await waitFor(async () => (await api(hub, 'GET', '/devices/repeats/messages/events')).body.length === 6, { what: 'six events' })
  client.end(true)
  const events = (await api(hub, 'GET', '/devices/repeats/messages/events')).body
  assert.deepEqual(events.map(e => [e.systemProperties['message-id'] ?? null, e.repeat]),
    [['a-1', 0], ['a-2', 0], ['a-1', 1], ['a-1', 2], [null, 0], [null, 0]])
  assert.equal((await api(hub, 'GET', '/devices/repeats')).body.repeatedMessages, 2)
  // Forgetting the events forgets the ids too.
  await api(hub, 'DELETE', '/devices/repeats/messages/events')
  assert.equal((await api(hub, 'GET', '/devices/repeats')).body.repeatedMessages, 0)
})
