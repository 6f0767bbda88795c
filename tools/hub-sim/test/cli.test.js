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
  server = spawn(process.execPath, [BIN, 'serve', '--port', '0', '--rest-port', '0', '--device', 'meter1', '--quiet',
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

test('serve writes its state: ports, host name, CA file and the connection strings of --device', () => {
  assert.equal(state.hostName, `127.0.0.1:${state.devicePort}`)
  assert.match(state.devices.meter1, new RegExp(`^HostName=127\\.0\\.0\\.1:${state.devicePort};DeviceId=meter1;SharedAccessKey=[A-Za-z0-9+/=]{44}$`))
  assert.match(fs.readFileSync(state.caFile, 'utf8'), /^-----BEGIN CERTIFICATE-----/)
})

test('register prints a connection string a device can connect with', async () => {
  const res = await cli('register', 'meter2')
  assert.equal(res.code, 0)
  const client = await connectDevice(hubFrom(state), deviceFrom(res.stdout.trim()))
  client.end(true)
})

test('c2d, twin-patch, twin, method and outage drive the running hub', async () => {
  const sent = await cli('c2d', 'meter1', 'setlocation Lab 2', '--prop', 'origin=cli')
  assert.equal(sent.code, 0)
  assert.match(sent.stdout.trim(), /^[0-9a-f-]{36}$/)
  assert.equal(JSON.parse((await cli('device', 'meter1')).stdout).cloudToDeviceMessageCount, 1)

  const patched = await cli('twin-patch', 'meter1', '{"Interval":"00:00:10"}')
  assert.equal(JSON.parse(patched.stdout).properties.desired.Interval, '00:00:10')
  assert.equal(JSON.parse((await cli('twin', 'meter1')).stdout).properties.desired.$version, 2)

  const method = await cli('method', 'meter1', 'getinfo', '{}')
  assert.equal(method.code, 1)
  assert.match(method.stderr, /404.*not online/)

  const outage = await cli('outage', 'meter1', 'drop', '30')
  assert.ok(JSON.parse(outage.stdout).refusingForSeconds > 0)
  assert.equal(JSON.parse((await cli('outage', 'meter1', 'end')).stdout).refusingForSeconds, 0)
})

test('follow prints telemetry as it arrives', async () => {
  const follower = spawn(process.execPath, [BIN, 'follow', 'meter1', '--json'], {
    env: { ...process.env, HUB_SIM_URL: state.restUrl }, stdio: ['ignore', 'pipe', 'inherit']
  })
  let out = ''
  follower.stdout.on('data', d => { out += d })
  try {
    const client = await connectDevice(hubFrom(state), deviceFrom(state.devices.meter1))
    await client.publishAsync('devices/meter1/messages/events/', '{"lightlevel":420}', { qos: 1 })
    client.end(true)
    await waitFor(() => out.includes('\n'), { timeout: 10000, what: 'a followed event' })
    assert.equal(JSON.parse(out.split('\n')[0]).body, '{"lightlevel":420}')
  } finally {
    follower.kill('SIGTERM')
  }
})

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

test('usage errors exit with 2', async () => {
  for (const args of [['bogus'], ['method', 'meter1'], ['twin-patch', 'meter1', '{not json'], ['outage', 'meter1', 'flood', '3']]) {
    assert.equal((await cli(...args)).code, 2, args.join(' '))
  }
})

test('SIGTERM stops the hub and removes its state file', async () => {
  server.kill('SIGTERM')
  const [code] = await once(server, 'exit')
  assert.equal(code, 0)
  assert.ok(!fs.existsSync(path.join(dir, 'state.json')))
})
