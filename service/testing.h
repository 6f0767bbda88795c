// Factory verification of a unit: the identity and calibration files its
// application needs, judged against their limits.
#pragma once

// Runs the verification when use_cli is set: the verdicts, and when they are
// not all PASS a second pass with the details.
int testing_verify_config(int use_cli);
// Every check of the device type; 0 PASS, 1 WARNING, 2 ERROR. With
// output_data the detail lines are printed too.
int testing_verify_config_cli(int output_data);
// 0 when the IoT configuration is complete, else 2.
int testing_verify_azure_config();
