// Configuration lines: splitting, dequoting and every key handler, including the
// server lines. The input is a configuration file; its lines are cut the way the
// reader's fgets cuts them (at LF, or after 8191 bytes) and applied in order until
// a handler rejects one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "fuzz_support.h"

// Applies one line as the reader does. Returns the handler's result (0 when no
// handler took it).
static int config_line_apply(char* line, size_t len)
{
    char* key = nullptr;
    char* values[CONFIG_MAX_VALUES + 1];
    int n = config_analize(line, &key, values);
    if (n < 0) {
        FUZZ_CHECK(n == -1 || n == -2 || n == -3);
        return 0;
    }
    FUZZ_CHECK(n >= 1 && n <= CONFIG_MAX_VALUES && values[n] == nullptr);
    FUZZ_CHECK(key == line);
    for (int i = 0; i < n; i++) {
        FUZZ_CHECK(values[i] > line && values[i] <= line + len);
    }
    for (const config_comp_t* comp = config_comp; comp->name[0] != '\0'; comp++) {
        if (strncasecmp(key, comp->name, strlen(comp->name)) == 0) {
            return comp->handler(key, n, values);
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_begin();
    // An exactly sized copy of each line, so a scan past its NUL is seen.
    size_t at = 0;
    while (at < size) {
        size_t len = 0;
        while (at + len < size && len < CONFIG_LINE_MAX - 1) {
            if (data[at + len++] == '\n') {
                break;
            }
        }
        char* line = static_cast<char*>(malloc(len + 1));
        memcpy(line, data + at, len);
        line[len] = '\0';
        at += len;
        int rc = config_line_apply(line, len);
        free(line);
        if (rc < 0) {
            break;
        }
    }
    FUZZ_CHECK(g_server_num >= 0 && g_server_num <= MAX_SERVER && g_servers[g_server_num] == nullptr);
    FUZZ_CHECK(g_server2_num >= 0 && g_server2_num <= MAX_SERVER && g_servers2[g_server2_num] == nullptr);
    FUZZ_CHECK((g_icap_trace_mask & ~0x7fu) == 0);
    fuzz_end();
    return 0;
}
