// Host names of servers: resolved by glibc's getaddrinfo_a, polled once per loop
// pass, so a slow or absent DNS never blocks the loop. With ZEB_ZUDID_HOSTS set,
// names come from that hosts file alone (tests, and hosts without DNS).
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <strings.h>

#include "config/config.h"
#include "icap/resolve.h"
#include "trace/trace.h"

struct icap_lookup_t {
    struct gaicb cb;
    struct addrinfo hints;
    struct gaicb* list[1];
};

namespace {

constexpr int HOSTS_LINE_MAX = 1024;

void resolve_set_error(icap_server_t* s, const char* words)
{
    snprintf(s->resolve_error, sizeof(s->resolve_error), "%s", words);
    trace(ERROR, "resolve(%s): %s\n", s->host, words);
}

// Keeps the addresses of res in the order given, with s's port; 0 when none fits.
int resolve_take(icap_server_t* s, const struct addrinfo* res)
{
    int n = 0;
    for (const struct addrinfo* a = res; a != nullptr && n < SV_PEERS_MAX; a = a->ai_next) {
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(s->peers[n].addr)) {
            continue;
        }
        memcpy(&s->peers[n].addr, a->ai_addr, a->ai_addrlen);
        s->peers[n].len = a->ai_addrlen;
        if (a->ai_family == AF_INET) {
            reinterpret_cast<struct sockaddr_in*>(&s->peers[n].addr)->sin_port = htons(s->port);
        } else {
            reinterpret_cast<struct sockaddr_in6*>(&s->peers[n].addr)->sin6_port = htons(s->port);
        }
        n++;
    }
    return n;
}

// The new addresses replace the old ones; the next attempt keeps its place when it can.
void resolve_install(icap_server_t* s, int n)
{
    s->peer_num = n;
    if (s->peer_next >= n) {
        s->peer_next = 0;
    }
    s->resolve_error[0] = '\0';
    trace(INFO, "resolve(%s): %d address(es)\n", s->host, n);
}

// The next blank-separated word of line[*at, n) into word (size max); false at the
// end of the line or at a comment. A longer word is cut (it then names nothing).
bool hosts_word(const char* line, size_t n, size_t* at, char* word, size_t max)
{
    while (*at < n && (line[*at] == ' ' || line[*at] == '\t' || line[*at] == '\r' || line[*at] == '\n')) {
        (*at)++;
    }
    if (*at >= n || line[*at] == '#') {
        return false;
    }
    size_t len = 0;
    for (; *at < n && line[*at] != ' ' && line[*at] != '\t' && line[*at] != '\r' && line[*at] != '\n'; (*at)++) {
        if (len + 1 < max) {
            word[len++] = line[*at];
        }
    }
    word[len] = '\0';
    return true;
}

