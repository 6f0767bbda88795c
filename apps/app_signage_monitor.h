// The signage monitor (device type 1): up to sixteen sign segments, each
// fed through an INA260 monitor behind one of two TCA9548 multiplexers,
// compared with their setpoints; the cloud hears when the sign goes wrong
// and when it recovers.
#pragma once

#include <span>
#include <string>

struct tavra_segment {
    bool active = false;
    bool in_error_state = false;
    int tca_bus_num = 0;
    int tca_channel = 0;
    int ina_260_addr = 0;
    double segment_current = -1.0;
    double segment_voltage = -1.0;
    double segment_power = -1.0;
    double segment_current_setpoint = -1.0;
    double segment_voltage_setpoint = -1.0;
    double segment_power_setpoint = -1.0;
    char segment_friendly_name[50] = "";
};

// The application; returns when app_change_request is set.
void app_sign_monitor_start();
// Setpoints from the file, then discovery.
void initialize_app_vars();
void tavra_discover_segments();
// The present readings become the setpoints, stored and announced.
void tavra_set_calibration_points();
// Queues the message that lists the segments in error.
void report_error();
// Stores the signage data reply of the live table.
void app_sign_set_getsigndata_string();
// The signage data reply of a segment table, or the error reply when the
// text would grow beyond its limit.
std::string app_sign_compose_getsigndata(std::span<const tavra_segment> segments);
