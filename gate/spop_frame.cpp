// zeb-zudid-gate: SPOP frames, varints, typed data and KV lists.
#include "gate/spop_frame.h"

#include <cstring>

namespace {

constexpr size_t LENGTH_SIZE = 4;
constexpr size_t META_MIN = 1 + 4 + 1 + 1;  // type, flags, two one-byte ids

bool take(spop_cursor_t* c, size_t n, std::string_view* out)
{
    if ((size_t)(c->end - c->p) < n) {
        return false;
    }
    *out = std::string_view(c->p, n);
    c->p += n;
    return true;
}

// A length-prefixed byte string (no type byte).
bool read_buffer(spop_cursor_t* c, std::string_view* out)
{
    uint64_t n = 0;
    return spop_varint_read(c, &n) == 0 && n <= (uint64_t)(c->end - c->p) && take(c, (size_t)n, out);
}

uint32_t get_be32(const char* p)
{
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    return ((uint32_t)u[0] << 24) | ((uint32_t)u[1] << 16) | ((uint32_t)u[2] << 8) | u[3];
}

void put_be32(char* p, uint32_t v)
{
    p[0] = (char)(v >> 24);
    p[1] = (char)(v >> 16);
    p[2] = (char)(v >> 8);
    p[3] = (char)v;
}

std::string_view trim_spaces(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// "Major.Minor" entries: one of major 2 is ours.
bool offers_v2(std::string_view list)
{
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view v = trim_spaces(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        size_t dot = v.find('.');
        if (dot != std::string_view::npos && v.substr(0, dot) == "2" && dot + 1 < v.size()) {
            return true;
        }
    }
    return false;
}

struct status_row_t {
    int status;
    const char* text;
};

const status_row_t STATUS_ROWS[] = {
    {SPOP_ST_NORMAL, "normal"},
    {SPOP_ST_IO, "I/O error"},
    {SPOP_ST_TIMEOUT, "a timeout occurred"},
    {SPOP_ST_TOO_BIG, "frame is too big"},
    {SPOP_ST_INVALID, "invalid frame received"},
    {SPOP_ST_NO_VERSION, "version value not found"},
    {SPOP_ST_NO_FRAME_SIZE, "max-frame-size value not found"},
    {SPOP_ST_NO_CAPABILITIES, "capabilities value not found"},
    {SPOP_ST_BAD_VERSION, "unsupported version"},
    {SPOP_ST_BAD_FRAME_SIZE, "max-frame-size too big or too small"},
    {SPOP_ST_FRAGMENTED, "payload fragmentation is not supported"},
    {SPOP_ST_INTERLACED, "invalid interlaced frames"},
    {SPOP_ST_NO_FRAME_ID, "frame-id not found"},
    {SPOP_ST_RESOURCE, "resource allocation error"},
};

}  // namespace

const char* spop_status_text(int status)
{
    for (const status_row_t& r : STATUS_ROWS) {
        if (r.status == status) {
            return r.text;
        }
    }
    return "unknown error";
}

int spop_varint_read(spop_cursor_t* c, uint64_t* v)
{
    if (c->p >= c->end) {
        return SPOP_ERROR;
    }
    uint64_t b = (unsigned char)*c->p++;
    uint64_t x = b;
    if (b < 240) {
        *v = x;
        return 0;
    }
    unsigned shift = 4;
    do {
        if (c->p >= c->end || shift >= 64) {
            return SPOP_ERROR;
        }
        b = (unsigned char)*c->p++;
        // The bits shifted out must be none, and the sum must not wrap.
        if ((shift > 56 && (b >> (64 - shift)) != 0) || __builtin_add_overflow(x, b << shift, &x)) {
            return SPOP_ERROR;
        }
        shift += 7;
    } while (b >= 128);
    *v = x;
    return 0;
}

void spop_varint_put(std::string* out, uint64_t v)
{
    if (v < 240) {
        out->push_back((char)v);
        return;
    }
    out->push_back((char)(0xf0 | (v & 15)));
    v = (v - 240) >> 4;
    while (v >= 128) {
        out->push_back((char)(0x80 | (v & 127)));
        v = (v - 128) >> 7;
    }
    out->push_back((char)v);
}

int spop_value_read(spop_cursor_t* c, spop_value_t* v)
{
    if (c->p >= c->end) {
        return SPOP_ERROR;
    }
    unsigned char t = (unsigned char)*c->p++;
    *v = spop_value_t();
    v->type = t & 15;
    switch (v->type) {
    case SPOP_T_NULL: return 0;
    case SPOP_T_BOOL: v->boolean = (t & 0x10) != 0; return 0;
    case SPOP_T_INT32:
    case SPOP_T_UINT32:
    case SPOP_T_INT64:
    case SPOP_T_UINT64: return spop_varint_read(c, &v->number);
    case SPOP_T_IPV4: return take(c, 4, &v->bytes) ? 0 : SPOP_ERROR;
    case SPOP_T_IPV6: return take(c, 16, &v->bytes) ? 0 : SPOP_ERROR;
    case SPOP_T_STR:
    case SPOP_T_BIN: return read_buffer(c, &v->bytes) ? 0 : SPOP_ERROR;
    default: return SPOP_ERROR;
    }
}

long spop_frame_parse(const char* data, size_t len, size_t max_frame, spop_frame_t* out, int* status)
{
    if (len < LENGTH_SIZE) {
        return SPOP_AGAIN;
    }
    uint32_t size = get_be32(data);
    if (size > max_frame) {
        *status = SPOP_ST_TOO_BIG;
        return SPOP_ERROR;
    }
    if (size < META_MIN) {
        *status = SPOP_ST_INVALID;
        return SPOP_ERROR;
    }
    if (len - LENGTH_SIZE < size) {
        return SPOP_AGAIN;
    }
    spop_cursor_t c{data + LENGTH_SIZE, data + LENGTH_SIZE + size};
    spop_frame_t f;
    f.type = (uint8_t)*c.p++;
    f.flags = get_be32(c.p);
    c.p += 4;
    if (spop_varint_read(&c, &f.stream_id) != 0 || spop_varint_read(&c, &f.frame_id) != 0) {
        *status = SPOP_ST_INVALID;
        return SPOP_ERROR;
    }
    if (!(f.flags & SPOP_FLAG_FIN) || f.type == SPOP_UNSET) {
        *status = SPOP_ST_FRAGMENTED;
        return SPOP_ERROR;
    }
    f.payload = std::string_view(c.p, (size_t)(c.end - c.p));
    *out = f;
    return (long)(LENGTH_SIZE + size);
}

int spop_kv_next(spop_cursor_t* c, std::string_view* name, spop_value_t* value)
{
    if (c->p >= c->end) {
        return 0;
    }
    return read_buffer(c, name) && spop_value_read(c, value) == 0 ? 1 : SPOP_ERROR;
}

int spop_message_next(spop_cursor_t* c, std::string_view* name, int* nb_args, spop_cursor_t* args)
{
    if (c->p >= c->end) {
        return 0;
    }
    if (!read_buffer(c, name) || c->p >= c->end) {
        return SPOP_ERROR;
    }
    *nb_args = (unsigned char)*c->p++;
    args->p = c->p;
    for (int i = 0; i < *nb_args; i++) {
        std::string_view n;
        spop_value_t v;
        if (spop_kv_next(c, &n, &v) != 1) {
            return SPOP_ERROR;
        }
    }
    args->end = c->p;
    return 1;
}

int spop_hello_parse(std::string_view payload, spop_hello_t* out, int* status)
{
    *out = spop_hello_t();
    spop_cursor_t c{payload.data(), payload.data() + payload.size()};
    bool versions = false, size = false, caps = false;
    std::string_view name;
    spop_value_t v;
    int r;
    *status = SPOP_ST_INVALID;
    while ((r = spop_kv_next(&c, &name, &v)) == 1) {
        bool is_int =
            v.type == SPOP_T_INT32 || v.type == SPOP_T_UINT32 || v.type == SPOP_T_INT64 || v.type == SPOP_T_UINT64;
        if (name == "supported-versions") {
            if (v.type != SPOP_T_STR) {
                return SPOP_ERROR;
            }
            out->versions = v.bytes;
            versions = true;
        } else if (name == "max-frame-size") {
            if (!is_int) {
                return SPOP_ERROR;
            }
            out->max_frame_size = v.number;
            size = true;
        } else if (name == "capabilities") {
            if (v.type != SPOP_T_STR) {
                return SPOP_ERROR;
            }
            out->capabilities = v.bytes;
            caps = true;
        } else if (name == "healthcheck") {
            if (v.type != SPOP_T_BOOL) {
                return SPOP_ERROR;
            }
            out->healthcheck = v.boolean;
        } else if (name == "engine-id") {
            if (v.type != SPOP_T_STR) {
                return SPOP_ERROR;
            }
            out->engine_id = v.bytes;
        }
    }
    if (r != 0) {
        return SPOP_ERROR;
    }
    *status = !versions                              ? SPOP_ST_NO_VERSION
              : !size                                ? SPOP_ST_NO_FRAME_SIZE
              : !caps                                ? SPOP_ST_NO_CAPABILITIES
              : !offers_v2(out->versions)            ? SPOP_ST_BAD_VERSION
              : out->max_frame_size < SPOP_FRAME_MIN ? SPOP_ST_BAD_FRAME_SIZE
                                                     : SPOP_ST_NORMAL;
    return *status == SPOP_ST_NORMAL ? 0 : SPOP_ERROR;
}

bool spop_list_has(std::string_view list, std::string_view word)
{
    while (!list.empty()) {
        size_t comma = list.find(',');
        if (trim_spaces(list.substr(0, comma)) == word) {
            return true;
        }
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return false;
}

size_t spop_frame_begin(std::string* out, uint8_t type, uint64_t stream_id, uint64_t frame_id)
{
    size_t start = out->size();
    out->append(LENGTH_SIZE, '\0');
    out->push_back((char)type);
    char flags[4];
    put_be32(flags, SPOP_FLAG_FIN);
    out->append(flags, 4);
    spop_varint_put(out, stream_id);
    spop_varint_put(out, frame_id);
    return start;
}

bool spop_frame_end(std::string* out, size_t start, size_t max_frame)
{
    size_t size = out->size() - start - LENGTH_SIZE;
    if (size > max_frame) {
        out->resize(start);
        return false;
    }
    put_be32(out->data() + start, (uint32_t)size);
    return true;
}

void spop_put_name(std::string* out, std::string_view name)
{
    spop_varint_put(out, name.size());
    out->append(name);
}

void spop_put_str(std::string* out, std::string_view s)
{
    out->push_back((char)SPOP_T_STR);
    spop_put_name(out, s);
}

void spop_put_bin(std::string* out, std::string_view b)
{
    out->push_back((char)SPOP_T_BIN);
    spop_put_name(out, b);
}

void spop_put_uint32(std::string* out, uint32_t v)
{
    out->push_back((char)SPOP_T_UINT32);
    spop_varint_put(out, v);
}

void spop_put_int32(std::string* out, int32_t v)
{
    out->push_back((char)SPOP_T_INT32);
    spop_varint_put(out, (uint64_t)(int64_t)v);
}

void spop_put_bool(std::string* out, bool v) { out->push_back((char)(SPOP_T_BOOL | (v ? 0x10 : 0))); }

void spop_put_set_var(std::string* out, std::string_view name)
{
    out->push_back(1);  // set-var
    out->push_back(3);  // scope, name, value
    out->push_back((char)SPOP_SCOPE_TXN);
    spop_put_name(out, name);
}

bool spop_write_agent_hello(std::string* out, uint32_t max_frame)
{
    size_t start = spop_frame_begin(out, SPOP_AGENT_HELLO, 0, 0);
    spop_put_name(out, "version");
    spop_put_str(out, SPOP_VERSION);
    spop_put_name(out, "max-frame-size");
    spop_put_uint32(out, max_frame);
    spop_put_name(out, "capabilities");
    spop_put_str(out, "pipelining");
    return spop_frame_end(out, start, max_frame);
}

void spop_write_agent_disconnect(std::string* out, int status, std::string_view message, size_t max_frame)
{
    // The fixed part is far below SPOP_FRAME_MIN; the message takes what is left.
    size_t room = max_frame > 64 ? max_frame - 64 : 0;
    size_t start = spop_frame_begin(out, SPOP_AGENT_DISCONNECT, 0, 0);
    spop_put_name(out, "status-code");
    spop_put_uint32(out, (uint32_t)status);
    spop_put_name(out, "message");
    spop_put_str(out, message.substr(0, room));
    if (!spop_frame_end(out, start, max_frame)) {
        out->resize(start);
    }
}
