// Base64 codec (RFC 4648 alphabet, '=' padding) with static result areas.
#pragma once

#include <cstdint>

constexpr int BASE64_AREA = 8192;

extern const char gs_aBase64_Code[65];
extern int32_t gs_aBase64_Value[256];
extern int gs_nBase64_init;

// Encodes text up to its NUL (at most 6141 bytes, 8188 characters). Returns the
// encoder's static area, overwritten by the next call; null for a null text.
char* Base64_Encode(const char* text);
// Decodes text up to its NUL, skipping bytes outside the alphabet; '=' counts as 0.
// At most 8190 bytes. Returns the decoder's static area (NUL after the data) and
// stores the byte count in *out_len; null for a null text, *out_len untouched.
char* Base64_Decode(const char* text, int* out_len);
void Base64_Initialize();
