// Si7013 temperature and humidity sensor at 0x40 (when the scene has it):
// commands, measurements that NAK reads until they are done, results with
// their CRC-8.
#pragma once

#include "sim/sensor_chip.h"

namespace sim {

class Si7013 : public Model, public RegisterChip {
public:
    static constexpr uint8_t kAddr = 0x40;
    // Conversion times: 14-bit temperature; 12-bit humidity, which converts
    // the temperature too.
    static constexpr int64_t kTemperatureNs = 10'800'000;
    static constexpr int64_t kRhNs = 22'800'000;

    explicit Si7013(Meter& meter);
    void configure(Section& scene) override;
    bool present() const { return present_; }

    // The setters: result words for degrees C and %RH, status bits included.
    static uint16_t temperature_code(double celsius);
    static uint16_t rh_code(double rh);
    static uint8_t crc8(uint8_t msb, uint8_t lsb);

    Timeline temperature, rh;
    uint8_t user_register() const { return user1_; }

protected:
    bool on_write(int reg, std::span<const uint8_t> data) override;
    bool on_read(int reg, std::span<uint8_t> out) override;

private:
    enum class Pending { None, Temperature, Rh, UserRegister };
    bool present_ = false;
    uint8_t user1_ = 0x3A;
    Pending pending_ = Pending::None;
    int64_t ready_ns_ = 0;
    bool stuck_ = false;
};

}  // namespace sim
