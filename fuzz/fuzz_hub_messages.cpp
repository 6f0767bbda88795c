// Messages from the hub as the client's thread routes them: direct-method
// calls, twin replies and desired-property patches, cloud-to-device
// messages. The first line is the topic, the rest the body.
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/globals.h"
#include "fuzz/fuzz_common.h"
#include "fuzz/meter_fixture.h"
#include "net/azure_iot.h"
#include "net/iot_link.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_console();
    fuzz::virtual_meter();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string topic, body;
    fuzz::split_first_line(fuzz::text(data, size), topic, body);
    try {
        iot_link_route("meter1", azure_iot_handlers(), "1", topic, body,
                       [](const std::string& reply_topic, const std::string& reply) {
                           // A twin read asked for again, or a method's reply: as JSON, or the
                           // hub refuses it, on a topic that names no wildcard or other level.
                           if (reply_topic == "$iothub/twin/GET/?$rid=1" && reply.empty()) return;
                           if (reply_topic.rfind("$iothub/methods/res/", 0) != 0) std::abort();
                           const size_t rid = reply_topic.find("/?$rid=");
                           if (rid == std::string::npos ||
                               reply_topic.find_first_of("#+/ ", rid + 7) != std::string::npos)
                               std::abort();
                           if (!reply.empty() && !nlohmann::json::accept(reply)) std::abort();
                       });
    } catch (const sim::Stop&) {
    }
    globals_set_app_change_request(false);
    globals_set_trip_watchdog(false);
    globals_set_reset_wifi(false);
    globals_set_reset_iot(false);
    return 0;
}
