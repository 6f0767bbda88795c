// orvex on the meter: the firmware on the real kernel interfaces.
#include "core/orvex.h"

int main(int argc, char** argv) { return orvex_main(argc, argv); }
