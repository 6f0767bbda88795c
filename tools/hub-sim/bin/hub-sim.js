#!/usr/bin/env node
// hub-sim command line: start the stand-in, or talk to a running one through its control API.
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { startHubSim } from '../lib/server.js'

const DEFAULT_PORT = 8883
const DEFAULT_REST_PORT = 8780

const USAGE = `usage: hub-sim COMMAND [ARGS] [OPTIONS]

Start the stand-in:
  serve [--port N] [--rest-port N] [--host-name NAME] [--device ID]...
        [--ca-out FILE] [--state-file FILE] [--quiet]
      Devices connect to 127.0.0.1:PORT (default ${DEFAULT_PORT}) with MQTT over TLS, or with
      MQTT over WebSockets at path /$iothub/websocket. The control API listens on
      http://127.0.0.1:REST-PORT (default ${DEFAULT_REST_PORT}). Port 0 picks a free port.

Talk to a running stand-in (--hub URL, or HUB_SIM_URL, default http://127.0.0.1:${DEFAULT_REST_PORT}):
  register ID [--primary-key KEY] [--json]   register a device, print its connection string
  devices                                    list the devices
  device ID                                  show one device
  delete ID                                  remove a device
  c2d ID TEXT [--message-id M] [--correlation-id C] [--prop NAME=VALUE]...
                                             send a cloud-to-device message
  method ID NAME [PAYLOAD-JSON] [--timeout S] [--connect-timeout S]
                                             invoke a direct method, print status and payload
  twin ID                                    show the device twin
  twin-patch ID DESIRED-JSON                 patch the desired properties
  events [ID] [--since N]                    list the telemetry received so far
  follow [ID] [--json]                       print telemetry as it arrives (Ctrl-C ends)
  received ID                                what the device sent: counts, the last telemetry
                                             record, the messages and the reported properties
  connections ID                             the device's connection attempts and their results
  outage ID drop SECONDS                     drop the connection and refuse the device for SECONDS
  outage ID noping SECONDS                   leave the device's pings unanswered for SECONDS
  outage ID end                              end the device's outage now
  cut ID                                     send only the first half of the next PUBLISH to the
                                             device, then close its connection
  ca                                         print the device port's CA certificate (PEM)
`

class UsageError extends Error {}

// Splits argv into positional arguments and --options (repeatable options collect into arrays).
function parseArgs (argv, { repeatable = [], flags = [] } = {}) {
  const positional = []
  const options = {}
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i]
    if (!arg.startsWith('--')) {
      positional.push(arg)
      continue
    }
    const eq = arg.indexOf('=')
    const name = eq > 0 ? arg.slice(2, eq) : arg.slice(2)
    let value
    if (flags.includes(name)) {
      value = true
    } else if (eq > 0) {
      value = arg.slice(eq + 1)
    } else {
      if (i + 1 >= argv.length) throw new UsageError(`--${name} needs a value`)
      value = argv[++i]
    }
    if (repeatable.includes(name)) (options[name] ||= []).push(value)
    else options[name] = value
  }
  return { positional, options }
}

function portOption (value, fallback) {
  if (value === undefined) return fallback
  if (!/^\d+$/.test(value) || Number(value) > 65535) throw new UsageError(`bad port "${value}"`)
  return Number(value)
}

function writeAtomically (file, text) {
  const tmp = `${file}.${process.pid}.tmp`
  fs.writeFileSync(tmp, text)
  fs.renameSync(tmp, file)
}

async function serve (argv) {
  const { options } = parseArgs(argv, { repeatable: ['device'], flags: ['quiet'] })
  const hub = await startHubSim({
    port: portOption(options.port, DEFAULT_PORT),
    restPort: portOption(options['rest-port'], DEFAULT_REST_PORT),
    hostName: options['host-name'] || null
  })
  if (!options.quiet) {
    hub.on('log', line => console.log(`${new Date().toISOString()} ${line}`))
  }
  const caFile = path.resolve(options['ca-out'] || path.join(os.tmpdir(), `hub-sim-${hub.port}-ca.pem`))
  writeAtomically(caFile, hub.ca)
  const devices = {}
  for (const id of options.device || []) {
    devices[id] = hub.registerDevice(id).device.connectionString
  }
  const info = hub.info()
  const state = {
    pid: process.pid,
    restUrl: hub.restUrl,
    hostName: info.hostName,
    deviceHost: info.deviceHost,
    devicePort: info.devicePort,
    mqttUri: info.mqttUri,
    websocketUri: info.websocketUri,
    caFile,
    devices
  }
  const stateFile = options['state-file'] ? path.resolve(options['state-file']) : null
  if (stateFile) writeAtomically(stateFile, JSON.stringify(state, null, 2) + '\n')

  console.log('hub-sim ready')
  console.log(`  devices:        ${info.mqttUri}  and  ${info.websocketUri}`)
  console.log(`  host name:      ${info.hostName}  (HostName of the connection strings)`)
  console.log(`  control API:    ${hub.restUrl}`)
  console.log(`  CA certificate: ${caFile}`)
  for (const [id, cs] of Object.entries(devices)) console.log(`  ${id}: ${cs}`)

  let stopping = false
  const stop = async () => {
    if (stopping) return
    stopping = true
    await hub.stopAll()
    if (stateFile) fs.rmSync(stateFile, { force: true })
    if (!options['ca-out']) fs.rmSync(caFile, { force: true })
    process.exit(0)
  }
  process.on('SIGINT', stop)
  process.on('SIGTERM', stop)
}

