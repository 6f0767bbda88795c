#include "hw/buttons.h"

#include <cstring>

#include "core/globals.h"
#include "display/st7565.h"
#include "hw/gpio.h"

namespace {

constexpr int kS1 = 89;
constexpr int kS2 = 38;
constexpr int kS3 = 39;
constexpr int kTextColumns = 16;

// Buttons read 0 while pressed; a line that cannot be read is not pressed.
bool pressed(int gpio_num) { return gpio_get_value(gpio_num) == 0; }

// Draws one label, inverted, in the 8-pixel font at (row, col).
static void show_descriptor(int row, int col, const char* text) { ST7565_display_string(0, row, col, text, true); }

}  // namespace

int buttons_init()
{
    int rc = gpio_setup(kS1, "in");
    // S2 and S3 exist only on the board with the graphic LCD.
    if (globals_get_model_generation() == 0) {
        if (gpio_setup(kS2, "in") != 0) rc = -1;
        if (gpio_setup(kS3, "in") != 0) rc = -1;
    }
    return rc;
}

bool buttons_S1_pressed() { return pressed(kS1); }
bool buttons_S2_pressed() { return pressed(kS2); }
bool buttons_S3_pressed() { return pressed(kS3); }

void buttons_descriptors(const char* b1, const char* b2, const char* b3)
{
    const struct {
        int row;
        const char* text;
    } labels[] = {{3, b1}, {5, b2}, {7, b3}};
    for (const auto& label : labels) {
        if (!label.text || label.text[0] == '\0') continue;
        int col = kTextColumns - static_cast<int>(std::strlen(label.text));
        show_descriptor(label.row, col, label.text);
    }
}
