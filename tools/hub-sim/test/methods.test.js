import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { startTestHub, register, connectSubscribed, api, nextMessage, ridOf, answerMethods, waitFor } from './helpers.js'

let hub, device, client

before(async () => {
  hub = await startTestHub()
  device = await register(hub, 'meter1')
  client = await connectSubscribed(hub, device)
  // Methods named reply-<case> answer with that case's bytes, any other with status 200 and no payload.
  answerMethods(client, name => (name.startsWith('reply-') ? REPLIES[name.slice('reply-'.length)] : { status: 200, body: '' }))
})
after(async () => {
  client.end(true)
  await hub.stopAll()
})

const REPLIES = {
  json: { status: 200, body: '{ "Response": "ORVEX" }' },
  created: { status: 201, body: '"Rebooting"' },
  unknown: { status: -1, body: '{ "Response": "Error: Command not found." }' },
  empty: { status: 200, body: '' },
  text: { status: 200, body: 'Rebooting' },
  truncated: { status: 200, body: '{ "Response": ' },
  zeroPadded: { status: 200, body: Buffer.concat([Buffer.from('{ "Response": "ORVEX" }'), Buffer.alloc(16)]) }
}

const invoke = (name, extra = {}) =>
  api(hub, 'POST', '/twins/meter1/methods', { methodName: name, payload: null, responseTimeoutInSeconds: 5, ...extra })

test("the caller gets the device's status and JSON payload", async () => {
  const cases = [
    { name: 'json', expect: { status: 200, payload: { Response: 'ORVEX' } } },
    { name: 'created', expect: { status: 201, payload: 'Rebooting' } },
    { name: 'unknown', expect: { status: -1, payload: { Response: 'Error: Command not found.' } } },
    { name: 'empty', expect: { status: 200, payload: null } }
  ]
  for (const c of cases) {
    const res = await invoke(`reply-${c.name}`)
    assert.deepEqual(res, { status: 200, body: c.expect }, c.name)
  }
})

test('the method request carries the payload as JSON and a $rid', async () => {
  const silent = new Promise(resolve => client.once('message', (topic, payload) => resolve({ topic, payload })))
  const call = invoke('echo-check', { payload: { interval: 30, tags: ['a', 'b'] } })
  const { topic, payload } = await silent
  assert.match(topic, /^\$iothub\/methods\/POST\/echo-check\/\?\$rid=[0-9a-f]+$/)
  assert.deepEqual(JSON.parse(payload), { interval: 30, tags: ['a', 'b'] })
  assert.equal((await call).status, 200)
})

test('a reply that is not JSON is an error for the caller', async () => {
  for (const name of ['text', 'truncated', 'zeroPadded']) {
    const res = await invoke(`reply-${name}`)
    assert.equal(res.status, 502, name)
    assert.equal(res.body.errorCode, 502001, name)
  }
})

test('no reply within responseTimeoutInSeconds gives 504, and a late reply is dropped', async () => {
  const quiet = await connectSubscribed(hub, await register(hub, 'quiet'))
  try {
    const res = await api(hub, 'POST', '/twins/quiet/methods', { methodName: 'getinfo', responseTimeoutInSeconds: 5 })
    assert.equal(res.status, 504)
    assert.equal(res.body.errorCode, 504101)
    const request = await nextMessage(quiet, '$iothub/methods/POST/getinfo/')
    quiet.publish(`$iothub/methods/res/200/?$rid=${ridOf(request.topic)}`, '{}')
    await waitFor(() => hub.logLines.some(l => /quiet: method response for unknown \$rid/.test(l)), { what: 'late reply' })
    assert.ok(quiet.connected)
  } finally {
    quiet.end(true)
  }
})

test('an offline device: 404 at once, or the call waits up to connectTimeoutInSeconds', async () => {
  const late = await register(hub, 'late')
  const res = await api(hub, 'POST', '/twins/late/methods', { methodName: 'getinfo' })
  assert.equal(res.status, 404)
  assert.equal(res.body.errorCode, 404103)

  const call = api(hub, 'POST', '/twins/late/methods', { methodName: 'getinfo', connectTimeoutInSeconds: 20, responseTimeoutInSeconds: 5 })
  const c = await connectSubscribed(hub, late)
  answerMethods(c, () => REPLIES.json)
  try {
    assert.deepEqual(await call, { status: 200, body: { status: 200, payload: { Response: 'ORVEX' } } })
  } finally {
    c.end(true)
  }
})

test('method calls are checked before they reach the device', async () => {
  const cases = [
    { name: 'no methodName', body: { payload: 1 }, status: 400 },
    { name: 'methodName with a slash', body: { methodName: 'a/b' }, status: 400 },
    { name: 'time-out below 5 s', body: { methodName: 'x', responseTimeoutInSeconds: 4 }, status: 400 },
    { name: 'time-out above 300 s', body: { methodName: 'x', responseTimeoutInSeconds: 301 }, status: 400 },
    { name: 'fractional time-out', body: { methodName: 'x', responseTimeoutInSeconds: 5.5 }, status: 400 },
    { name: 'unknown device', path: '/twins/nobody/methods', body: { methodName: 'x' }, status: 404 }
  ]
  for (const c of cases) {
    const res = await api(hub, 'POST', c.path ?? '/twins/meter1/methods', c.body)
    assert.equal(res.status, c.status, c.name)
  }
  const bad = await fetch(`${hub.restUrl}/twins/meter1/methods`, { method: 'POST', body: '{oops' })
  assert.equal(bad.status, 400)
})
