// The exported C interface: each function converts its arguments to owned values and calls one
// operation of the context. No failure crosses this boundary.

#include "sarvik.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <type_traits>

#include "context/chacha.h"
#include "context/context.h"
#include "context/log.h"
#include "context/open.h"
#include "context/text.h"
#include "lib/c_context.h"

using sarvik::Bytes;
using sarvik::SocketHandle;

namespace {

using sarvik::log::Target;

// The process-wide context of sarvik_get_or_init_static. The host makes the first call from one
// thread before any other thread uses it.
SarvikContext* HACKSTATICCONTEXT = nullptr;

// The pointer must be non-null and end in a NUL byte, because building the string_view measures
// the length by looking for one; text after an embedded NUL is cut off. Invalid UTF-8 is replaced
// rather than refused: the bytes 61 C3 28 7A come out as "a", U+FFFD, "(z". The result is an owned
// string, so the host may reuse its buffer as soon as the exported function returns.
std::string text_arg(const char* s) { return sarvik::utf8_lossy(std::string_view(s)); }

// The length is tested before the pointer is used, so a null pointer with length 0 is a valid way
// to pass no bytes. Otherwise `len` bytes are copied, and the host keeps ownership of its buffer.
Bytes bytes_arg(const uint8_t* data, uint32_t len) {
  if (len == 0) return {};
  return Bytes(data, data + len);
}

// The inverse of the to_u64() that each opening function ends with; it only unpacks the number and
// does not ask whether such a socket exists.
SocketHandle handle_arg(SarvikHandle h) { return SocketHandle::from_u64(h); }

// A plain cast, so the enumerators of sarvik::SocketStatus and SarvikStatus must keep the same
// numeric values. Change one and the other has to change with it, since nothing here checks them.
SarvikStatus status_out(sarvik::SocketStatus s) { return static_cast<SarvikStatus>(s); }

}  // namespace

// The core's constant and the C macro are defined separately; this stops the build if they drift
// apart, because hosts compare handles with the macro.
static_assert(sarvik::kInvalidHandle.to_u64() == SARVIK_INVALID_HANDLE);

