/*
 * Builds the virtual meter by constructing each hardware and tool model in turn through
 * Meter::add, which hands every model a reference to the meter and keeps it in the meter's model
 * list. The order matters wherever a constructor looks up another model: Network's constructor
 * calls model<SystemTools>(), which throws std::logic_error when that model has not been added
 * yet.
 */
#include "sim/models.h"

#include "sim/ak9753.h"
#include "sim/bq25892.h"
#include "sim/dac5571.h"
#include "sim/ekmc16.h"
#include "sim/file_tools.h"
#include "sim/hdc2080.h"
#include "sim/ina260.h"
#include "sim/si7013.h"
#include "sim/tca9548.h"
#include "sim/veml6075.h"
#include "sim/gpio.h"
#include "sim/i2c_bus.h"
#include "sim/iio.h"
#include "sim/meter.h"
#include "sim/network.h"
#include "sim/photometer.h"
#include "sim/power.h"
#include "sim/pwm.h"
#include "sim/spectrometer.h"
#include "sim/procfs.h"
#include "sim/spidev.h"
#include "sim/st7565.h"
#include "sim/system_tools.h"
#include "sim/watchdog.h"
#include "sim/download_tools.h"

namespace sim {

void add_models(Meter& meter)
{
    meter.add<Gpio>();
    meter.add<Iio>();
    meter.add<Watchdog>();
    meter.add<Procfs>();
    meter.add<I2cBus>();
    meter.add<Spidev>();
    meter.add<Veml6075>();
    meter.add<Hdc2080>();
    meter.add<Si7013>();
    meter.add<Ak9753>();
    meter.add<Ekmc16>();
    meter.add<Bq25892>();
    meter.add<Ina260Monitors>();
    meter.add<Tca9548>();
    meter.add<Dac5571>();
    meter.add<St7565>();
    meter.add<SystemTools>();
    meter.add<FileTools>();
    meter.add<Pwm>();
    meter.add<Photometer>();
    meter.add<Spectrometer>();
    // After SystemTools (takes over connmanctl), the charger and the DAC.
    meter.add<Network>();
    // model<T>() returns the first model that casts to T, so each type here is added once.
    meter.add<Power>();
    meter.add<DownloadTools>();
}

}  // namespace sim
