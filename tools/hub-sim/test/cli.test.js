import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { once } from 'node:events'
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { connectDevice, deviceFrom, hubFrom, startCliHub, waitFor } from './helpers.js'

const BIN = fileURLToPath(new URL('../bin/hub-sim.js', import.meta.url))

let hub, state, cli

before(async () => {
  hub = await startCliHub(['--device', 'meter1'])
  state = hub.state
  cli = hub.cli
})
after(() => hub.stop())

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

  assert.deepEqual(JSON.parse((await cli('cut', 'meter1')).stdout), { cutNextPublish: true })
  assert.equal((await cli('cut', 'nobody')).code, 1)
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

test('usage errors exit with 2', async () => {
  for (const args of [['bogus'], ['method', 'meter1'], ['twin-patch', 'meter1', '{not json'], ['outage', 'meter1', 'flood', '3'], ['cut']]) {
    assert.equal((await cli(...args)).code, 2, args.join(' '))
  }
})

test('SIGTERM stops the hub and removes its state file', async () => {
  hub.server.kill('SIGTERM')
  const [code] = await once(hub.server, 'exit')
  assert.equal(code, 0)
  assert.ok(!fs.existsSync(path.join(hub.dir, 'state.json')))
})
