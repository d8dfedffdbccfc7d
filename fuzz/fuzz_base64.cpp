// Base64: the lenient decoder on any text, and the encoder checked against the
// decoder (every text the encoder takes whole must come back, followed only by the
// zero bytes that the padding decodes to).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base64/base64.h"
#include "fuzz_support.h"

static constexpr size_t ENCODE_WHOLE_MAX = 6141;
static constexpr int DECODE_MAX = 8190;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_init_once();
    char* text = static_cast<char*>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = '\0';

    int n = -1;
    const char* decoded = Base64_Decode(text, &n);
    FUZZ_CHECK(decoded != nullptr && n >= 0 && n <= DECODE_MAX && decoded[n] == '\0');

    size_t len = strlen(text);
    const char* encoded = Base64_Encode(text);
    FUZZ_CHECK(encoded != nullptr);
    size_t elen = strlen(encoded);
    FUZZ_CHECK(elen % 4 == 0 && elen <= 8188);
    size_t taken = len < ENCODE_WHOLE_MAX ? len : ENCODE_WHOLE_MAX;
    FUZZ_CHECK(elen == (taken + 2) / 3 * 4);

    // The decoder's area is overwritten here; the encoder's stays.
    decoded = Base64_Decode(encoded, &n);
    FUZZ_CHECK(decoded != nullptr && static_cast<size_t>(n) == elen / 4 * 3);
    FUZZ_CHECK(memcmp(decoded, text, taken) == 0);
    for (int i = static_cast<int>(taken); i < n; i++) {
        FUZZ_CHECK(decoded[i] == '\0');
    }
    free(text);
    return 0;
}
