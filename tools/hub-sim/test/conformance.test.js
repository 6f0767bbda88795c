// The hub's official Node device client against hub-sim, over both transports.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import https from 'node:https'
import tls from 'node:tls'
import deviceSdk from 'azure-iot-device'
import mqttSdk from 'azure-iot-device-mqtt'
import { startTestHub, register, api, waitFor } from './helpers.js'

const { Client, Message } = deviceSdk
const { Mqtt, MqttWs } = mqttSdk

let hub

before(async () => {
  hub = await startTestHub()
})
after(() => hub.stopAll())

// The client always dials port 443 for WebSockets; this agent carries that connection to the
// hub's loopback port instead, with the throw-away certificate as the trusted CA.
function loopbackAgent () {
  const agent = new https.Agent({ keepAlive: false })
  agent.createConnection = options => {
    const { servername, ...rest } = options
    return tls.connect({ ...rest, host: '127.0.0.1', port: hub.port, ca: hub.ca })
  }
  return agent
}

const TRANSPORTS = {
  'mqtt-tls': { protocol: Mqtt, connectionString: cs => cs, options: () => ({ ca: hub.ca }) },
  'mqtt-ws': {
    protocol: MqttWs,
    connectionString: cs => `${cs};GatewayHostName=127.0.0.1`,
    options: () => ({ ca: hub.ca, mqtt: { webSocketAgent: loopbackAgent() } })
  }
}

for (const [name, transport] of Object.entries(TRANSPORTS)) {
  test(`official client over ${name}: telemetry, cloud-to-device, method and twin`, async () => {
    const id = `sdk-${name}`
    const device = await register(hub, id)
    const client = Client.fromConnectionString(transport.connectionString(device.connectionString), transport.protocol)
    await client.setOptions(transport.options())
    await client.open()
    try {
      assert.equal((await api(hub, 'GET', `/devices/${id}`)).body.transport, name)

      // Telemetry with the meter's application properties and system properties.
      const event = new Message(JSON.stringify({ temperature: 21.5 }))
      event.messageId = 'sdk-msg-1'
      event.contentType = 'application/json'
      event.contentEncoding = 'utf-8'
      event.properties.add('$$MessageSchema', 'zidor_ivizedi-temperature;v1')
      event.properties.add('$$ContentType', 'JSON')
      await client.sendEvent(event)
      const [recorded] = (await api(hub, 'GET', `/devices/${id}/messages/events`)).body
      assert.equal(recorded.body, '{"temperature":21.5}')
      assert.deepEqual(recorded.properties, { $$MessageSchema: 'zidor_ivizedi-temperature;v1', $$ContentType: 'JSON' })
      assert.equal(recorded.systemProperties['message-id'], 'sdk-msg-1')
      assert.equal(recorded.systemProperties['content-type'], 'application/json')
      assert.equal(recorded.systemProperties['content-encoding'], 'utf-8')

      // Cloud-to-device, completed by the client.
      const inbox = []
      client.on('message', msg => {
        inbox.push(msg)
        client.complete(msg, () => {})
      })
      await api(hub, 'POST', `/devices/${id}/messages/deviceBound`, 'setcollectioninterval 30', {
        'iothub-messageid': 'c2d-1', 'iothub-correlationid': 'corr-1', 'iothub-app-origin': 'bench'
      })
      await waitFor(() => inbox.length === 1, { what: 'the cloud-to-device message' })
      assert.equal(inbox[0].data.toString(), 'setcollectioninterval 30')
      assert.equal(inbox[0].messageId, 'c2d-1')
      assert.equal(inbox[0].correlationId, 'corr-1')
      assert.equal(inbox[0].properties.getValue('origin'), 'bench')
      await waitFor(async () => (await api(hub, 'GET', `/devices/${id}`)).body.cloudToDeviceMessageCount === 0, { what: 'completion' })

      // A direct method; the call waits until the client has subscribed.
      client.onDeviceMethod('getinfo', (request, response) => {
        response.send(200, { Response: 'ORVEX', asked: request.payload }, () => {})
      })
      const call = await api(hub, 'POST', `/twins/${id}/methods`, {
        methodName: 'getinfo', payload: { detail: 1 }, responseTimeoutInSeconds: 10, connectTimeoutInSeconds: 10
      })
      assert.deepEqual(call, { status: 200, body: { status: 200, payload: { Response: 'ORVEX', asked: { detail: 1 } } } })

      // Twin: read, report, and receive a desired patch with its version.
      const twin = await client.getTwin()
      assert.equal(twin.properties.desired.$version, 1)
      const desiredSeen = []
      twin.on('properties.desired', delta => desiredSeen.push(delta))
      await new Promise((resolve, reject) => twin.properties.reported.update({
        Protocol: 'MQTT_WEBSOCKETS', SupportedMethods: 'Reboot,FirmwareUpdate', Latitude: 45.5
      }, err => (err ? reject(err) : resolve())))
      const afterReport = (await api(hub, 'GET', `/twins/${id}`)).body.properties.reported
      assert.equal(afterReport.SupportedMethods, 'Reboot,FirmwareUpdate')
      assert.equal(afterReport.Latitude, 45.5)
      assert.equal(afterReport.$version, 2)

      await api(hub, 'PATCH', `/twins/${id}`, { properties: { desired: { Interval: '00:00:30' } } })
      await waitFor(() => desiredSeen.some(d => d.Interval === '00:00:30'), { what: 'the desired patch' })
      const delta = desiredSeen.find(d => d.Interval === '00:00:30')
      assert.equal(delta.$version, 2)
      assert.equal(twin.properties.desired.Interval, '00:00:30')
    } finally {
      await client.close()
    }
  })
}

test('official client: a wrong key is refused as unauthorized', async () => {
  const device = await register(hub, 'sdk-wrong')
  const other = await register(hub, 'sdk-other')
  const cs = device.connectionString.replace(device.authentication.symmetricKey.primaryKey, other.authentication.symmetricKey.primaryKey)
  const client = Client.fromConnectionString(cs, Mqtt)
  await client.setOptions({ ca: hub.ca })
  await assert.rejects(client.open(), err => err.constructor.name === 'UnauthorizedError')
})
