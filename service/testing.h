// Factory verification of a unit.
#pragma once

int testing_verify_config(int use_cli);
