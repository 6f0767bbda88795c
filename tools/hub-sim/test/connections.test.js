import { test } from 'node:test'
import assert from 'node:assert/strict'
import { startTestHub, register, connectDevice, api, tokenFor, TRANSPORTS } from './helpers.js'

test('each connection attempt is listed with its transport, result and token expiry', async () => {
  const hub = await startTestHub()
  try {
    const device = await register(hub, 'meter1')
    const key = device.authentication.symmetricKey.primaryKey
    const expiry = Math.floor(Date.now() / 1000) + 600
    for (const transport of TRANSPORTS) {
      const client = await connectDevice(hub, device, { transport, password: tokenFor(hub, 'meter1', key, { expiry }) })
      client.end(true)
    }
    const wrong = tokenFor(hub, 'meter1', Buffer.alloc(32, 7).toString('base64'), { expiry: expiry + 1 })
    await assert.rejects(connectDevice(hub, device, { password: wrong }), err => err.code === 5)

    const res = await api(hub, 'GET', '/devices/meter1/connections')
    assert.equal(res.status, 200)
    assert.deepEqual(res.body.map(c => [c.transport, c.result, c.returnCode, c.tokenExpiry]), [
      ['mqtt-tls', 'connected', 0, expiry],
      ['mqtt-ws', 'connected', 0, expiry],
      ['mqtt-tls', 'refused', 5, expiry + 1]
    ])
    assert.match(res.body[2].reason, /signature/i)
    assert.equal((await api(hub, 'GET', '/devices/nobody/connections')).status, 404)
  } finally {
    await hub.stopAll()
  }
})
