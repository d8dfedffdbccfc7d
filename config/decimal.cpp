// The decimal reader of key values and server lines.
#include <cstdint>

#include "config/config.h"

// Decimal digits only; the empty text is 0 and the value wraps modulo 2^32.
// Returns 0 with *result set, or -1 leaving *result untouched.
int config_atoi(const char* text, int* result)
{
    uint32_t value = 0;
    for (const char* p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') {
            return -1;
        }
        value = value * 10u + static_cast<uint32_t>(*p - '0');
    }
    *result = static_cast<int>(value);
    return 0;
}
