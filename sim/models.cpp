#include "sim/models.h"

#include "sim/gpio.h"
#include "sim/i2c_bus.h"
#include "sim/iio.h"
#include "sim/meter.h"
#include "sim/procfs.h"
#include "sim/spidev.h"
#include "sim/st7565.h"
#include "sim/system_tools.h"
#include "sim/watchdog.h"

namespace sim {

void add_models(Meter& meter)
{
    meter.add<Gpio>();
    meter.add<Iio>();
    meter.add<Watchdog>();
    meter.add<Procfs>();
    meter.add<I2cBus>();
    meter.add<Spidev>();
    meter.add<St7565>();
    meter.add<SystemTools>();
}

}  // namespace sim