function hubUrl (options) {
  return (options.hub || process.env.HUB_SIM_URL || `http://127.0.0.1:${DEFAULT_REST_PORT}`).replace(/\/+$/, '')
}

async function call (options, method, resource, { json, body, headers = {} } = {}) {
  const init = { method, headers: { ...headers } }
  if (json !== undefined) {
    init.body = JSON.stringify(json)
    init.headers['content-type'] = 'application/json'
  } else if (body !== undefined) {
    init.body = body
  }
  let res
  try {
    res = await fetch(hubUrl(options) + resource, init)
  } catch (err) {
    throw new Error(`cannot reach hub-sim at ${hubUrl(options)}: ${err.cause?.message || err.message}`)
  }
  const text = await res.text()
  const value = text ? JSON.parse(text) : null
  return { status: res.status, value }
}

async function expectOk (promise) {
  const { status, value } = await promise
  if (status >= 300) {
    throw new Error(`hub-sim answered ${status}: ${value?.message ?? JSON.stringify(value)}`)
  }
  return value
}

function parseJsonArg (text, what) {
  try {
    return JSON.parse(text)
  } catch {
    throw new UsageError(`${what} is not valid JSON: ${text}`)
  }
}

function print (value) {
  console.log(JSON.stringify(value, null, 2))
}

const enc = encodeURIComponent

async function follow (options, id) {
  const resource = id ? `/devices/${enc(id)}/messages/events` : '/messages/events'
  let res
  try {
    res = await fetch(`${hubUrl(options)}${resource}?follow=1&since=${options.since || 0}`)
  } catch (err) {
    throw new Error(`cannot reach hub-sim at ${hubUrl(options)}: ${err.cause?.message || err.message}`)
  }
  if (res.status !== 200) throw new Error(`hub-sim answered ${res.status}: ${(await res.json()).message}`)
  const decoder = new TextDecoder()
  let pending = ''
  for await (const chunk of res.body) {
    pending += decoder.decode(chunk, { stream: true })
    let nl
    while ((nl = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, nl)
      pending = pending.slice(nl + 1)
      if (!line) continue
      if (options.json) {
        console.log(line)
        continue
      }
      const e = JSON.parse(line)
      const props = Object.keys(e.properties).length ? ` ${JSON.stringify(e.properties)}` : ''
      console.log(`${e.enqueuedTime} ${e.deviceId} #${e.sequenceNumber}: ${e.body}${props}`)
    }
  }
}

// A summary for people: records with measurements are telemetry, records with only
// "errormessage" are the device's free-text messages.
async function received (options, id) {
  const events = await expectOk(call(options, 'GET', `/devices/${enc(id)}/messages/events`))
  const twin = await expectOk(call(options, 'GET', `/twins/${enc(id)}`))
  const parsed = events.map(e => {
    try {
      return JSON.parse(e.body)
    } catch {
      return null
    }
  })
  const messages = parsed.filter(b => b && 'errormessage' in b)
  const telemetry = parsed.filter(b => b && !('errormessage' in b))
  console.log(`hub-sim: ${id} sent ${events.length} messages: ${telemetry.length} telemetry records, ${messages.length} text messages`)
  if (telemetry.length > 0) {
    console.log('last telemetry record:')
    console.log(JSON.stringify(telemetry[telemetry.length - 1], null, 2))
  }
  for (const m of messages) console.log(`message at ${m.timestamp}: ${m.errormessage}`)
  const reported = { ...twin.properties.reported }
  delete reported.$metadata
  delete reported.$version
  if (reported.Telemetry) reported.Telemetry = `(${Object.keys(reported.Telemetry).length} telemetry descriptions)`
  console.log('reported properties:')
  console.log(JSON.stringify(reported, null, 2))
}

