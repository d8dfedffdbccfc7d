// Base64 (RFC 4648 alphabet) into fixed static areas: no allocation, results are
// overwritten by the next call of the same operation.
#include "base64/base64.h"

#include <cstddef>

const char gs_aBase64_Code[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int32_t gs_aBase64_Value[256];
int gs_nBase64_init;

static char gs_encode_area[BASE64_AREA];
static char gs_decode_area[BASE64_AREA];

// Output limits: the encoder stops past 8186 characters (so at 8188), the decoder
// once out + 4 > 8191 (so at 8190); both leave room for the NUL.
static constexpr int BASE64_ENCODE_STOP = 8186;
static constexpr int BASE64_DECODE_STOP = 8191;

void Base64_Initialize()
{
    for (int i = 0; i < 256; i++) {
        gs_aBase64_Value[i] = -1;
    }
    for (int i = 0; i < 64; i++) {
        gs_aBase64_Value[static_cast<unsigned char>(gs_aBase64_Code[i])] = i;
    }
    // padding decodes as a zero value rather than ending the data
    gs_aBase64_Value[static_cast<unsigned char>('=')] = 0;
    gs_nBase64_init = 1;
}

static void base64_put_group(char* out, uint32_t group)
{
    out[0] = gs_aBase64_Code[(group >> 18) & 0x3f];
    out[1] = gs_aBase64_Code[(group >> 12) & 0x3f];
    out[2] = gs_aBase64_Code[(group >> 6) & 0x3f];
    out[3] = gs_aBase64_Code[group & 0x3f];
}

char* Base64_Encode(const char* text)
{
    if (text == nullptr) {
        return nullptr;
    }
    if (gs_nBase64_init == 0) {
        Base64_Initialize();
    }
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
    int out = 0;
    int n = 0;
    uint32_t group = 0;
    for (size_t i = 0; in[i] != '\0'; i++) {
        if (i > 0 && out > BASE64_ENCODE_STOP) {
            break;
        }
        group = (group << 8) | in[i];
        if (++n == 3) {
            base64_put_group(gs_encode_area + out, group);
            out += 4;
            n = 0;
            group = 0;
        }
    }
    if (n > 0) {
        // shift the 1 or 2 left-over bytes to the top of a 24-bit group
        base64_put_group(gs_encode_area + out, group << (8 * (3 - n)));
        gs_encode_area[out + 3] = '=';
        if (n == 1) {
            gs_encode_area[out + 2] = '=';
        }
        out += 4;
    }
    gs_encode_area[out] = '\0';
    return gs_encode_area;
}

char* Base64_Decode(const char* text, int* out_len)
{
    if (text == nullptr) {
        return nullptr;
    }
    if (gs_nBase64_init == 0) {
        Base64_Initialize();
    }
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
    int out = 0;
    int n = 0;
    uint32_t group = 0;
    for (; *in != '\0'; in++) {
        if (out + 4 > BASE64_DECODE_STOP) {
            break;
        }
        int32_t v = gs_aBase64_Value[*in];
        if (v < 0) {
            continue;
        }
        group = (group << 6) | static_cast<uint32_t>(v);
        if (++n == 4) {
            gs_decode_area[out++] = static_cast<char>((group >> 16) & 0xff);
            gs_decode_area[out++] = static_cast<char>((group >> 8) & 0xff);
            gs_decode_area[out++] = static_cast<char>(group & 0xff);
            n = 0;
            group = 0;
        }
    }
    gs_decode_area[out] = '\0';
    if (out_len != nullptr) {
        *out_len = out;
    }
    return gs_decode_area;
}
