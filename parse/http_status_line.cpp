// The start line of the HTTP message inside an ICAP reply: a returned request or
// the server's own response, and the tunnel target of a returned CONNECT.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "config/config.h"
#include "core/codes.h"
#include "core/records.h"
#include "parse/parse.h"
#include "trace/trace.h"

static constexpr int URL_NOTHING = -1;     // nothing to report
static constexpr int URL_OTHER_HOST = -2;  // named in https_c_host
static constexpr int URL_NO_MEMORY = -3;

// The port after the first ':' of the NUL-terminated target into *port. 0, or -1
// with a trace when there is no ':' followed by a decimal number.
static int url_port(const char* target, int* port)
{
    const char* colon = strchr(target, ':');
    if (colon == nullptr || colon[1] < '0' || colon[1] > '9') {
        trace(ERROR, "icap_ParseHTTPUrl: no port\n");
        return -1;
    }
    uint64_t v = 0;
    icap_ReadDecimal(colon + 1, static_cast<int>(strlen(colon + 1)), INT_MAX, &v);
    *port = static_cast<int>(v);
    return 0;
}

// Reports server number sv with the target's port, or nothing when it has none.
static int url_server(const char* target, int* port, int sv) { return url_port(target, port) == 0 ? sv : URL_NOTHING; }

// The host target[0, length) is the whole host of kept (which may carry ":port"),
// case ignored; a returned host that only begins kept's is another host.
static int url_same_host(const char* target, int length, const char* kept)
{
    // target has no NUL in [0, length): equal over length, kept holds that many too.
    return strncasecmp(target, kept, length) == 0 && (kept[length] == '\0' || kept[length] == ':');
}

// Where a CONNECT returned by a filter server goes: a filter server's number (port
// in *port), -1 nothing to report, -2 another host (https_c_host), -3 no memory.
// target is NUL-terminated (a line in cTempBuff); length is its length plus one.
int icap_ParseHTTPUrl(const char* target, int length, int* port, icap_socket_t* sockp)
{
    icap_server_t* s = sockp->server;
    icap_event_t* w = sockp->events;
    const char* colon = strchr(target, ':');
    if (colon != nullptr) {
        length = static_cast<int>(colon - target);
    }
    if (s != nullptr && sv_keep_connect_host(s) && w != nullptr && w->https_host != nullptr) {
        if (url_same_host(target, length, w->https_host)) {
            return URL_NOTHING;
        }
        if (sv_connect_index(s)) {
            return url_server(target, port, s->sv_index);
        }
        if (url_port(target, port) != 0) {
            return URL_NOTHING;
        }
        char* host = strndup(target, length);
        if (host == nullptr) {
            trace(ERROR, "calloc sockp->https_c_host(size: %d)\n", length + 1);
            return URL_NO_MEMORY;
        }
        free(sockp->https_c_host);
        sockp->https_c_host = host;
        return URL_OTHER_HOST;
    }
    if (strncasecmp(target, "127.0.0.1", 9) == 0) {
        return s != nullptr ? url_server(target, port, s->sv_index) : URL_NOTHING;
    }
    for (int i = 0; i < g_server_num && g_servers[i] != nullptr; i++) {
        const char* host = g_servers[i]->host;
        if (host != nullptr && strncasecmp(target, host, strlen(host)) == 0) {
            return url_server(target, port, i);
        }
    }
    return URL_NOTHING;
}

// A request line: the CONNECT target check (filter servers only) and the version.
static int http_request_line(icap_socket_t* sockp, int method, const char* first_blank, int n)
{
    // Never null: the first blank is in the line too.
    const char* last_blank = static_cast<const char*>(memrchr(cTempBuff, ' ', n));
    if (last_blank == nullptr) {
        trace(ERROR, "ParseHTTPResponseLine: no version\n");
        return ICAP_ERR_REPLY;
    }
    icap_event_t* w = sockp->events;
    if (method == HTTP_METHOD_CONNECT && w != nullptr && w->select_sv == 0) {
        int port = 0;
        int sv = icap_ParseHTTPUrl(first_blank + 1, static_cast<int>(last_blank - first_blank), &port, sockp);
        sockp->https_c_sv = sv;
        if (sv == URL_NO_MEMORY) {
            trace(ERROR, "icap_ParseHTTPUrl: err\n");
            return ICAP_ERR_REPLY;
        }
        sockp->https_c_port = port;
    }
    if (icap_ParseVersion(last_blank + 1) == 0) {
        trace(ERROR, "ParseHTTPResponseLine: version err\n");
        return ICAP_ERR_REPLY;
    }
    sockp->result_kind = ICAP_RESULT_REQUEST;
    return ICAP_OK;
}

// A status line: version and status code into http_status.
static int http_status_line(icap_socket_t* sockp, const char* first_blank, int n)
{
    if (icap_ParseVersionToken(cTempBuff, static_cast<int>(first_blank - cTempBuff)) == 0) {
        trace(ERROR, "ParseHTTPResponseLine: format err\n");
        return ICAP_ERR_REPLY;
    }
    int status = icap_ParseStatusCode(icap_SkipBlanks(first_blank, cTempBuff + n));
    if (status == 0) {
        trace(ERROR, "ParseHTTPResponseLine: no status code\n");
        return ICAP_ERR_REPLY;
    }
    sockp->http_status = status;
    sockp->result_kind = ICAP_RESULT_RESPONSE;
    return ICAP_OK;
}

// Reads the start line at parsepos (text bounded by rbuf[end]) and sets result_kind
// 1 (request) or 2 (response, http_status). 0 or 6; parsepos passes the line.
int icap_ParseHTTPResponseLine(icap_socket_t* sockp, int end)
{
    int pos = static_cast<int>(sockp->parsepos);
    int n = icap_FindLineEnd(sockp->rbuf, &pos, end, cTempBuff, g_request_max_header);
    if (n <= 0) {
        trace(ERROR, "ParseHTTPResponseLine: no line end\n");
        return ICAP_ERR_REPLY;
    }
    sockp->parsepos = static_cast<uint32_t>(pos);
    const char* blank = static_cast<const char*>(memchr(cTempBuff, ' ', n));
    if (blank == nullptr) {
        trace(ERROR, "ParseHTTPResponseLine: no version/method\n");
        return ICAP_ERR_REPLY;
    }
    int method = icap_ParseHTTPMethod(cTempBuff, static_cast<int>(blank - cTempBuff));
    if (method != 0) {
        return http_request_line(sockp, method, blank, n);
    }
    return http_status_line(sockp, blank, n);
}

// Checks the terminator at rbuf + parsepos + end, sets http_hdr_len and parsepos
// (to icap_hdr_len) and reads the start line. 0 or 6.
int icap_DoParseHTTPReplyHeader(icap_socket_t* sockp, int end)
{
    const char* at = sockp->rbuf + sockp->parsepos + end;
    int term = icap_TerminatorAt(at, sockp->rbuf + sockp->readnext);
    if (term == 0) {
        trace(ERROR, "ParseHTTPReplyHeader: no header end\n");
        return ICAP_ERR_REPLY;
    }
    sockp->http_hdr_len = static_cast<uint32_t>(end + term);
    sockp->parsepos = sockp->icap_hdr_len;
    // Bound by the whole head, terminator included, so the scanner sees the line
    // end of a head that is only a start line.
    uint32_t bound = sockp->parsepos + sockp->http_hdr_len;
    if (bound > sockp->readnext) {
        bound = sockp->readnext;
    }
    return icap_ParseHTTPResponseLine(sockp, static_cast<int>(bound));
}
