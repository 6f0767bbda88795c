/*
 * Parses the JSON text of a scene and passes it to the meter's configure.
 */
#include "tests/fixture.h"

#include <nlohmann/json.hpp>

namespace orvex_test {

void MeterTest::scene(const std::string& json) { meter_->configure(nlohmann::json::parse(json)); }

}  // namespace orvex_test
