import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import { makeToken, verifyDeviceToken, parseConnectionString } from '../lib/sas.js'
import { startTestHub, register, connectDevice, tokenFor, api, TRANSPORTS } from './helpers.js'

const HOST = 'hub.example:8883'
const KEY = crypto.randomBytes(32).toString('base64')
const OTHER_KEY = crypto.randomBytes(32).toString('base64')
const NOW = 1_900_000_000
const uri = id => `${HOST}/devices/${id}`
const good = makeToken(uri('meter1'), KEY, NOW + 60)
const check = (token, keys = [KEY]) => verifyDeviceToken(token, { hostName: HOST, deviceId: 'meter1', keys, nowSeconds: NOW })

test('SAS tokens: accepted and refused', () => {
  const cases = [
    { name: 'valid token', token: good, accepted: true },
    { name: 'signed with the secondary key', token: makeToken(uri('meter1'), OTHER_KEY, NOW + 60), keys: [KEY, OTHER_KEY], accepted: true },
    { name: 'audience differs only in case', token: makeToken(uri('meter1').toUpperCase(), KEY, NOW + 60), accepted: true },
    { name: 'wrong key', token: makeToken(uri('meter1'), OTHER_KEY, NOW + 60), reason: /signature/ },
    { name: 'token of another device', token: makeToken(uri('meter2'), KEY, NOW + 60), reason: /meter2/ },
    { name: 'token of another hub', token: makeToken('other.example/devices/meter1', KEY, NOW + 60), reason: /not for/ },
    { name: 'expired', token: makeToken(uri('meter1'), KEY, NOW - 1), reason: /expired/ },
    { name: 'expiring this very second', token: makeToken(uri('meter1'), KEY, NOW), reason: /expired/ },
    { name: 'expiry pushed later after signing', token: good.replace(`se=${NOW + 60}`, `se=${NOW + 6000}`), reason: /signature/ },
    { name: 'no prefix', token: good.slice('SharedAccessSignature '.length), reason: /malformed/ },
    { name: 'missing sig', token: good.replace(/&sig=[^&]*/, ''), reason: /"sig" missing/ },
    { name: 'missing se', token: good.replace(/&se=\d+/, ''), reason: /"se" missing/ },
    { name: 'non-numeric expiry', token: good.replace(/se=\d+/, 'se=soon'), reason: /expiry/ },
    { name: 'field given twice', token: `${good}&se=${NOW + 60}`, reason: /twice/ },
    { name: 'unknown field', token: `${good}&x=1`, reason: /unknown field/ },
    { name: 'signature not base64', token: good.replace(/sig=[^&]*/, 'sig=%%%'), reason: /malformed signature/ },
    { name: 'policy token', token: `${good}&skn=iothubowner`, reason: /policy/ },
    { name: 'empty', token: '', reason: /malformed/ }
  ]
  for (const c of cases) {
    const why = check(c.token, c.keys)
    if (c.accepted) assert.equal(why, null, c.name)
    else assert.match(why ?? 'accepted', c.reason, c.name)
  }
})

test('the connection string names the hub, the device and its key', async t => {
  const hub = await startTestHub()
  t.after(() => hub.stopAll())
  const device = await register(hub, 'meter1')
  const cs = parseConnectionString(device.connectionString)
  assert.deepEqual(cs, { HostName: hub.hostName, DeviceId: 'meter1', SharedAccessKey: device.authentication.symmetricKey.primaryKey })
  assert.equal(hub.hostName, `127.0.0.1:${hub.port}`)
  // Registering again returns the same identity rather than new keys.
  const again = await api(hub, 'PUT', '/devices/meter1')
  assert.equal(again.status, 200)
  assert.equal(again.body.connectionString, device.connectionString)
})

let hub, meter1, meter2
before(async () => {
  hub = await startTestHub()
  meter1 = await register(hub, 'meter1')
  meter2 = await register(hub, 'meter2')
})
after(() => hub.stopAll())

for (const transport of TRANSPORTS) {
  test(`${transport}: a device with a valid token connects; bad credentials get CONNACK 5`, async () => {
    const key1 = meter1.authentication.symmetricKey.primaryKey
    const client = await connectDevice(hub, meter1, { transport })
    await client.endAsync()

    const refused = [
      { name: 'wrong key', password: tokenFor(hub, 'meter1', meter2.authentication.symmetricKey.primaryKey), reason: /signature does not match/ },
      { name: "another device's token", password: tokenFor(hub, 'meter2', meter2.authentication.symmetricKey.primaryKey), reason: /not for/ },
      { name: 'expired token', password: tokenFor(hub, 'meter1', key1, { expiry: Math.floor(Date.now() / 1000) - 10 }), reason: /expired/ },
      { name: 'malformed token', password: 'SharedAccessSignature sr=x', reason: /malformed/ },
      { name: 'no password', password: '', reason: /malformed|no password/ },
      { name: 'user name of another device', username: `${hub.hostName}/meter2/?api-version=2021-04-12`, reason: /user name/ },
      { name: 'unregistered device', clientId: 'ghost', password: tokenFor(hub, 'ghost', key1), reason: /no such device/ }
    ]
    for (const r of refused) {
      hub.logLines.length = 0
      await assert.rejects(connectDevice(hub, meter1, { transport, ...r }), err => err.code === 5, r.name)
      assert.match(hub.logLines.join('\n'), r.reason, r.name)
    }
  })
}

test('a disabled device is refused until enabled again', async () => {
  await api(hub, 'PUT', '/devices/meter2', { status: 'disabled' })
  await assert.rejects(connectDevice(hub, meter2), err => err.code === 5)
  await api(hub, 'PUT', '/devices/meter2', { status: 'enabled' })
  const client = await connectDevice(hub, meter2)
  await client.endAsync()
})

test('registry input is checked', async () => {
  const cases = [
    { name: 'id with a topic wildcard', path: '/devices/a%2Bb', status: 400 },
    { name: 'id with a slash', path: '/devices/a%2Fb', status: 400 },
    { name: 'key that is not base64', path: '/devices/k1', body: { authentication: { symmetricKey: { primaryKey: 'not a key' } } }, status: 400 },
    { name: 'key too short', path: '/devices/k2', body: { authentication: { symmetricKey: { primaryKey: 'AAAA' } } }, status: 400 },
    { name: 'own key', path: '/devices/k3', body: { authentication: { symmetricKey: { primaryKey: KEY } } }, status: 201 }
  ]
  for (const c of cases) {
    const res = await api(hub, 'PUT', c.path, c.body)
    assert.equal(res.status, c.status, c.name)
  }
  assert.equal((await api(hub, 'GET', '/devices/k3')).body.authentication.symmetricKey.primaryKey, KEY)
})
