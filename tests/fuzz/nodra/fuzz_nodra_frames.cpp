// One received WebSocket message through the client's frame dispatch and delivery state. The
// first byte picks the message kind and the connection's encoding; the rest is the message.
// A frame that reads must encode and read back to the same bytes; the delivery state must take
// any number without failing (a gap too large is refused, never buffered).
#include <cstdint>
#include <string_view>

#include "nodra/frames.hpp"
#include "nodra/state.hpp"
#include "ostrelin_shared/ostrelin_protocol/protocol.hpp"

using P = ostrelin_shared::ostrelin_protocol::OstrelinProtocol;
using Server = nodra::ServerMessage<P>;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool is_text = data[0] & 1;
  const auto ct = (data[0] & 2) ? nodra::ContentType::Json : nodra::ContentType::Compact;
  const std::string_view message(reinterpret_cast<const char*>(data + 1), size - 1);
  // The WebSocket layer refuses text messages that are not UTF-8.
  if (is_text && !nodra::utf8_error_cause(message).empty()) return 0;

  auto frame = nodra::decode_server_message<P>(message, is_text, ct);
  if (!frame) {
    if (is_text) __builtin_trap();  // text never fails: it becomes Raw
    (void)frame.error().text();
    return 0;
  }
  const auto out_ct = is_text ? nodra::ContentType::Json : ct;
  auto bytes = nodra::to_bytes(*frame, out_ct);
  if (!bytes) return 0;  // a non-finite float has no JSON form
  auto back = nodra::decode_server_message<P>(*bytes, false, out_ct);
  if (!back) __builtin_trap();
  auto again = nodra::to_bytes(*back, out_ct);
  if (!again || *again != *bytes) __builtin_trap();

  if (Server* m = frame->data(); m && m->seq()) {
    nodra::State<Server> state;
    auto r = state.process_recv_msg(*m->seq(), std::move(*m));
    if (!r && !std::holds_alternative<nodra::GapError>(r.error().error)) __builtin_trap();
    if (!state.sanity_check()) __builtin_trap();
  } else if (const nodra::Ack* ack = frame->ack()) {
    nodra::State<Server> state;
    if (!state.insert_in_history(1, "x")) __builtin_trap();
    if (!state.process_peer_ack(*ack)) __builtin_trap();
  }
  return 0;
}
