// zeb-zudid-gate: the SPOP wire (HAProxy's stream processing offload
// protocol, SPOE.txt in haproxy-doc). No I/O.
//
// Result contract of the readers. spop_frame_parse returns the bytes one whole
// frame takes (its 4-byte length included, so always > 0), SPOP_AGAIN when
// more bytes are needed, or SPOP_ERROR with *status set to the document's code
// for the AGENT-DISCONNECT (3: over the negotiated size, 4: malformed, 10:
// fragmented). The length is checked against the maximum before any byte of
// the frame is waited for. The other readers work on a frame already whole
// and return 0 or SPOP_ERROR (-1): running out of bytes inside a frame is a
// malformed frame, never "again". Every read is checked against the end it is
// given; returned views point into the caller's bytes, within [data, end).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Frame types.
constexpr uint8_t SPOP_UNSET = 0;  // a fragment after the first
constexpr uint8_t SPOP_HAPROXY_HELLO = 1;
constexpr uint8_t SPOP_HAPROXY_DISCONNECT = 2;
constexpr uint8_t SPOP_NOTIFY = 3;
constexpr uint8_t SPOP_AGENT_HELLO = 101;
constexpr uint8_t SPOP_AGENT_DISCONNECT = 102;
constexpr uint8_t SPOP_ACK = 103;

constexpr uint32_t SPOP_FLAG_FIN = 1;
constexpr uint32_t SPOP_FLAG_ABORT = 2;

// Status codes of a DISCONNECT frame.
enum spop_status_t {
    SPOP_ST_NORMAL = 0,
    SPOP_ST_IO = 1,
    SPOP_ST_TIMEOUT = 2,
    SPOP_ST_TOO_BIG = 3,
    SPOP_ST_INVALID = 4,
    SPOP_ST_NO_VERSION = 5,
    SPOP_ST_NO_FRAME_SIZE = 6,
    SPOP_ST_NO_CAPABILITIES = 7,
    SPOP_ST_BAD_VERSION = 8,
    SPOP_ST_BAD_FRAME_SIZE = 9,
    SPOP_ST_FRAGMENTED = 10,
    SPOP_ST_INTERLACED = 11,
    SPOP_ST_NO_FRAME_ID = 12,
    SPOP_ST_RESOURCE = 13,
    SPOP_ST_UNKNOWN = 99,
};

// Words of a status code for the DISCONNECT frame's message ("unknown error" for others).
const char* spop_status_text(int status);

// Typed data.
enum spop_type_t {
    SPOP_T_NULL = 0,
    SPOP_T_BOOL = 1,
    SPOP_T_INT32 = 2,
    SPOP_T_UINT32 = 3,
    SPOP_T_INT64 = 4,
    SPOP_T_UINT64 = 5,
    SPOP_T_IPV4 = 6,
    SPOP_T_IPV6 = 7,
    SPOP_T_STR = 8,
    SPOP_T_BIN = 9,
};

// Variable scopes of set-var.
constexpr uint8_t SPOP_SCOPE_TXN = 2;

constexpr long SPOP_AGAIN = 0;
constexpr long SPOP_ERROR = -1;
constexpr size_t SPOP_FRAME_MIN = 256;  // the smallest max-frame-size a peer may offer
constexpr size_t SPOP_VARINT_MAX = 10;  // bytes of the longest varint of 64 bits
constexpr const char* SPOP_VERSION = "2.0";

// One frame as read; payload points into the caller's bytes.
struct spop_frame_t {
    uint8_t type = 0;
    uint32_t flags = 0;
    uint64_t stream_id = 0;
    uint64_t frame_id = 0;
    std::string_view payload;
};

// One typed value; bytes holds a string's, a binary's or an address's bytes.
struct spop_value_t {
    int type = SPOP_T_NULL;
    bool boolean = false;
    uint64_t number = 0;  // integers; the signed ones as their two's complement
    std::string_view bytes;
};

