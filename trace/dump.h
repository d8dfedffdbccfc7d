// Hex-dump lines and credential masking behind trace_dump.
#pragma once

#include <cstdio>

// Masks, in place, the credentials of every Proxy-Authorization and Authorization
// line of buf[0, len) with '*': the scheme word stays, the line length is kept.
void trace_mask_credentials(char* buf, long len);
// Formats data[0, len) as 16-byte hex-dump lines into f; offsets count from 0.
void trace_dump_lines(FILE* f, const unsigned char* data, long len);
// Dumps a masked copy of data[0, len); the caller's bytes are never changed.
// When no copy can be made nothing is dumped, so credentials never leak.
void trace_dump_masked(FILE* f, const unsigned char* data, long len);
