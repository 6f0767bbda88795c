import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { startTestHub, register, connectDevice, connectSubscribed, api, nextMessage, closed, waitFor, rawDevice } from './helpers.js'

let hub

before(async () => {
  hub = await startTestHub()
})
after(() => hub.stopAll())

test('drop: the connection goes, reconnects are refused with CONNACK 3, then accepted; messages wait', async () => {
  const device = await register(hub, 'drop')
  const client = await connectSubscribed(hub, device)
  const res = await api(hub, 'POST', '/devices/drop/outage', { mode: 'drop', seconds: 60 })
  assert.equal(res.status, 200)
  await closed(client)
  await assert.rejects(connectDevice(hub, device), err => err.code === 3)

  await api(hub, 'POST', '/devices/drop/messages/deviceBound', 'sent during the outage')
  assert.equal((await api(hub, 'DELETE', '/devices/drop/outage')).status, 200)
  const back = await connectSubscribed(hub, device)
  try {
    const msg = await nextMessage(back, 'devices/drop/messages/devicebound/')
    assert.equal(msg.payload.toString(), 'sent during the outage')
  } finally {
    back.end(true)
  }
})

test('drop: the refusal ends by itself when its time is up', async () => {
  const device = await register(hub, 'brief')
  await api(hub, 'POST', '/devices/brief/outage', { mode: 'drop', seconds: 1 })
  await assert.rejects(connectDevice(hub, device), err => err.code === 3)
  let client = null
  await waitFor(async () => {
    client = await connectDevice(hub, device).catch(() => null)
    return client !== null
  }, { timeout: 10000, what: 'the outage to end' })
  client.end(true)
})

test('noping: pings go unanswered while everything else is served', async () => {
  const device = await register(hub, 'silent')
  const raw = await rawDevice(hub, device)
  try {
    raw.send({ cmd: 'pingreq' })
    await raw.next('pingresp')

    await api(hub, 'POST', '/devices/silent/outage', { mode: 'noping', seconds: 60 })
    raw.send({ cmd: 'pingreq' })
    raw.send({ cmd: 'publish', topic: 'devices/silent/messages/events/', payload: 'still here', qos: 1, messageId: 5 })
    // The hub answers in order, so a PINGRESP would have come before this PUBACK.
    assert.equal((await raw.next('puback')).messageId, 5)
    assert.deepEqual(raw.packets.filter(p => p.cmd === 'pingresp'), [])

    await api(hub, 'DELETE', '/devices/silent/outage')
    raw.send({ cmd: 'pingreq' })
    await raw.next('pingresp')
  } finally {
    raw.socket.destroy()
  }
})

test('outage requests are checked', async () => {
  await register(hub, 'checked')
  const cases = [
    { name: 'unknown mode', body: { mode: 'flood', seconds: 1 }, status: 400 },
    { name: 'negative time', body: { mode: 'drop', seconds: -1 }, status: 400 },
    { name: 'no time', body: { mode: 'noping' }, status: 400 },
    { name: 'unknown device', path: '/devices/nobody/outage', body: { mode: 'drop', seconds: 1 }, status: 404 }
  ]
  for (const c of cases) {
    assert.equal((await api(hub, 'POST', c.path ?? '/devices/checked/outage', c.body)).status, c.status, c.name)
  }
})
