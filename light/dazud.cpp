#include "light/dazud.h"

// Resistor selection and ranging come with the light measurement.
int dazud_init() { return 0; }