async function main (argv) {
  const [command, ...rest] = argv
  if (!command || command === 'help' || command === '--help' || command === '-h') {
    process.stdout.write(USAGE)
    return
  }
  if (command === 'serve') return serve(rest)

  const { positional: p, options } = parseArgs(rest, { repeatable: ['prop'], flags: ['json'] })
  const need = (n, what) => {
    if (p.length < n) throw new UsageError(`${command} needs ${what}`)
  }
  switch (command) {
    case 'register': {
      need(1, 'a device id')
      const body = options['primary-key'] ? { authentication: { symmetricKey: { primaryKey: options['primary-key'] } } } : {}
      const device = await expectOk(call(options, 'PUT', `/devices/${enc(p[0])}`, { json: body }))
      if (options.json) print(device)
      else console.log(device.connectionString)
      return
    }
    case 'devices':
      return print(await expectOk(call(options, 'GET', '/devices')))
    case 'device':
      need(1, 'a device id')
      return print(await expectOk(call(options, 'GET', `/devices/${enc(p[0])}`)))
    case 'delete':
      need(1, 'a device id')
      await expectOk(call(options, 'DELETE', `/devices/${enc(p[0])}`))
      return
    case 'c2d': {
      need(2, 'a device id and the message text')
      const headers = {}
      if (options['message-id']) headers['iothub-messageid'] = options['message-id']
      if (options['correlation-id']) headers['iothub-correlationid'] = options['correlation-id']
      for (const prop of options.prop || []) {
        const eq = prop.indexOf('=')
        if (eq <= 0) throw new UsageError(`--prop needs NAME=VALUE, not "${prop}"`)
        headers[`iothub-app-${prop.slice(0, eq)}`] = prop.slice(eq + 1)
      }
      const sent = await expectOk(call(options, 'POST', `/devices/${enc(p[0])}/messages/deviceBound`, { body: p[1], headers }))
      console.log(sent.messageId)
      return
    }
    case 'method': {
      need(2, 'a device id and a method name')
      const json = { methodName: p[1], payload: p[2] === undefined ? null : parseJsonArg(p[2], 'the payload') }
      if (options.timeout) json.responseTimeoutInSeconds = Number(options.timeout)
      if (options['connect-timeout']) json.connectTimeoutInSeconds = Number(options['connect-timeout'])
      const result = await expectOk(call(options, 'POST', `/twins/${enc(p[0])}/methods`, { json }))
      return print(result)
    }
    case 'twin':
      need(1, 'a device id')
      return print(await expectOk(call(options, 'GET', `/twins/${enc(p[0])}`)))
    case 'twin-patch': {
      need(2, 'a device id and the desired properties as JSON')
      const desired = parseJsonArg(p[1], 'the desired properties')
      return print(await expectOk(call(options, 'PATCH', `/twins/${enc(p[0])}`, { json: { properties: { desired } } })))
    }
    case 'events': {
      const resource = p[0] ? `/devices/${enc(p[0])}/messages/events` : '/messages/events'
      return print(await expectOk(call(options, 'GET', `${resource}?since=${options.since || 0}`)))
    }
    case 'follow':
      return follow(options, p[0])
    case 'received':
      need(1, 'a device id')
      return received(options, p[0])
    case 'connections':
      need(1, 'a device id')
      return print(await expectOk(call(options, 'GET', `/devices/${enc(p[0])}/connections`)))
    case 'outage': {
      need(2, 'a device id and drop, noping or end')
      const [id, mode, seconds] = p
      if (mode === 'end') return print(await expectOk(call(options, 'DELETE', `/devices/${enc(id)}/outage`)))
      if (!['drop', 'noping'].includes(mode) || seconds === undefined) {
        throw new UsageError('outage needs: ID drop SECONDS, ID noping SECONDS, or ID end')
      }
      return print(await expectOk(call(options, 'POST', `/devices/${enc(id)}/outage`, { json: { mode, seconds: Number(seconds) } })))
    }
    case 'cut':
      need(1, 'a device id')
      return print(await expectOk(call(options, 'POST', `/devices/${enc(p[0])}/cut`)))
    case 'ca':
      process.stdout.write((await expectOk(call(options, 'GET', '/'))).ca)
      return
    default:
      throw new UsageError(`unknown command "${command}"`)
  }
}

main(process.argv.slice(2)).catch(err => {
  if (err instanceof UsageError) {
    console.error(`hub-sim: ${err.message}\n`)
    process.stderr.write(USAGE)
    process.exit(2)
  }
  console.error(`hub-sim: ${err.message}`)
  process.exit(1)
})