// The address of a hosts file line (ADDR NAME...) into *a when the line names name.
bool hosts_line_match(const char* line, const char* name, struct sockaddr_storage* a, socklen_t* len)
{
    size_t n = strnlen(line, HOSTS_LINE_MAX);
    size_t at = 0;
    char addr[INET6_ADDRSTRLEN];
    char word[256];
    if (!hosts_word(line, n, &at, addr, sizeof(addr))) {
        return false;
    }
    bool named = false;
    while (hosts_word(line, n, &at, word, sizeof(word))) {
        named = named || strcasecmp(word, name) == 0;
    }
    if (!named) {
        return false;
    }
    memset(a, 0, sizeof(*a));
    auto* v4 = reinterpret_cast<struct sockaddr_in*>(a);
    auto* v6 = reinterpret_cast<struct sockaddr_in6*>(a);
    if (inet_pton(AF_INET, addr, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        *len = sizeof(*v4);
        return true;
    }
    if (inet_pton(AF_INET6, addr, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        *len = sizeof(*v6);
        return true;
    }
    return false;
}

// Resolves s from the hosts file at path, at once (a local file).
void resolve_from_file(icap_server_t* s, const char* path)
{
    FILE* f = fopen(path, "re");
    if (f == nullptr) {
        resolve_set_error(s, strerror(errno));
        return;
    }
    char line[HOSTS_LINE_MAX];
    struct addrinfo found[SV_PEERS_MAX];
    struct sockaddr_storage addrs[SV_PEERS_MAX];
    int n = 0;
    while (n < SV_PEERS_MAX && fgets(line, sizeof(line), f) != nullptr) {
        socklen_t len = 0;
        if (hosts_line_match(line, s->host, &addrs[n], &len)) {
            memset(&found[n], 0, sizeof(found[n]));
            found[n].ai_family = addrs[n].ss_family;
            found[n].ai_addr = reinterpret_cast<struct sockaddr*>(&addrs[n]);
            found[n].ai_addrlen = len;
            found[n].ai_next = nullptr;
            if (n > 0) {
                found[n - 1].ai_next = &found[n];
            }
            n++;
        }
    }
    fclose(f);
    n = n > 0 ? resolve_take(s, &found[0]) : 0;
    if (n == 0) {
        resolve_set_error(s, "Name or service not known");
        return;
    }
    resolve_install(s, n);
}

// Takes a finished lookup of s into its addresses; false while it runs.
bool resolve_finish(icap_server_t* s)
{
    icap_lookup_t* l = s->lookup;
    int rc = gai_error(&l->cb);
    if (rc == EAI_INPROGRESS) {
        return false;
    }
    if (rc == 0) {
        int n = resolve_take(s, l->cb.ar_result);
        if (n > 0) {
            resolve_install(s, n);
        } else {
            resolve_set_error(s, "no IPv4 or IPv6 address");
        }
    } else {
        // Old addresses stay: a DNS that is down for a minute must not stop the server.
        resolve_set_error(s, gai_strerror(rc));
    }
    if (l->cb.ar_result != nullptr) {
        freeaddrinfo(l->cb.ar_result);
    }
    free(l);
    s->lookup = nullptr;
    return true;
}

}  // namespace

void icap_resolve_start(icap_server_t* s)
{
    if (s->family != AF_UNSPEC || s->lookup != nullptr) {
        return;
    }
    const char* hosts = getenv("ZEB_ZUDID_HOSTS");
    if (hosts != nullptr && hosts[0] != '\0') {
        resolve_from_file(s, hosts);
        return;
    }
    auto* l = static_cast<icap_lookup_t*>(calloc(1, sizeof(icap_lookup_t)));
    if (l == nullptr) {
        resolve_set_error(s, "no memory for the resolution");
        return;
    }
    l->hints.ai_family = AF_UNSPEC;
    l->hints.ai_socktype = SOCK_STREAM;
    l->cb.ar_name = s->host;
    l->cb.ar_request = &l->hints;
    l->list[0] = &l->cb;
    int rc = getaddrinfo_a(GAI_NOWAIT, l->list, 1, nullptr);
    if (rc != 0) {
        resolve_set_error(s, gai_strerror(rc));
        free(l);
        return;
    }
    s->lookup = l;
}

bool icap_resolve_now(icap_server_t* s)
{
    if (s->family != AF_UNSPEC) {
        return true;
    }
    const char* hosts = getenv("ZEB_ZUDID_HOSTS");
    if (hosts != nullptr && hosts[0] != '\0') {
        resolve_from_file(s, hosts);
        return s->peer_num > 0;
    }
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    int rc = getaddrinfo(s->host, nullptr, &hints, &res);
    if (rc != 0) {
        resolve_set_error(s, gai_strerror(rc));
        return false;
    }
    int n = resolve_take(s, res);
    freeaddrinfo(res);
    if (n == 0) {
        resolve_set_error(s, "no IPv4 or IPv6 address");
        return false;
    }
    resolve_install(s, n);
    return true;
}

bool icap_resolve_poll()
{
    bool running = false;
    for (int sv = 0; sv <= 1; sv++) {
        icap_server_t** table = icap_group_servers(sv);
        for (int i = 0; i < icap_group_num(sv) && table[i] != nullptr; i++) {
            if (table[i]->lookup != nullptr && !resolve_finish(table[i])) {
                running = true;
            }
        }
    }
    return running;
}

void icap_resolve_all()
{
    for (int sv = 0; sv <= 1; sv++) {
        if (!icap_group_in_use(sv)) {
            continue;
        }
        icap_server_t** table = icap_group_servers(sv);
        for (int i = 0; i < icap_group_num(sv) && table[i] != nullptr; i++) {
            icap_resolve_start(table[i]);
        }
    }
}

bool icap_resolve_pending(const icap_server_t* s) { return s->peer_num == 0 && s->lookup != nullptr; }

void icap_resolve_failed(icap_server_t* s)
{
    if (s->peer_num > 1) {
        s->peer_next = (s->peer_next + 1) % s->peer_num;
    }
    icap_resolve_start(s);
}
