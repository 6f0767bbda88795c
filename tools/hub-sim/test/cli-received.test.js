// The summary commands of the command line, in a file of their own so that each file stays short.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, execFile } from 'node:child_process'
import { once } from 'node:events'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { connectDevice, waitFor } from './helpers.js'

const BIN = fileURLToPath(new URL('../bin/hub-sim.js', import.meta.url))
let dir, server, state

function cli (...args) {
  return new Promise(resolve => {
    execFile(process.execPath, [BIN, ...args], { env: { ...process.env, HUB_SIM_URL: state.restUrl }, timeout: 20000 },
      (err, stdout, stderr) => resolve({ code: err ? err.code : 0, stdout, stderr }))
  })
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hub-sim-cli-'))
  server = spawn(process.execPath, [BIN, 'serve', '--port', '0', '--rest-port', '0', '--quiet',
    '--state-file', path.join(dir, 'state.json'), '--ca-out', path.join(dir, 'ca.pem')], { stdio: ['ignore', 'pipe', 'inherit'] })
  server.stdout.resume()
  await waitFor(() => fs.existsSync(path.join(dir, 'state.json')), { timeout: 15000, what: 'the state file' })
  state = JSON.parse(fs.readFileSync(path.join(dir, 'state.json'), 'utf8'))
})
after(async () => {
  if (server.exitCode === null) {
    server.kill('SIGTERM')
    await once(server, 'exit')
  }
  fs.rmSync(dir, { recursive: true, force: true })
})

// What a device needs, as the CLI and state file give it.
function deviceFrom (connectionString) {
  const cs = Object.fromEntries(connectionString.split(';').map(p => [p.slice(0, p.indexOf('=')), p.slice(p.indexOf('=') + 1)]))
  return { deviceId: cs.DeviceId, authentication: { symmetricKey: { primaryKey: cs.SharedAccessKey } } }
}

function hubFrom (s) {
  const ca = fs.readFileSync(s.caFile, 'utf8')
  return { hostName: s.hostName, port: s.devicePort, ca, info: () => ({ mqttUri: s.mqttUri, websocketUri: s.websocketUri }) }
}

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