extern "C" {

// The project version of the build (CMakeLists.txt).
const char* sarvik_version(void) { return SARVIK_VERSION_TEXT; }

// Each call makes a separate context, owned by the caller until it is given to sarvik_shutdown,
// which deletes it.
SarvikContext* sarvik_init(void) { return new SarvikContext(); }

// Later calls return the same pointer until sarvik_shutdown is given that context; the next call
// then creates a new one and counts as a first call again. The test of the pointer and its
// assignment are separate steps without a lock, which is why a first call must not overlap
// another.
SarvikContext* sarvik_get_or_init_static(void) {
  if (HACKSTATICCONTEXT != nullptr) return HACKSTATICCONTEXT;
  // The logger is installed before the warning, so that it shows for the first context of the
  // process too; the context then finds it installed by this call and does not warn about it.
  bool installed_here = sarvik::log::install();
  sarvik::log::warn(Target::Sarvik, "INITIALIZING HACK STATIC CONTEXT");
  HACKSTATICCONTEXT = new SarvikContext(installed_here);
  return HACKSTATICCONTEXT;
}

// Ends the context's work first and frees it afterwards, so `ctx` and the handles opened on it
// must not be used once this returns. It takes contexts from sarvik_init and from
// sarvik_get_or_init_static alike, and each may be passed only once.
void sarvik_shutdown(SarvikContext* ctx) {
  sarvik::log::info(Target::Sarvik, "Requested ctx close!");
  ctx->shutdown();
  // The next sarvik_get_or_init_static must not hand out the destroyed context.
  if (ctx == HACKSTATICCONTEXT) HACKSTATICCONTEXT = nullptr;
  // Deleted through the same type that both creating functions allocate with `new`, so the
  // destructor that runs is that of the whole object.
  delete ctx;
  sarvik::log::info(Target::Sarvik, "Everything should be dead now!");
}

SarvikHandle sarvik_invalid_handle(void) { return SARVIK_INVALID_HANDLE; }

bool sarvik_handle_is_valid(SarvikHandle handle) {
  return static_cast<uint32_t>(handle) == 0xFFFFFFFFu;
}

// The pattern of all the opening functions: `ctx` is dereferenced and must not be null, the texts
// are copied, and the core's handle is returned packed into 64 bits.
SarvikHandle sarvik_open_ws(SarvikContext* ctx, const char* url) {
  return sarvik::open_ws(*ctx, text_arg(url)).to_u64();
}

SarvikHandle sarvik_listen_ws(SarvikContext* ctx, const char* address) {
  return sarvik::listen_ws(*ctx, text_arg(address)).to_u64();
}

SarvikHandle sarvik_open_tcp(SarvikContext* ctx, const char* address) {
  return sarvik::open_tcp(*ctx, text_arg(address)).to_u64();
}

SarvikHandle sarvik_listen_tcp(SarvikContext* ctx, const char* address) {
  return sarvik::listen_tcp(*ctx, text_arg(address)).to_u64();
}

// The options text is converted like any other text argument, so a null pointer does not stand for
// "no options". The same holds for the other functions that take options.
SarvikHandle sarvik_open_ws_ex(SarvikContext* ctx, const char* url, const char* options) {
  return sarvik::open_ws_ex(*ctx, text_arg(url), text_arg(options)).to_u64();
}

SarvikHandle sarvik_listen_ws_ex(SarvikContext* ctx, const char* address, const char* options) {
  return sarvik::listen_ws_ex(*ctx, text_arg(address), text_arg(options)).to_u64();
}

SarvikHandle sarvik_open_tcp_ex(SarvikContext* ctx, const char* address, const char* options) {
  return sarvik::open_tcp_ex(*ctx, text_arg(address), text_arg(options)).to_u64();
}

SarvikHandle sarvik_listen_tcp_ex(SarvikContext* ctx, const char* address, const char* options) {
  return sarvik::listen_tcp_ex(*ctx, text_arg(address), text_arg(options)).to_u64();
}

// The header text is handed on as one string; splitting it into lines is left to the core.
SarvikHandle sarvik_simple_http_get(SarvikContext* ctx, const char* url, const char* headers,
                                    bool body_only) {
  return sarvik::open_http_get_simple(*ctx, text_arg(url), text_arg(headers), body_only).to_u64();
}

// The body is copied before the request is opened, so the host may free it on return. A request
// without a body passes length 0, and its pointer is then not read.
SarvikHandle sarvik_simple_http_post(SarvikContext* ctx, const char* url, const char* headers,
                                     const uint8_t* body, uint32_t body_len, bool body_only) {
  return sarvik::open_http_post_simple(*ctx, text_arg(url), text_arg(headers),
                                       bytes_arg(body, body_len), body_only)
      .to_u64();
}

SarvikHandle sarvik_http_request(SarvikContext* ctx, const char* method, const char* url,
                                 const char* headers, const uint8_t* body, uint32_t body_len,
                                 const char* options) {
  return sarvik::http_request_ex(*ctx, text_arg(method), text_arg(url), text_arg(headers),
                                 bytes_arg(body, body_len), text_arg(options))
      .to_u64();
}

// Shares the core operation with sarvik_serve_http; giving a directory is the only difference
// between the two.
SarvikHandle sarvik_serve_static_http(SarvikContext* ctx, const char* address,
                                      const char* directory) {
  return sarvik::serve_http(*ctx, text_arg(address), text_arg(directory)).to_u64();
}

// std::nullopt, not an empty text, says that there is no directory, so the core can tell this case
// from a directory argument of "".
SarvikHandle sarvik_serve_http(SarvikContext* ctx, const char* address) {
  return sarvik::serve_http(*ctx, text_arg(address), std::nullopt).to_u64();
}

SarvikHandle sarvik_serve_dynamic_http(SarvikContext* ctx, const char* address, bool keep_alive) {
  return sarvik::serve_http_dynamic(*ctx, text_arg(address), keep_alive).to_u64();
}

SarvikHandle sarvik_serve_static_http_ex(SarvikContext* ctx, const char* address,
                                         const char* directory, const char* options) {
  return sarvik::serve_http_ex(*ctx, text_arg(address), text_arg(directory), text_arg(options))
      .to_u64();
}

SarvikHandle sarvik_serve_http_ex(SarvikContext* ctx, const char* address, const char* options) {
  return sarvik::serve_http_ex(*ctx, text_arg(address), std::nullopt, text_arg(options)).to_u64();
}

// Has no `keep_alive` parameter, unlike sarvik_serve_dynamic_http: whatever goes beyond the
// address has to be in the options text.
SarvikHandle sarvik_serve_dynamic_http_ex(SarvikContext* ctx, const char* address,
                                          const char* options) {
  return sarvik::serve_http_dynamic_ex(*ctx, text_arg(address), text_arg(options)).to_u64();
}

void sarvik_close(SarvikContext* ctx, SarvikHandle handle) { ctx->close(handle_arg(handle)); }

// The code is passed on as given, with no range check at this level; the reason goes through the
// same UTF-8 replacement as other texts.
void sarvik_close_with(SarvikContext* ctx, SarvikHandle handle, uint16_t code, const char* reason) {
  ctx->close_with(handle_arg(handle), code, text_arg(reason));
}

void sarvik_close_all(SarvikContext* ctx) { ctx->close_all(); }

SarvikStatus sarvik_status(SarvikContext* ctx, SarvikHandle handle) {
  return status_out(ctx->status(handle_arg(handle)));
}

// Differs from sarvik_update_blocking only in the second argument of update(): false here returns
// without waiting, true there lets the call wait.
SarvikStatus sarvik_update(SarvikContext* ctx, SarvikHandle handle) {
  return status_out(ctx->update(handle_arg(handle), false));
}

SarvikStatus sarvik_update_blocking(SarvikContext* ctx, SarvikHandle handle) {
  return status_out(ctx->update(handle_arg(handle), true));
}

// Returns nothing, so a message that finds the socket's queue full (100 waiting) is dropped
// without the host being told. A host that has to know uses sarvik_try_send.
void sarvik_send(SarvikContext* ctx, SarvikHandle handle, const char* text) {
  ctx->queue_message(handle_arg(handle), sarvik::Text{text_arg(text)});
}

void sarvik_send_binary(SarvikContext* ctx, SarvikHandle handle, const uint8_t* data,
                        uint32_t len) {
  ctx->queue_message(handle_arg(handle), sarvik::Binary{bytes_arg(data, len)});
}

// Builds the same message as sarvik_send but returns the outcome of queueing it. True speaks for
// the queue only, not for delivery to the peer.
bool sarvik_try_send(SarvikContext* ctx, SarvikHandle handle, const char* text) {
  return ctx->try_queue_message(handle_arg(handle), sarvik::Text{text_arg(text)});
}

bool sarvik_try_send_binary(SarvikContext* ctx, SarvikHandle handle, const uint8_t* data,
                            uint32_t len) {
  return ctx->try_queue_message(handle_arg(handle), sarvik::Binary{bytes_arg(data, len)});
}

// Files travel as messages through the same queue as sends: they keep their order among them, and
// take up room in it like them.
void sarvik_add_virtual_file(SarvikContext* ctx, SarvikHandle handle, const char* name,
                             const uint8_t* data, uint32_t len) {
  ctx->queue_message(handle_arg(handle), sarvik::FileAdd{text_arg(name), bytes_arg(data, len)});
}

void sarvik_remove_virtual_file(SarvikContext* ctx, SarvikHandle handle, const char* name) {
  ctx->queue_message(handle_arg(handle), sarvik::FileRemove{text_arg(name)});
}

uint32_t sarvik_get_data_size(SarvikContext* ctx, SarvikHandle handle) {
  return ctx->data_size(handle_arg(handle));
}

// `dest_size` goes along with the pointer to bound the copy; sarvik_get_data_size tells beforehand
// how much room the data needs.
uint32_t sarvik_get_data(SarvikContext* ctx, SarvikHandle handle, uint8_t* dest,
                         uint32_t dest_size) {
  return ctx->copy_data(handle_arg(handle), dest, dest_size);
}

const uint8_t* sarvik_unsafe_get_data_ptr(SarvikContext* ctx, SarvikHandle handle) {
  return ctx->data_ptr(handle_arg(handle));
}

void sarvik_clear_data(SarvikContext* ctx, SarvikHandle handle) {
  ctx->clear_data(handle_arg(handle));
}

// Another cast between two enums, as in status_out: the values on both sides have to stay equal.
// sarvik_get_error_kind relies on the same.
SarvikDataKind sarvik_get_data_kind(SarvikContext* ctx, SarvikHandle handle) {
  return static_cast<SarvikDataKind>(ctx->data_kind(handle_arg(handle)));
}

SarvikErrorKind sarvik_get_error_kind(SarvikContext* ctx, SarvikHandle handle) {
  return static_cast<SarvikErrorKind>(ctx->error_kind(handle_arg(handle)));
}

// This getter and those for the close reason, the request head and the protocol all go through
// copy_fact and differ only in the Fact they name.
uint32_t sarvik_get_local_address(SarvikContext* ctx, SarvikHandle handle, uint8_t* dest,
                                  uint32_t dest_size) {
  return ctx->copy_fact(handle_arg(handle), SarvikContext::Fact::LocalAddress, dest, dest_size);
}

uint16_t sarvik_get_close_code(SarvikContext* ctx, SarvikHandle handle) {
  return ctx->close_code(handle_arg(handle));
}

uint32_t sarvik_get_close_reason(SarvikContext* ctx, SarvikHandle handle, uint8_t* dest,
                                 uint32_t dest_size) {
  return ctx->copy_fact(handle_arg(handle), SarvikContext::Fact::CloseReason, dest, dest_size);
}

uint32_t sarvik_get_request_head(SarvikContext* ctx, SarvikHandle handle, uint8_t* dest,
                                 uint32_t dest_size) {
  return ctx->copy_fact(handle_arg(handle), SarvikContext::Fact::RequestHead, dest, dest_size);
}

uint32_t sarvik_get_protocol(SarvikContext* ctx, SarvikHandle handle, uint8_t* dest,
                             uint32_t dest_size) {
  return ctx->copy_fact(handle_arg(handle), SarvikContext::Fact::Protocol, dest, dest_size);
}

SarvikHandle sarvik_get_connected_client_handle(SarvikContext* ctx, SarvikHandle handle) {
  return ctx->connected_client(handle_arg(handle)).to_u64();
}

// Writes at most `dest_size` characters and no terminating NUL, and returns how many it wrote.
// With room for 64 the result is 21, the full id; with room for 8 it is the first 8 characters and
// 8 is returned.
uint32_t sarvik_get_nanoid(char* dest, uint32_t dest_size) {
  auto id = sarvik::make_nanoid();
  uint32_t n = std::min<uint32_t>(dest_size, static_cast<uint32_t>(id.size()));
  // With `dest_size` 0 the host may pass a null pointer, and memcpy must not be given one even for
  // zero bytes.
  if (n > 0) std::memcpy(dest, id.data(), n);
  return n;
}

// Blocks the calling thread itself; no context is involved.
void sarvik_sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void sarvik_set_log_callback(SarvikLogCallback fn, void* user) {
  // The C header declares the callback type on its own, and the pointer is passed on without a
  // cast; this gives a clear build error if the two declarations differ.
  static_assert(std::is_same_v<SarvikLogCallback, sarvik::log::Callback>);
  sarvik::log::set_callback(fn, user);
}

void sarvik_set_log_filter(const char* filter) { sarvik::log::set_filter(text_arg(filter)); }

}  // extern "C"
