import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { startTestHub, register, connectSubscribed, api, nextMessage, waitFor } from './helpers.js'

let hub, device, client

before(async () => {
  hub = await startTestHub()
  device = await register(hub, 'meter1')
  client = await connectSubscribed(hub, device)
})
after(async () => {
  client.end(true)
  await hub.stopAll()
})

async function twinRequest (c, topic, body, rid) {
  c.publish(`${topic}?$rid=${rid}`, body)
  const res = await nextMessage(c, `$iothub/twin/res/`)
  assert.match(res.topic, new RegExp(`\\?\\$rid=${rid}(&|$)`))
  const [, status] = /^\$iothub\/twin\/res\/(\d+)\//.exec(res.topic)
  const version = /[?&]\$version=(\d+)/.exec(res.topic)?.[1]
  return { status: Number(status), version: version && Number(version), body: res.payload.length ? JSON.parse(res.payload) : null }
}

const getTwin = (c, rid) => twinRequest(c, '$iothub/twin/GET/', '', rid)
const report = (c, patch, rid) => twinRequest(c, '$iothub/twin/PATCH/properties/reported/', typeof patch === 'string' ? patch : JSON.stringify(patch), rid)

test('reported properties: each patch answers 204 with the new $version; null removes a property', async () => {
  const first = await getTwin(client, 'g0')
  assert.equal(first.status, 200)
  const start = first.body.reported.$version

  const r1 = await report(client, { Firmware: 'orvex v1.0', Telemetry: { TimeStampSchema: { Interval: '00:00:05' } } }, 'p1')
  assert.deepEqual({ status: r1.status, version: r1.version }, { status: 204, version: start + 1 })
  const r2 = await report(client, { Firmware: null, Location: 'Lab' }, 'p2')
  assert.equal(r2.version, start + 2)

  const twin = await getTwin(client, 'g1')
  assert.deepEqual(twin.body.reported, {
    Telemetry: { TimeStampSchema: { Interval: '00:00:05' } },
    Location: 'Lab',
    $version: start + 2
  })
  const rest = await api(hub, 'GET', '/twins/meter1')
  assert.equal(rest.body.properties.reported.Location, 'Lab')
  assert.equal(rest.body.properties.reported.$version, start + 2)
})

test('refused reported patches answer 400 and change nothing', async () => {
  const versionBefore = (await getTwin(client, 'g2')).body.reported.$version
  const deep = {}
  let node = deep
  for (let i = 0; i < 11; i++) node = node.x = {}
  const cases = [
    { name: 'not JSON', patch: '{"Firmware":' },
    { name: 'not an object', patch: '[1,2]' },
    { name: 'name with $', patch: { $bad: 1 } },
    { name: 'name with a dot', patch: { 'a.b': 1 } },
    { name: 'nested name with a blank', patch: { ok: { 'a b': 1 } } },
    { name: 'deeper than ten levels', patch: deep }
  ]
  for (const [i, c] of cases.entries()) {
    const res = await report(client, c.patch, `bad${i}`)
    assert.equal(res.status, 400, c.name)
  }
  assert.equal((await getTwin(client, 'g3')).body.reported.$version, versionBefore)
})

test('a desired patch is pushed to the connected device with its $version', async () => {
  const start = (await api(hub, 'GET', '/twins/meter1')).body.properties.desired.$version
  for (const [i, interval] of ['00:00:10', '00:00:20'].entries()) {
    const res = await api(hub, 'PATCH', '/twins/meter1', { properties: { desired: { Interval: interval } } })
    assert.equal(res.status, 200)
    assert.equal(res.body.properties.desired.$version, start + i + 1)
    const push = await nextMessage(client, '$iothub/twin/PATCH/properties/desired/')
    assert.equal(push.topic, `$iothub/twin/PATCH/properties/desired/?$version=${start + i + 1}`)
    assert.deepEqual(JSON.parse(push.payload), { Interval: interval, $version: start + i + 1 })
  }
})

test('after a reconnect the device reads the desired properties it missed', async () => {
  await client.endAsync()
  await waitFor(async () => (await api(hub, 'GET', '/devices/meter1')).body.connectionState === 'Disconnected', { what: 'disconnect' })
  await api(hub, 'PATCH', '/twins/meter1', { properties: { desired: { Interval: '00:01:00', Mode: 'fast' } } })
  const last = await api(hub, 'PATCH', '/twins/meter1', { properties: { desired: { Mode: null } } })
  const version = last.body.properties.desired.$version

  client = await connectSubscribed(hub, device)
  const twin = await getTwin(client, 'after-reconnect')
  assert.deepEqual(twin.body.desired, { Interval: '00:01:00', $version: version })
  // Nothing was queued for the device while it was away.
  assert.deepEqual(client.received.map(m => m.topic), [])
})

test('the service side patches tags and desired properties only', async () => {
  const cases = [
    { name: 'reported', body: { properties: { reported: { x: 1 } } }, status: 400 },
    { name: 'unknown member', body: { deviceId: 'other' }, status: 400 },
    { name: 'bad desired name', body: { properties: { desired: { 'a.b': 1 } } }, status: 400 },
    { name: 'not an object', body: [1], status: 400 },
    { name: 'tags', body: { tags: { site: 'Lab 2' } }, status: 200 }
  ]
  for (const c of cases) {
    assert.equal((await api(hub, 'PATCH', '/twins/meter1', c.body)).status, c.status, c.name)
  }
  assert.equal((await api(hub, 'GET', '/twins/meter1')).body.tags.site, 'Lab 2')
  assert.equal((await api(hub, 'GET', '/twins/nobody')).status, 404)
})
