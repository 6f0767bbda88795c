// The summary commands of the command line, in a file of their own so that each file stays short.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { connectDevice, deviceFrom, hubFrom, startCliHub, waitFor } from './helpers.js'

let hub, state, cli

before(async () => {
  hub = await startCliHub([])
  state = hub.state
  cli = hub.cli
})
after(() => hub.stop())

test('received sums up what a device sent; connections lists its attempts', async () => {
  const device = deviceFrom((await cli('register', 'meter4')).stdout.trim())
  const client = await connectDevice(hubFrom(state), device)
  const bag = '%24%24MessageSchema=zidor_ivizedi-temperature%3Bv1'
  await client.publishAsync(`devices/meter4/messages/events/${bag}`, JSON.stringify({ timestamp: 't0', errormessage: 'Starting: orvex' }), { qos: 1 })
  await client.publishAsync(`devices/meter4/messages/events/${bag}`, JSON.stringify({ timestamp: 't1', devicetype: 5, temperature: 21.5 }), { qos: 1 })
  await client.publishAsync('$iothub/twin/PATCH/properties/reported/?$rid=1', JSON.stringify({ Firmware: 'orvex v1' }), { qos: 0 })
  await waitFor(async () => (await (await fetch(`${state.restUrl}/twins/meter4`)).json()).properties.reported.Firmware === 'orvex v1',
    { what: 'the reported patch' })
  client.end(true)
  const res = await cli('received', 'meter4')
  assert.equal(res.code, 0, res.stderr)
  assert.match(res.stdout, /meter4 sent 2 messages: 1 telemetry records, 1 text messages/)
  assert.match(res.stdout, /"temperature": 21\.5/)
  assert.match(res.stdout, /message at t0: Starting: orvex/)
  assert.match(res.stdout, /"Firmware": "orvex v1"/)
  const conns = await cli('connections', 'meter4')
  assert.equal(JSON.parse(conns.stdout)[0].result, 'connected')
  assert.equal((await cli('received', 'nobody')).code, 1)
})
