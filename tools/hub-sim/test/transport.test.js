import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import https from 'node:https'
import crypto from 'node:crypto'
import { startTestHub } from './helpers.js'

let hub

before(async () => {
  hub = await startTestHub()
})
after(() => hub.stopAll())

test('both listeners are on loopback only', () => {
  assert.equal(hub.deviceServer.address().address, '127.0.0.1')
  assert.match(hub.restUrl, /^http:\/\/127\.0\.0\.1:\d+$/)
})

function upgrade (path, protocol) {
  return new Promise((resolve, reject) => {
    const headers = {
      Connection: 'Upgrade',
      Upgrade: 'websocket',
      'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': crypto.randomBytes(16).toString('base64')
    }
    if (protocol) headers['Sec-WebSocket-Protocol'] = protocol
    const req = https.request({ host: '127.0.0.1', port: hub.port, path, headers, ca: hub.ca })
    req.on('upgrade', (res, socket) => {
      socket.destroy()
      resolve({ status: res.statusCode, protocol: res.headers['sec-websocket-protocol'] })
    })
    req.on('response', res => {
      res.resume()
      resolve({ status: res.statusCode })
    })
    req.on('error', reject)
    req.end()
  })
}

test('WebSockets: only /$iothub/websocket with the mqtt subprotocol is upgraded', async () => {
  const cases = [
    { name: 'hub path and mqtt', path: '/$iothub/websocket', protocol: 'mqtt', expect: { status: 101, protocol: 'mqtt' } },
    { name: 'mqtt among others', path: '/$iothub/websocket', protocol: 'chat, mqtt', expect: { status: 101, protocol: 'mqtt' } },
    { name: 'no subprotocol', path: '/$iothub/websocket', expect: { status: 401 } },
    { name: 'other subprotocol', path: '/$iothub/websocket', protocol: 'chat', expect: { status: 401 } },
    { name: 'other path', path: '/mqtt', protocol: 'mqtt', expect: { status: 400 } }
  ]
  for (const c of cases) {
    assert.deepEqual(await upgrade(c.path, c.protocol), c.expect, c.name)
  }
})

test('the device port presents the throw-away certificate for 127.0.0.1 and localhost', async () => {
  const cert = new crypto.X509Certificate(hub.ca)
  assert.ok(cert.checkIP('127.0.0.1'))
  assert.equal(cert.checkHost('localhost'), 'localhost')
  assert.ok(cert.ca)
  // Without the certificate a client must not trust the port.
  await assert.rejects(new Promise((resolve, reject) => {
    https.get({ host: '127.0.0.1', port: hub.port, path: '/$iothub/websocket' }, resolve).on('error', reject)
  }), err => /self[- ]signed/i.test(err.message) || err.code === 'DEPTH_ZERO_SELF_SIGNED_CERT')
})
