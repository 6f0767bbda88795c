// Starts the whole stand-in: device port and control API, both on loopback.
import { startHub } from './hub.js'
import { startRest, stopRest } from './rest.js'

export async function startHubSim ({ port = 0, restPort = 0, hostName = null } = {}) {
  const hub = await startHub({ port, hostName })
  let rest
  try {
    rest = await startRest(hub, { port: restPort })
  } catch (err) {
    await hub.stop()
    throw err
  }
  hub.stopAll = async () => {
    await stopRest(rest)
    await hub.stop()
  }
  return hub
}