// A reading position in a whole frame: [p, end).
struct spop_cursor_t {
    const char* p = nullptr;
    const char* end = nullptr;
};

// Reads a varint at c->p and moves past it. 0, or SPOP_ERROR when it runs past
// c->end, is longer than SPOP_VARINT_MAX bytes or overflows 64 bits.
[[nodiscard]] int spop_varint_read(spop_cursor_t* c, uint64_t* v);
// Appends the varint of v.
void spop_varint_put(std::string* out, uint64_t v);

// Reads one typed value. SPOP_ERROR on a reserved type or a length past the end.
[[nodiscard]] int spop_value_read(spop_cursor_t* c, spop_value_t* v);

// One frame at the start of [data, data + len); see the contract above.
// max_frame bounds the frame without its 4-byte length.
[[nodiscard]] long spop_frame_parse(const char* data, size_t len, size_t max_frame, spop_frame_t* out, int* status);

// The next KV item of a list (HELLO, DISCONNECT, a message's arguments): a
// name (length and bytes, no type) and a typed value. 1 with an item, 0 at the
// end of c, SPOP_ERROR when malformed.
[[nodiscard]] int spop_kv_next(spop_cursor_t* c, std::string_view* name, spop_value_t* value);

// The next message of a NOTIFY payload: its name and a cursor over exactly its
// nb_args arguments (read them with spop_kv_next). 1, 0 at the end, or
// SPOP_ERROR when the message or any argument of it is malformed.
[[nodiscard]] int spop_message_next(spop_cursor_t* c, std::string_view* name, int* nb_args, spop_cursor_t* args);

// A HAPROXY-HELLO's items.
struct spop_hello_t {
    std::string_view versions;
    std::string_view capabilities;
    std::string_view engine_id;
    uint64_t max_frame_size = 0;
    bool healthcheck = false;
};

// Reads a HAPROXY-HELLO payload. 0, or SPOP_ERROR with *status: 4 malformed or
// a key of the wrong type, 5/6/7 a mandatory key missing, 8 no 2.x version
// offered, 9 max-frame-size below SPOP_FRAME_MIN. Unknown keys are skipped.
[[nodiscard]] int spop_hello_parse(std::string_view payload, spop_hello_t* out, int* status);

// Whether a comma-separated list (spaces ignored) holds word.
bool spop_list_has(std::string_view list, std::string_view word);

// Frame writing: spop_frame_begin appends the length's place and the frame's
// metadata (FIN set) and returns where the frame starts; the payload is appended
// after it; spop_frame_end writes the length. False when the frame is over
// max_frame: out is then cut back to where it was before spop_frame_begin.
size_t spop_frame_begin(std::string* out, uint8_t type, uint64_t stream_id, uint64_t frame_id);
[[nodiscard]] bool spop_frame_end(std::string* out, size_t start, size_t max_frame);

// Payload pieces: a KV name (length and bytes) and typed values.
void spop_put_name(std::string* out, std::string_view name);
void spop_put_str(std::string* out, std::string_view s);
void spop_put_bin(std::string* out, std::string_view b);
void spop_put_uint32(std::string* out, uint32_t v);
void spop_put_int32(std::string* out, int32_t v);
void spop_put_bool(std::string* out, bool v);

// An ACK's set-var action of scope SPOP_SCOPE_TXN; call spop_put_str/_bin/_int32 for its value next.
void spop_put_set_var(std::string* out, std::string_view name);

// AGENT-HELLO: version 2.0, max_frame and the pipelining capability.
// False when it does not fit max_frame (never for max_frame >= SPOP_FRAME_MIN).
[[nodiscard]] bool spop_write_agent_hello(std::string* out, uint32_t max_frame);
// AGENT-DISCONNECT with status and message (cut to fit max_frame).
void spop_write_agent_disconnect(std::string* out, int status, std::string_view message, size_t max_frame);
